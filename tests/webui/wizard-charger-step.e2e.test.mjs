// The charger step of "Change charger" in chromium with real clicks and
// keys, against a service that drives a go-e (tools/goe_sim): "Test charger"
// for an Alfen reads the charger as Settings' Alfen control test does, and
// says so when what answers at the address is no Alfen (the KEBA simulator,
// a listener that says nothing, the service's own web port); choosing
// another charger type leaves the old type's address and its message
// behind; the review lists who signs in to which charger, never a password.
// Nothing is saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, goeSuite, programFrom, shot, skipReason } from './support.mjs';
import { DESKTOP, assertNoDialogs, shotsAtBothSizes } from './pages.mjs';

const PASSWORD = 'wizard-charger-step-pw';
const ALFEN_SIM = programFrom('CORVANE_ALFEN_SIM', path.join(repoRoot, 'build/gxx/tools/corvane_alfen_sim'));
const KEBA_SIM = programFrom('CORVANE_KEBA_SIM', path.join(repoRoot, 'build/gxx/tools/corvane_keba_sim'));
const skip = skipReason() || false;
const ui = goeSuite({ skip, password: PASSWORD });

// "Change charger" at its charger step.
async function chargerStep(viewport = DESKTOP) {
  const page = await ui.signedInPage({ viewport }, '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  assert.equal(await page.inputValue('#w-type'), 'goe_http');
  return page;
}

// "Test charger", and what it found once it is done.
async function testCharger(page) {
  await page.click('#w-charger-test');
  await page.waitForSelector('#w-charger-test:not([data-running])');
  await page.waitForSelector('#w-charger-result[data-ok="true"], #w-charger-result[data-ok="false"]');
  return {
    ok: await page.getAttribute('#w-charger-result', 'data-ok'),
    text: (await page.locator('#w-charger-result p').allTextContents()).join(' '),
    checks: await page.locator('#w-charger-result li').allTextContents(),
  };
}

const errorOf = (page, input) => page.textContent(`.field-error[data-for="${input}"]`);
async function summary(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#w-summary dt')]
    .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
}
async function toReview(page) {
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="4"]:not([hidden])');
}
async function backToCharger(page) {
  await page.click('#w-back');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  await page.click('#w-back');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
}

test('Test charger reads an Alfen, and says when no Alfen answers at the address', { skip }, async () => {
  const alfen = new Sim([], { program: ALFEN_SIM });
  const keba = new Sim(['--model', 'p40'], { program: KEBA_SIM });
  // A listener that takes connections and never says a word.
  const held = [];
  const silent = net.createServer((s) => held.push(s));
  try {
    const alfenPort = await alfen.listening();
    const kebaPort = await keba.listening();
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    const page = await chargerStep();
    await page.selectOption('#w-type', 'alfen');
    await page.fill('#w-host', '127.0.0.1');

    await page.fill('#w-port', String(alfenPort));
    await alfen.command('clear-requests');
    const passed = await testCharger(page);
    assert.equal(passed.ok, 'true', passed.text);
    assert.equal(passed.text, `Alfen control test passed at 127.0.0.1:${alfenPort}, socket 1 (setpoint 10 A written back unchanged).`);
    assert.deepEqual(passed.checks.slice(0, 2), ['Passed: Alfen accepted the Modbus FC16 current write.',
      'Passed: The current setpoint readback matches the value written by Corvane.']);
    assert.equal(passed.checks.length, 5);
    // It read the charger, and wrote back only the set-point it found.
    const requests = (await alfen.command('requests')).map((l) => l.split(' ').slice(0, 3).join(' '));
    assert.deepEqual(requests, ['1 3 1201', '1 3 1206', '1 16 1210', '1 3 1206']);
    await shotsAtBothSizes(page, shot, 'wizard-alfen-test-passed', ['#w-charger-result']);

    const noAlfen = (port, because) => `Modbus error: No Alfen charger answered at 127.0.0.1:${port}, socket 1: ${because}. Nothing was written.`;
    await page.fill('#w-port', String(kebaPort));
    const kebaFound = await testCharger(page);
    assert.deepEqual(kebaFound, { ok: 'false', checks: [],
      text: noAlfen(kebaPort, 'its status (registers 1201-1205) reads nothing, which is no Alfen charging state') });
    assert.deepEqual(await keba.command('requests'), ['1 3 1201 5'], 'only the status was read from the KEBA');
    await shotsAtBothSizes(page, shot, 'wizard-alfen-test-keba', ['#w-charger-result']);

    await page.fill('#w-port', String(silent.address().port));
    const silence = await testCharger(page);
    assert.deepEqual(silence, { ok: 'false', checks: [],
      text: noAlfen(silent.address().port, 'the device did not answer in time (reading its status (registers 1201-1205) ' +
        'failed: Timeout error: Read operation timeout)') });

    // The service's own web port speaks TLS, not Modbus.
    await page.fill('#w-port', String(ui.port));
    const web = await testCharger(page);
    assert.equal(web.ok, 'false');
    assert.ok(web.text.startsWith(`Modbus error: No Alfen charger answered at 127.0.0.1:${ui.port}, socket 1: the device `), web.text);
    assert.ok(web.text.includes('(reading its status (registers 1201-1205) failed: '), web.text);
    assertNoDialogs(page, 'Alfen test');
    await page.context().close();
  } finally {
    alfen.stop();
    keba.stop();
    for (const s of held) s.destroy();
    silent.close();
  }
});

