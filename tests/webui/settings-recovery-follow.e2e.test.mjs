// A Settings tab left open while the service restarts into settings recovery
// and out of it, in chromium. The test sets the scene as an owner's hand
// edit would: it stops the service it started, writes config.yaml, and
// starts it again. The open tab shows the recovery panel as a newly opened
// one does, keeps the owner's unsaved change, and never starts that change
// over from the built-in defaults the service holds: the owner's way out
// saves the settings the tab shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, get, shotView, skipReason } from './support.mjs';
import { assertNoDialogs, settingInput, typeSetting, watchDialogs } from './pages.mjs';
import { parseYaml } from './settings.mjs';

const PASSWORD = 'recovery-follow-pw';
// The built-in port (each test file has a network namespace of its own): the
// service in recovery from an unreadable file answers there.
const PORT = 8088;
const skip = skipReason() || false;
const ui = browserSuite({ skip, port: PORT, service: false });

const OWN = 'timezone: Europe/Amsterdam\npoll_interval_ms: 1500\n';
const BROKEN = 'charger_integration:\n  type: dummy\nweb: [this is : not valid\n  port: }}}\n';
const configFile = () => path.join(ui.svc.dataDir, 'config.yaml');
const driverState = async () => JSON.parse((await get(PORT, '/api/health')).body).driver_state;

// The owner's hand: the service stops, its file is written, it starts again.
async function restartWith(text) {
  await ui.svc.stop();
  fs.writeFileSync(configFile(), text);
  await ui.svc.start(PORT);
}

async function messageOf(page, tone) {
  await page.waitForFunction((t) => document.getElementById('settings-message').dataset.tone === t, tone);
  return page.textContent('#settings-message span');
}
const messageButtons = (page) => page.locator('#settings-message button').allTextContents();

test('an open Settings tab follows the service into recovery and out, and never saves the defaults', { skip }, async () => {
  ui.svc = new Service();
  ui.svc.configure(PORT, PASSWORD, OWN);
  await ui.svc.start(PORT);
  const good = fs.readFileSync(configFile(), 'utf8');
  const page = await ui.newPage({ viewport: { width: 1280, height: 900 } });
  watchDialogs(page);
  await page.goto(ui.base + '/login.html?next=' + encodeURIComponent('/#view=config&config-tab=corvane'));
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  const panel = '#config-recovery h2:text-is("Settings recovery")';
  assert.equal(await page.isVisible(panel), false);
  assert.equal(await settingInput(page, 'poll_interval_ms').inputValue(), '1500');

  // Without unsaved changes the tab shows what a newly opened one shows:
  // the panel, and the built-in defaults in the form.
  await restartWith(BROKEN);
  assert.equal(await driverState(), 'ConfigRecovery');
  await page.waitForSelector(panel);
  assert.match(await page.textContent('#config-recovery'), /the form below holds the built-in defaults,\s*not your settings/);
  await page.waitForFunction(() => window.Corvane.configDraft.current.config.timezone === 'UTC');
  assert.notEqual(await settingInput(page, 'poll_interval_ms').inputValue(), '1500');

  // Repaired by hand: the panel goes, the owner's settings are back.
  await restartWith(good);
  assert.notEqual(await driverState(), 'ConfigRecovery');
  await page.waitForSelector(panel, { state: 'hidden' });
  await page.waitForFunction(() => window.Corvane.configDraft.current.config.timezone === 'Europe/Amsterdam');
  assert.equal(await settingInput(page, 'poll_interval_ms').inputValue(), '1500');

  // An unsaved change across a restart into recovery: the panel comes, the
  // change stays, and the page says the service no longer holds these settings.
  await typeSetting(page, 'poll_interval_ms', '2500');
  await restartWith(BROKEN);
  await page.waitForSelector(panel);
  assert.match(await messageOf(page, 'warn'),
    /^Corvane restarted in settings recovery: it could not read its settings file and now runs on the built-in defaults, not the settings shown here/);
  assert.equal(await settingInput(page, 'poll_interval_ms').inputValue(), '2500');
  assert.equal(await page.isVisible('#settings-dirty'), true);
  // The panel says what the form holds, as the message under it does.
  const holds = /The form below holds the settings this page showed before Corvane restarted, with your changes: save them/;
  assert.match(await page.textContent('#config-recovery'), holds);
  assert.doesNotMatch(await page.textContent('#config-recovery'), /holds the built-in defaults/);
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, `settings-recovery-follow-${w}-${theme}`);
    await page.locator('#config-recovery').scrollIntoViewIfNeeded();
    await shotView(page, `settings-recovery-follow-panel-${w}-${theme}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // A save is refused (the settings changed) with the word of recovery, and
  // the only way on keeps the tab's settings instead of the defaults.
  await page.click('#settings-save');
  assert.match(await messageOf(page, 'error'), /^Corvane restarted in settings recovery: .* Nothing was saved; your changes are kept\.$/);
  assert.deepEqual(await messageButtons(page), ['Keep the settings shown here']);
  assert.equal(fs.readFileSync(configFile(), 'utf8'), BROKEN, 'nothing was saved');
  await page.click('#settings-message button:text-is("Keep the settings shown here")');
  assert.match(await messageOf(page, 'info'), /^The form holds the settings this page showed, with your changes/);
  assert.equal(await settingInput(page, 'poll_interval_ms').inputValue(), '2500');
  assert.match(await page.textContent('#config-recovery'), holds);

  // Saving them leaves recovery with the owner's settings.
  const bootBefore = (await get(PORT, '/api/health')).headers['x-corvane-boot-id'];
  await page.click('#settings-save');
  await page.waitForSelector('#restart-overlay:not([hidden])');
  await page.waitForURL(ui.base + '/');
  await page.waitForSelector('#view-dashboard:not([hidden])');
  assert.notEqual((await get(PORT, '/api/health')).headers['x-corvane-boot-id'], bootBefore);
  assert.notEqual(await driverState(), 'ConfigRecovery');
  const saved = await parseYaml(fs.readFileSync(configFile(), 'utf8'));
  assert.equal(saved.timezone, 'Europe/Amsterdam');
  assert.equal(saved.poll_interval_ms, 2500);
  assert.equal(saved.charger_integration.type, 'dummy');
  assertNoDialogs(page, 'recovery followed');
  await page.context().close();
});
