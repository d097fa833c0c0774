// Views that follow the service without a reload, with a go-e charger
// (tools/goe_sim): a Charging tab lists the session that an orderly stop
// recorded once the service is back; a Health tab takes up the time zone
// that another tab saved or reset; and the connection badge says "Online"
// while the service answers, also when only the charger stops answering.
// The owner changes everything on the pages: the restart is a change of
// charger saved in Settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { goeSuite, get, shot, shotView, skipReason, waitFor } from './support.mjs';
import { autostartOff, mode, startStop } from './charging-actions.mjs';
import { PHONE, assertNoDialogs, sessionCookie, setTheme, settingInput, typeSetting, watchDialogs } from './pages.mjs';

const PASSWORD = 'views-follow-pw';
const skip = skipReason() || false;
const ui = goeSuite({
  skip,
  password: PASSWORD,
  config: 'timezone: Pacific/Kiritimati\n',
});

const title = (page, text) =>
  page.waitForFunction((t) => document.getElementById('state-title').textContent === t, text);

// Every text the badge shows on a page, as it changes.
async function watchBadge(page) {
  const seen = [];
  await page.exposeFunction('corvaneBadgeSeen', (text) => seen.push(text));
  await page.evaluate(() => {
    const b = document.getElementById('connection-badge');
    const note = () => window.corvaneBadgeSeen(b.textContent);
    note();
    new MutationObserver(note).observe(b, { childList: true, characterData: true, subtree: true });
  });
  return seen;
}

async function sessions() {
  const r = await get(ui.port, '/api/sessions', await sessionCookie(ui.chromium, ui.base, PASSWORD));
  return JSON.parse(r.body).sessions;
}

// On a phone the navigation is a row of entries: on Logs and Updates the
// entry itself is the page, Health beside it only marked as its group, and
// the entry's highlight sits evenly around its text.
test('the phone navigation marks the page, and its group quietly', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: PHONE }, '/#view=logs');
  for (const view of ['logs', 'updates']) {
    await page.click(`a[data-nav="${view}"]`);
    await page.waitForSelector(`#view-${view}:not([hidden])`);
    const nav = await page.evaluate(() => [...document.querySelectorAll('#nav a[data-nav]')].map((a) => {
      const s = getComputedStyle(a);
      return { nav: a.dataset.nav, current: a.getAttribute('aria-current'), bg: s.backgroundColor, left: s.paddingLeft, right: s.paddingRight };
    }));
    const of = (n) => nav.find((a) => a.nav === n);
    assert.deepEqual(nav.filter((a) => a.current === 'page').map((a) => a.nav), [view]);
    assert.equal(of('status').current, 'true');
    assert.notEqual(of('status').bg, of(view).bg, 'Health is not highlighted as the page');
    assert.equal(of(view).left, of(view).right, 'the highlight sits evenly around the text');
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shotView(page, `views-follow-nav-${view}-phone-${theme}`);
    }
    await setTheme(page, 'light');
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await shotView(page, 'views-follow-nav-updates-desktop');
  await page.context().close();
});

test('the badge stays online while only the charger stops answering', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await title(page, 'Live');
  let healths = 0;
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/health' && r.status() === 200) healths += 1;
  });
  const badges = await watchBadge(page);
  await ui.goe.command('hang on');
  await title(page, 'Charger link disconnected');
  // Long past the readings' age limit (six poll intervals, 12 s), the
  // service answers every status check, and the badge says so.
  const from = healths;
  await waitFor(async () => healths >= from + 10, 'ten status checks answered');
  assert.deepEqual([...new Set(badges)], ['Online'], 'the badge: ' + badges.join(' '));
  assert.equal(await page.textContent('#state-title'), 'Charger link disconnected');
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shot(page, `views-follow-charger-silent-${size}-${theme}`);
    }
  }
  await ui.goe.command('normal');
  await title(page, 'Live');
  assertNoDialogs(page, 'charger silent');
  await page.context().close();
});

