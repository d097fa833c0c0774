// The wizard page's own logic in chromium, served by the running service in
// first-run setup, with the setup endpoints answered by the test: the step
// rules, Enter as Continue, the body sent, a refusal shown on its step and
// the restart wait on the boot id of the health answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, shot, skipReason } from './support.mjs';

const skip = skipReason() || false;
// A first run, on the built-in port.
const ui = browserSuite({ skip, port: 8088 });

const STATUS = {
  required: true,
  editable: false,
  dummy_selected: false,
  single_phase_only_default: false,
  username_default: 'admin',
  victron_gx_default: { enabled: false, ip: null, port: null, via_mqtt: false },
  gx_control_default: { on_gx: false, paired: false, host: '127.0.0.1', port: 1883 },
};

async function mockedPage(onComplete) {
  const page = await ui.newPage();
  const context = page.context();
  const sent = [];
  let boot = 'boot-before';
  await page.route('**/api/setup/status', (r) => r.fulfill({ json: STATUS }));
  await page.route('**/api/setup/complete', async (r) => {
    const body = JSON.parse(r.request().postData());
    sent.push(body);
    const answer = onComplete(body, sent.length);
    if (answer.restart) setTimeout(() => (boot = 'boot-after'), 1500);
    await r.fulfill({ status: answer.status, json: answer.json });
  });
  await page.route('**/api/health', (r) => r.fulfill({ json: {}, headers: { 'x-corvane-boot-id': boot } }));
  await page.route('**/login.html', (r) => r.fulfill({ contentType: 'text/html', body: '<p id="signin">sign in</p>' }));
  await page.goto(ui.base + '/wizard.html');
  await page.waitForSelector('#stepper li');
  return { page, sent, context };
}

test('wizard page logic against answered setup endpoints', { skip }, async () => {
  const { page, sent, context } = await mockedPage((body, n) =>
    n === 1
      ? { status: 400, json: { error: 'Enter a GX host or IP.', field: 'victron_gx.ip', ok: false } }
      : { status: 200, json: { ok: true, restart_pending: true, boot_id: 'boot-before', redirect: '/login.html' }, restart: true });

  // Off the GX: battery_powered is the default, and the loopback control host is not shown.
  assert.equal(await page.inputValue('#w-auto-type'), 'battery_powered');
  assert.match(await page.textContent('#w-auto-type option[value="battery_powered"]'), / \(default\)$/);
  assert.equal(await page.inputValue('#w-control-host'), '');

  await page.fill('#w-username', 'ab');
  await page.fill('#w-password', '1234567');
  await page.fill('#w-confirm', 'other');
  await page.press('#w-confirm', 'Enter');
  assert.equal(await page.textContent('#step-line'), '3 fields need changes; see the message under each.');
  assert.equal(await page.isVisible('section[data-step="1"]'), true);
  await shot(page, 'wizard-page-step1-messages');

  await page.fill('#w-username', 'operator');
  await page.fill('#w-password', 'wizard-page-pw');
  await page.fill('#w-confirm', 'wizard-page-pw');
  await page.press('#w-confirm', 'Enter');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  await page.selectOption('#w-type', 'keba_modbus');
  await page.click('#w-next');
  assert.equal(await page.textContent('.field-error[data-for="w-host"]'),
    'Enter the charger IP address, or choose Skip for now under Charger integration.');
  await page.fill('#w-host', '127.0.0.1');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="4"]:not([hidden])');
  assert.match(await page.textContent('#stepper'), /Choose a charger \(completed\)/);
  await shot(page, 'wizard-page-review');

  // A refusal for the GX host goes back to step 3 with the message under it.
  await page.click('#w-finish');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  assert.equal(await page.textContent('.field-error[data-for="w-gx-host"]'), 'Enter a GX host or IP.');
  assert.deepEqual(sent[0].charger_integration, { type: 'keba_modbus', host: '127.0.0.1', port: 502, timeout_ms: 3000, stale_after_ms: 30000 });
  assert.equal(sent[0].username, 'operator');
  assert.equal('gx_control' in sent[0], false);

  // Finish again: the restart wait follows the boot id to the sign-in page.
  await page.click('#w-next');
  await page.click('#w-finish');
  await page.waitForSelector('#w-done:not([hidden])');
  assert.match(await page.textContent('#w-done-text'), /sign in again when it does\.$/);
  await shot(page, 'wizard-page-restarting');
  await page.waitForURL(ui.base + '/login.html');
  assert.equal(sent.length, 2);
  await context.close();
});

test('wizard skip sends the Alfen type without an address', { skip }, async () => {
  const { page, sent, context } = await mockedPage(() => ({ status: 200, json: { ok: true, restart_pending: false, redirect: '/login.html' } }));
  await page.fill('#w-username', 'operator');
  await page.fill('#w-password', 'wizard-page-pw');
  await page.fill('#w-confirm', 'wizard-page-pw');
  await page.click('#w-next');
  await page.fill('#w-host', '10.1.2.3');
  await page.selectOption('#w-type', 'later');
  await page.click('#w-next');
  await page.click('#w-next');
  await page.click('#w-finish');
  await page.waitForURL(ui.base + '/login.html');
  assert.deepEqual(sent[0].charger_integration, { type: 'alfen' });
  assert.equal('modbus' in sent[0], false);
  await context.close();
});