test('another charger type leaves the old one\'s address and message behind', { skip }, async () => {
  const page = await chargerStep();
  // A KEBA address the KEBA takes: carried to another Modbus charger, its
  // port too, but not to a Peblar, whose port is one confirmed for it.
  await page.selectOption('#w-type', 'keba_modbus');
  assert.equal(await page.inputValue('#w-host'), '', 'the go-e\'s address is no KEBA\'s');
  await page.fill('#w-host', '192.168.1.30');
  await page.fill('#w-port', '5020');
  await page.selectOption('#w-type', 'bender_modbus');
  assert.deepEqual([await page.inputValue('#w-host'), await page.inputValue('#w-port')], ['192.168.1.30', '5020']);
  await page.selectOption('#w-type', 'peblar_modbus');
  assert.deepEqual([await page.inputValue('#w-host'), await page.inputValue('#w-port')], ['192.168.1.30', '']);

  // An address the KEBA refuses, and its message: neither goes to the Alfen.
  await page.selectOption('#w-type', 'keba_modbus');
  assert.deepEqual([await page.inputValue('#w-host'), await page.inputValue('#w-port')], ['192.168.1.30', '5020'],
    'the KEBA\'s own entries are back');
  await page.fill('#w-host', '300.1.1.1');
  await page.click('#w-next');
  await page.waitForFunction(() => document.querySelector('.field-error[data-for="w-host"]').textContent !== '');
  assert.equal(await page.isVisible('section[data-step="2"]'), true);
  await page.selectOption('#w-type', 'alfen');
  assert.equal(await page.inputValue('#w-host'), '');
  assert.equal(await errorOf(page, 'w-host'), '');
  assert.equal(await page.textContent('#step-line'), '');
  // An IPv6 address a KEBA takes, an Alfen does not.
  await page.selectOption('#w-type', 'keba_modbus');
  await page.fill('#w-host', 'fd00::5');
  await page.selectOption('#w-type', 'alfen');
  assert.equal(await page.inputValue('#w-host'), '');
  await page.fill('#w-host', '192.168.1.40');
  await page.selectOption('#w-type', 'keba_modbus');
  assert.equal(await page.inputValue('#w-host'), 'fd00::5', 'the KEBA gets its own address back');
  await shotsAtBothSizes(page, shot, 'wizard-family-switch', ['#w-type-fields']);

  // The address of the go-e being replaced is no WARP's: it stays with the
  // go-e; an account and charger ID stay with their cloud.
  await page.selectOption('#w-type', 'goe_http');
  const goeUrl = await page.inputValue('#w-url');
  assert.equal(goeUrl, ui.goeUrl, 'the go-e\'s own address is back');
  await page.selectOption('#w-type', 'warp_http');
  assert.equal(await page.inputValue('#w-url'), '', 'the replaced go-e\'s address is not the WARP\'s');
  await page.fill('#w-cloud-user', 'warp-user');
  await page.selectOption('#w-type', 'zaptec_cloud');
  assert.equal(await page.inputValue('#w-cloud-user'), '');
  await page.fill('#w-charger-id', 'nonsense');
  await page.click('#w-next');
  await page.waitForFunction(() => document.querySelector('.field-error[data-for="w-charger-id"]').textContent !== '');
  await page.selectOption('#w-type', 'easee_cloud');
  assert.equal(await page.inputValue('#w-charger-id'), '');
  assert.equal(await errorOf(page, 'w-charger-id'), '');
  assert.equal(await errorOf(page, 'w-cloud-user'), '');
  assertNoDialogs(page, 'family switch');
  await page.context().close();
});

test('the review names the WARP login and the cloud account and charger, never a password', { skip }, async () => {
  const page = await chargerStep();
  const cases = [
    ['warp_http', async () => {
      await page.fill('#w-url', 'http://127.0.0.1:9');
      await page.fill('#w-cloud-user', 'warp-user');
      await page.fill('#w-cloud-password', 'warp-secret-pw');
    }, { 'Charger user name': 'warp-user' }, 'warp-secret-pw'],
    ['zaptec_cloud', async () => {
      await page.fill('#w-cloud-user', 'zaptec@example.com');
      await page.fill('#w-cloud-password', 'zaptec-secret-pw');
      await page.fill('#w-charger-id', '0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0');
    }, { 'Account user name': 'zaptec@example.com', 'Charger ID': '0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0' }, 'zaptec-secret-pw'],
    ['easee_cloud', async () => {
      await page.fill('#w-cloud-user', 'easee@example.com');
      await page.fill('#w-cloud-password', 'easee-secret-pw');
      await page.fill('#w-charger-id', 'EH123456');
      await page.selectOption('#w-model', 'charge_lite');
      await page.check('#w-light');
    }, { 'Account user name': 'easee@example.com', 'Charger ID': 'EH123456', 'Easee model': 'Charge Lite',
      'Authorize charging': 'No', 'Smart charging light': 'Yes' }, 'easee-secret-pw'],
    ['peblar_modbus', async () => {
      await page.fill('#w-host', '192.168.1.60');
      await page.fill('#w-port', '502');
      await page.fill('#w-unit', '7');
    }, { 'Charger address': '192.168.1.60:502', 'Modbus unit ID': '7' }, null],
  ];
  for (const [type, fill, want, secret] of cases) {
    await page.selectOption('#w-type', type);
    await fill();
    await toReview(page);
    const rows = await summary(page);
    for (const [k, v] of Object.entries(want)) assert.equal(rows[k], v, `${type}: ${k}`);
    if (secret) {
      assert.ok(!(await page.evaluate(() => document.body.innerText)).includes(secret), `${type}: the password is not shown`);
      assert.ok(!Object.keys(rows).some((k) => /password/i.test(k)), `${type}: ${Object.keys(rows)}`);
    }
    if (type === 'easee_cloud') await shotsAtBothSizes(page, shot, 'wizard-review-easee', ['#w-summary']);
    await backToCharger(page);
  }
  assertNoDialogs(page, 'review');
  await page.context().close();
});
