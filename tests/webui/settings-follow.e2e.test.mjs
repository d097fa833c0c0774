// A Settings view follows settings saved in another tab of the same
// browser, in chromium with real clicks and keys: a view without changes
// reads them again at once (a saved field, a charger changed with "Change
// charger" and the restart for it), so that its next save is no refusal;
// one with changes keeps them, says the settings changed elsewhere and
// takes the new settings under them when asked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, settingInput, typeSetting, watchDialogs } from './pages.mjs';

const PASSWORD = 'settings-follow-pw';
const skip = skipReason() || false;
// The demo charger in force; a go-e simulator to change to.
const ui = browserSuite({
  skip,
  password: PASSWORD,
  setUp: async (ui) => {
    ui.goe = new Sim([path.join(repoRoot, 'tools/goe_sim/goe_sim.py')]);
    ui.goeUrl = `http://127.0.0.1:${await ui.goe.listening()}`;
  },
  tearDown: (ui) => ui.goe?.stop(),
});
const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');

async function settingsTab(context, tab = 'corvane') {
  const page = await context.newPage();
  watchDialogs(page);
  await page.goto(ui.base + '/#view=config&config-tab=' + tab);
  await page.waitForSelector('#settings-form fieldset.settings-section');
  return page;
}
async function saved(page) {
  await page.click('#settings-save');
  await page.waitForFunction(() => /^Settings saved\./.test(document.getElementById('settings-message').textContent));
}
// The page was not loaded again since `mark` was set on it.
const mark = (page) => page.evaluate(() => (window.corvaneMark = true));
const marked = (page) => page.evaluate(() => window.corvaneMark === true);

test('a Settings tab without changes follows a save and a Change charger in another tab', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=corvane');
  await first.waitForSelector('#settings-form fieldset.settings-section');
  const context = first.context();
  const other = await settingsTab(context);
  await mark(first);

  await typeSetting(other, 'poll_interval_ms', '1700');
  await saved(other);
  await first.waitForFunction(() =>
    document.querySelector('#settings-form [data-path="poll_interval_ms"] input').value === '1700');
  assert.equal(await first.isVisible('#settings-dirty'), false);

  // "Change charger" in the other tab: the go-e, and the restart for it.
  await other.click('#settings-tab-charger');
  await other.click('.settings-wizard-link a');
  await other.waitForURL(ui.base + '/wizard.html');
  await other.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await other.selectOption('#w-type', 'goe_http');
  await other.fill('#w-url', ui.goeUrl);
  await other.click('#w-next');
  await other.waitForSelector('section[data-step="3"]:not([hidden])');
  await other.click('#w-next');
  await other.waitForSelector('section[data-step="4"]:not([hidden])');
  await other.click('#w-finish');
  await other.waitForURL((u) => u.pathname === '/');

  await first.click('#settings-tab-charger');
  await first.waitForFunction(() =>
    document.querySelector('#settings-form [data-path="charger_integration.type"] select')?.value === 'goe_http');
  assert.equal(await settingInput(first, 'charger_integration.url').inputValue(), ui.goeUrl);
  assert.ok(await marked(first), 'followed without a reload');
  // Its next save is of the settings in force, not refused.
  await first.click('#settings-tab-corvane');
  await typeSetting(first, 'poll_interval_ms', '1800');
  await saved(first);
  assert.match(configText(), /^poll_interval_ms: 1800$/m);
  assert.match(configText(), /^ {2}type: goe_http$/m);
  for (const page of [first, other]) assertNoDialogs(page, 'clean tab follows');
  await context.close();
});

test('a Settings tab with changes keeps them and says the settings changed elsewhere', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=corvane');
  await first.waitForSelector('#settings-form fieldset.settings-section');
  const context = first.context();
  await typeSetting(first, 'poll_interval_ms', '2100');
  const other = await settingsTab(context);
  await settingInput(other, 'timezone').selectOption('America/Adak');
  await saved(other);

  await first.locator('#settings-message', { hasText: 'changed elsewhere' }).waitFor();
  assert.equal(await first.textContent('#settings-message span'), 'The settings were changed elsewhere since this page ' +
    'loaded them: Timezone. Your changes are kept: take the new settings under them, then save.');
  assert.equal(await settingInput(first, 'poll_interval_ms').inputValue(), '2100');
  assert.equal(await first.isVisible('#settings-dirty'), true);
  for (const [vp, size] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await first.setViewportSize(vp);
    await setTheme(first, theme);
    await first.locator('#settings-message').scrollIntoViewIfNeeded();
    await shotView(first, `settings-follow-changed-elsewhere-${size}-${theme}`);
    await assertFitsWidth(first, 'changed elsewhere', ['#settings-message']);
  }
  await first.setViewportSize({ width: 1280, height: 900 });
  await setTheme(first, 'light');

  await first.click('#settings-message button');
  await first.locator('#settings-message', { hasText: 'with your changes on top' }).waitFor();
  assert.equal(await settingInput(first, 'timezone').inputValue(), 'America/Adak');
  await saved(first);
  assert.match(configText(), /^poll_interval_ms: 2100$/m);
  assert.match(configText(), /^timezone: America\/Adak$/m);
  for (const page of [first, other]) assertNoDialogs(page, 'tab with changes');
  await context.close();
});
