// The first-run wizard on an empty data directory (built-in port 8088):
// step-1 messages, the review with the charger's address and port and the
// note that this build sends no usage reports, the demo charger, finish, the
// restart wait, sign-in with the new account and a live dashboard. Then "Change charger" from Settings:
// its texts, a message that goes once its field is corrected, and Cancel,
// which returns to Settings and leaves the configuration as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, cannotRunHere, freePort, get, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, watchDialogs } from './pages.mjs';

let skip = skipReason() || false;
// A first run, on the built-in port.
const ui = browserSuite({
  skip,
  port: 8088,
  started: async () => {
    const status = await get(ui.port, '/api/setup/status');
    if (!status || status.status === 404) skip = cannotRunHere('this program has no setup endpoints');
  },
});

test('first-run wizard', async (t) => {
  if (skip) return t.skip(skip);
  const page = await ui.newPage();
  const context = page.context();
  await page.goto(ui.base + '/');
  await page.waitForSelector('#stepper li');
  await shot(page, 'wizard-step1');

  await page.fill('#w-username', 'ab');
  await page.fill('#w-password', '1234567');
  await page.fill('#w-confirm', 'different');
  await page.click('#w-next');
  assert.equal(await page.textContent('#step-line'), '3 fields need changes; see the message under each.');
  assert.equal(await page.textContent('.field-error[data-for="w-username"]'), 'Username must be between 3 and 64 characters.');
  assert.equal(await page.textContent('.field-error[data-for="w-password"]'), 'Password must be at least 8 characters.');
  assert.equal(await page.textContent('.field-error[data-for="w-confirm"]'), 'Passwords do not match.');
  await shot(page, 'wizard-step1-messages');

  await page.fill('#w-username', 'operator');
  await page.fill('#w-password', 'wizard-test-pw');
  await page.fill('#w-confirm', 'wizard-test-pw');
  await page.press('#w-confirm', 'Enter'); // Enter acts as Continue
  await page.waitForSelector('section[data-step="2"]:not([hidden])');

  // A KEBA and an Alfen without a port: the review names the port they get.
  const review = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#w-summary dt')]
    .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  for (const [type, host, shown] of [['keba_modbus', '192.168.1.77', '192.168.1.77:502'], ['alfen', '192.168.1.78', '192.168.1.78:502'],
    ['bender_modbus', 'fd00::79', '[fd00::79]:502']]) {
    await page.selectOption('#w-type', type);
    await page.fill('#w-host', host);
    await page.click('#w-next');
    await page.waitForSelector('section[data-step="3"]:not([hidden])');
    await page.selectOption('#w-auto-type', 'battery_powered');
    await page.uncheck('#w-gx-enabled');
    await page.click('#w-next');
    await page.waitForSelector('section[data-step="4"]:not([hidden])');
    assert.equal((await review())['Charger address'], shown, type);
    if (type === 'keba_modbus') await shot(page, 'wizard-step4-charger-address');
    await page.click('#w-back');
    await page.click('#w-back');
    await page.waitForSelector('section[data-step="2"]:not([hidden])');
  }
  await page.fill('#w-host', '');
  await page.selectOption('#w-type', 'dummy');
  await shot(page, 'wizard-step2');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  await page.selectOption('#w-auto-type', 'battery_powered');
  await page.uncheck('#w-gx-enabled');
  await shot(page, 'wizard-step3');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="4"]:not([hidden])');
  // This build has no address to send usage reports to, and says so under the choice.
  assert.equal(await page.textContent('#w-metrics-note'),
    'This build has no address to send usage reports to: nothing is sent, whatever you choose here.');
  assert.equal(await page.isVisible('#w-metrics-note'), true);
  for (const [viewport, theme] of [[{ width: 1280, height: 900 }, 'light'], [PHONE, 'dark']]) {
    await page.setViewportSize(viewport);
    await setTheme(page, theme);
    if (viewport === PHONE) await assertFitsWidth(page, 'review', ['#w-metrics-note']);
    await shot(page, `wizard-step4-${viewport.width}-${theme}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await setTheme(page, 'light');
  await shot(page, 'wizard-step4');
  await page.click('#w-finish');
  await page.waitForSelector('#w-done:not([hidden])');
  await shot(page, 'wizard-restarting');

  await page.waitForURL((u) => u.pathname === '/login.html' || u.pathname === '/login');
  await page.fill('#username', 'operator');
  await page.fill('#password', 'wizard-test-pw');
  await page.click('#login-submit');
  await page.waitForURL(ui.base + '/');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  await shot(page, 'wizard-done-live');
  await context.close();
});

// Signed in with the account the wizard made (the test before).
async function operatorPage(contextOptions, next) {
  const page = await ui.newPage(contextOptions);
  watchDialogs(page);
  await page.goto(ui.base + '/login.html?next=' + encodeURIComponent(next));
  await page.fill('#username', 'operator');
  await page.fill('#password', 'wizard-test-pw');
  await page.click('#login-submit');
  await page.waitForURL(ui.base + next);
  return page;
}

const fieldError = (page, id) => page.textContent(`.field-error[data-for="${id}"]`);

test('Change charger: Cancel returns to Settings and changes nothing', async (t) => {
  if (skip) return t.skip(skip);
  const configFile = path.join(ui.svc.dataDir, 'config.yaml');
  const before = fs.readFileSync(configFile, 'utf8');
  const page = await operatorPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=charger');
  const writes = [];
  page.on('request', (r) => r.method() !== 'GET' && r.url().includes('/api/') && !r.url().includes('test-gx') && writes.push(r.url()));
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await page.click('.settings-wizard-link a');
  await page.waitForURL(ui.base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');

  // The demo charger by the name the owner knows, with Cancel beside Continue.
  assert.equal(await page.textContent('#w-type option:checked'), 'Demo charger');
  assert.equal(await page.locator('#w-type option', { hasText: 'Dummy' }).count(), 0);
  assert.equal(await page.isVisible('#w-cancel'), true);
  assert.equal(await page.isVisible('#w-back'), false);

  // An Alfen at an address that is none, in the service's words.
  await page.selectOption('#w-type', 'alfen');
  await page.fill('#w-host', '300.1.1.1');
  await page.click('#w-next');
  const hostError = await fieldError(page, 'w-host');
  assert.equal(hostError, 'Must be an IPv4 address, such as 192.168.1.100');
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await shot(page, 'wizard-change-charger-1280-' + theme);
  }
  await page.fill('#w-host', '127.0.0.1');
  assert.equal(await fieldError(page, 'w-host'), '', 'the message goes with the value it was about');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');

  // GX data from a host that is none, corrected, then tested: the old
  // message does not stand beside the test.
  await page.selectOption('#w-auto-type', 'battery_powered');
  await page.check('#w-gx-enabled');
  await page.fill('#w-gx-host', '300.1.1.1');
  await page.click('#w-next');
  assert.match(await fieldError(page, 'w-gx-host'), /venus\.local/);
  const closed = await freePort();
  await page.fill('#w-gx-host', '127.0.0.1');
  await page.fill('#w-gx-port', String(closed));
  await page.click('#w-gx-test');
  assert.equal(await fieldError(page, 'w-gx-host'), '');
  await page.waitForFunction(() => document.getElementById('w-gx-result').textContent.startsWith('GX connection to'));
  assert.equal(await fieldError(page, 'w-gx-host'), '');
  assert.equal(await page.textContent('#step-line'), '');
  await shot(page, 'wizard-change-charger-gx-test');

  // Cancel: asked first (entries were typed), then back on the Settings
  // tab it came from, nothing saved.
  await page.click('#w-cancel');
  await page.locator('#confirm-question', { hasText: 'Leave without saving?' }).waitFor();
  await page.click('#confirm-ok');
  await page.waitForURL(ui.base + '/#view=config&config-tab=charger');
  await page.waitForSelector('#view-config:not([hidden]) #settings-form fieldset.settings-section');
  assert.equal(fs.readFileSync(configFile, 'utf8'), before);
  assert.deepEqual(writes, []);
  assertNoDialogs(page, 'Cancel');
  await page.context().close();

  // On a phone, from the first step, in both themes.
  const phone = await operatorPage({ viewport: PHONE }, '/wizard.html');
  await phone.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  for (const theme of ['light', 'dark']) {
    await setTheme(phone, theme);
    await assertFitsWidth(phone, 'Change charger ' + theme, ['#w-cancel', '#w-next']);
    await shot(phone, 'wizard-change-charger-390-' + theme);
  }
  // Opened on its own (no page before it): Cancel leads to the application.
  await phone.click('#w-cancel');
  await phone.waitForURL(ui.base + '/');
  assert.equal(fs.readFileSync(configFile, 'utf8'), before);
  await phone.context().close();
});
