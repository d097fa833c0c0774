// The layout of the settings view in chromium against the running service:
// no page wider than a phone in either theme, the Auto mode groups, and the
// advanced parts behind their switch with the update texts of a build
// without a release channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, shot, shotView, skipReason } from './support.mjs';
import { settingField as field, settingInput as input } from './pages.mjs';
import { openTab, settingsPage } from './settings.mjs';

const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: 'settings-layout-pw',
  config: 'victron_gx:\n  enabled: false\n  ip: 127.0.0.1\n  port: 1502\n',
});

test('phone layout: no page is wider than the screen, in both themes', { skip }, async () => {
  const page = await settingsPage(ui, { width: 390, height: 844 });
  await page.check('#settings-advanced');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    for (const tab of ['corvane', 'charger', 'victron_gx']) {
      await openTab(page, tab);
      // Every element of the settings view fits the screen (the shared page
      // header is not part of the view).
      const wide = await page.evaluate(() => {
        const view = document.getElementById('view-config');
        const out = [];
        if (view.scrollWidth > view.clientWidth) out.push('view ' + view.scrollWidth + ' > ' + view.clientWidth);
        for (const e of view.querySelectorAll('*'))
          if (e.getClientRects().length && e.getBoundingClientRect().right > window.innerWidth)
            out.push(e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right));
        return out;
      });
      assert.deepEqual(wide, [], `${tab} (${theme}) wider than ${390}`);
      await shot(page, `settings-phone-${tab}-${theme}`);
    }
  }
  // Keyboard: the tabs move with the arrow keys, focus stays visible on them.
  await page.focus('#settings-tab-victron_gx');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#settings-tab-corvane', 'aria-selected'), 'true');
  await page.context().close();
  const wide = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  await wide.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(wide, 'settings-charger-dark');
  await wide.context().close();
});

test('Auto mode settings stand under the mode they belong to; no two fields of a group read the same', { skip }, async () => {
  const page = await settingsPage(ui);
  const evcs = page.locator('fieldset[data-section="evcs"]');
  const groups = await evcs.locator('.field-group').evaluateAll((boxes) => boxes.map((b) => ({
    name: b.querySelector('h3').firstChild.textContent,
    labelledBy: document.getElementById(b.getAttribute('aria-labelledby')) === b.querySelector('h3'),
    labels: [...b.querySelectorAll('.field > .field-head > label:not(.check), .field > .field-head > .check > span')].map((l) => l.textContent.replace(/ \*$/, '')),
  })));
  assert.deepEqual(groups.map((g) => g.name),
    ['Auto mode', 'Home battery', 'Feed-in', 'Battery-powered', 'Phase switching', 'Overload protection', 'Inverter temperature']);
  assert.ok(groups.every((g) => g.labelledBy));
  for (const g of groups) assert.equal(new Set(g.labels).size, g.labels.length, g.name + ': ' + g.labels.join(', '));
  const where = (label) => groups.filter((g) => g.labels.includes(label)).map((g) => g.name);
  for (const label of ['Start delay (s)', 'Stop delay (s)', 'Current step (A)']) assert.deepEqual(where(label), ['Feed-in', 'Battery-powered']);
  assert.equal(groups.reduce((n, g) => n + g.labels.length, 0), 55);
  // The group of the chosen Auto mode says it is in use; choosing another moves the mark.
  const state = (mode) => evcs.locator(`.field-group[data-mode="${mode}"] .group-state`).textContent();
  await input(page, 'evcs.auto_mode_type').selectOption('feed_in');
  assert.equal(await state('feed_in'), ' \u2014 in use');
  assert.equal(await state('battery_powered'), ' \u2014 not used with the chosen Auto mode');
  await input(page, 'evcs.auto_mode_type').selectOption('gx_controlled');
  assert.equal(await state('battery_powered'), ' \u2014 in use');
  for (const [theme, viewport] of [['light', { width: 1280, height: 900 }], ['dark', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.evaluate(() => document.querySelector('fieldset[data-section="evcs"] .field-group[data-mode="feed_in"]').scrollIntoView());
    await shotView(page, `settings-auto-mode-groups-${viewport.width}-${theme}`);
  }
  await page.context().close();
});

test('the advanced parts show only with "Show advanced settings"; the update texts say this build has no release channel', { skip }, async () => {
  const page = await settingsPage(ui);
  const LOOP = ['current_tolerance', 'update_difference_threshold', 'verification_delay', 'max_retries',
    'watchdog_interval_seconds', 'current_update_interval', 'verify_delay', 'ev_reporting_lag_ms'];
  const loop = page.locator('fieldset[data-section="controls"] .field-group', { has: page.locator('h3', { hasText: 'Advanced Control Loop' }) });
  const shownLoop = async () => (await Promise.all(LOOP.map((k) => field(page, 'controls.' + k).isVisible()))).filter(Boolean).length;
  assert.equal(await loop.isVisible(), false);
  assert.equal(await shownLoop(), 0);
  assert.equal(await field(page, 'controls.max_set_current').isVisible(), true, 'the other groups stay');
  await page.check('#settings-advanced');
  assert.equal(await shownLoop(), 8);
  assert.equal(await loop.locator('h3 .tag').textContent(), 'Advanced');
  await loop.scrollIntoViewIfNeeded();
  await shotView(page, 'settings-advanced-control-loop');
  await page.uncheck('#settings-advanced');
  assert.equal(await shownLoop(), 0);

  // This build names no release feed: the section says where updates come
  // from instead of offering an empty Repository URL as a public channel.
  const updates = page.locator('fieldset[data-section="updates"]');
  assert.equal(await updates.locator('.section-desc').textContent(),
    'This build has no built-in release channel: to look for updates, name a GitHub or GitLab repository that ' +
    'publishes signed Corvane releases in Repository URL. Without one, install signed update bundles on the Updates page.');
  await field(page, 'updates.repository').locator('.help-toggle').click();
  assert.equal(await field(page, 'updates.repository').locator('.field-help').textContent(),
    'The GitHub or GitLab project whose releases carry the signed packages. Empty: Corvane looks for no updates, ' +
    'as this build has no built-in release channel.');
  assert.doesNotMatch(await updates.innerText(), /built-in public/);
  for (const [theme, viewport] of [['light', { width: 1280, height: 900 }], ['dark', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await updates.scrollIntoViewIfNeeded();
    await shotView(page, `settings-updates-no-feed-${viewport.width}-${theme}`);
  }
  await page.context().close();
});