test('a Health tab takes up the time zone saved or reset in another tab', { skip }, async () => {
  const health = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=status');
  const settings = await health.context().newPage();
  watchDialogs(settings);
  await settings.goto(ui.base + '/#view=config');
  await settings.waitForSelector('#settings-form [data-path="timezone"] select');
  // "Updated 14:05:09" reads the time in `zone` (within a minute).
  const stampIn = (zone) =>
    health.waitForFunction((z) => {
      const m = /^Updated (\d\d):(\d\d):\d\d$/.exec(document.getElementById('health-updated').textContent);
      if (!m) return false;
      const [h, min] = new Intl.DateTimeFormat('en-GB', { timeZone: z, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
        .format(new Date()).split(':').map(Number);
      const diff = Math.abs((Number(m[1]) * 60 + Number(m[2])) - (h * 60 + min));
      return Math.min(diff, 1440 - diff) <= 1;
    }, zone);
  await stampIn('Pacific/Kiritimati');

  await settings.selectOption('#settings-form [data-path="timezone"] select', 'America/Adak');
  await settings.click('#settings-save');
  await settings.waitForFunction(() => document.getElementById('settings-message').textContent === 'Settings saved.');
  await stampIn('America/Adak');

  await settings.click('#settings-reset');
  await settings.locator('dialog.confirm-dialog #confirm-question').waitFor();
  await settings.click('#confirm-ok');
  await settings.waitForFunction(() => /^Settings reset\./.test(document.getElementById('settings-message').textContent));
  await stampIn('UTC');
  assertNoDialogs(settings, 'zone');

  // The go-e back, for the next test.
  await settings.click('#settings-tab-charger');
  await settingInput(settings, 'charger_integration.type').selectOption('goe_http');
  await typeSetting(settings, 'charger_integration.url', ui.goeUrl);
  await settings.click('#settings-save');
  await settings.waitForFunction(() => /^Settings saved\./.test(document.getElementById('settings-message').textContent));
  await title(health, 'Live');
  await health.context().close();
});

// Manual mode, start: the vehicle charges until some energy is counted.
async function charge(page) {
  await autostartOff(page);
  await mode(page, 0);
  await startStop(page, 'Start charging');
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Charging');
  await page.waitForFunction(() => parseFloat(document.getElementById('fact-energy').textContent) >= 0.01);
}

test('a Charging tab lists the session that a restart recorded', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await title(page, 'Live');
  const before = (await sessions()).length;
  await charge(page);

  // Another tab changes the charger to the demo charger: Corvane stops in
  // order (recording the session) and starts again.
  const settings = await page.context().newPage();
  watchDialogs(settings);
  await settings.goto(ui.base + '/#view=config&config-tab=charger');
  await settings.waitForSelector('#settings-form fieldset.settings-section');
  await settingInput(settings, 'charger_integration.type').selectOption('dummy');
  await settings.click('#settings-save');
  const confirm = settings.locator('dialog.confirm-dialog[open] #confirm-ok');
  const restarting = settings.locator('#restart-overlay:not([hidden])');
  await Promise.race([confirm.waitFor(), restarting.waitFor()]);
  if (await confirm.isVisible()) await confirm.click();
  await restarting.waitFor();
  await waitFor(async () => (await sessions().catch(() => [])).length === before + 1, 'the session recorded');

  // The Charging tab, never reloaded, lists it.
  await page.bringToFront();
  await page.waitForFunction((n) => document.querySelectorAll('#sessions-table tbody tr').length === n + 1, before);
  const recorded = (await sessions())[0];
  const first = await page.locator('#sessions-table tbody tr').first().locator('td').allTextContents();
  assert.equal(first[2], recorded.energy_delivered_kwh.toFixed(2) + ' kWh');
  await page.locator('.sessions-card').scrollIntoViewIfNeeded();
  await shot(page, 'views-follow-session-after-restart');
  assertNoDialogs(page, 'restart');
  await page.context().close();
});
