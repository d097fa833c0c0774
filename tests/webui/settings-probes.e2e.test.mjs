// The charger settings in chromium against the running service: a probe
// refused while the demo charger runs, the demo charger's name, a change of
// integration that restarts the service, and the connection tests beside
// their settings, which wait for the charger's address. In this order: the
// connection tests run on the integration the restart brought.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, freePort, get, shot, shotView, skipReason, waitFor } from './support.mjs';
import { assertNoDialogs, settingInput as input, typeSetting as typeInto } from './pages.mjs';
import { openTab, savedConfig, settingsPage } from './settings.mjs';

const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: 'settings-probes-pw',
  config: 'victron_gx:\n  enabled: false\n  ip: 127.0.0.1\n  port: 1502\n',
});

test('a charger probe refused while the demo charger runs shows the service message', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  await input(page, 'charger_integration.type').selectOption('alfen');
  await typeInto(page, 'modbus.ip', '127.0.0.1');
  const modbus = page.locator('fieldset[data-section="modbus"]');
  await modbus.locator('button', { hasText: 'Run Alfen control test' }).click();
  await modbus.locator('.probe-result[data-ok="false"]').waitFor();
  assert.equal(await modbus.locator('.probe-result').textContent(),
    'The demo charger is running, so Corvane tests no real charger. Save this charger; once Corvane has restarted with it, test it again.');
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.context().close();
});

test('the demo charger goes by its name in the Integration choice and in the Reset question', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  const choice = input(page, 'charger_integration.type');
  assert.equal(await choice.locator('option:checked').textContent(), 'Demo charger');
  const labels = await choice.locator('option').allTextContents();
  assert.ok(labels.includes('go-e local HTTP') && !labels.some((l) => /Dummy|_/.test(l)), labels.join(', '));
  await page.click('#settings-reset');
  const question = page.locator('dialog.confirm-dialog #confirm-question');
  await question.waitFor();
  assert.match(await question.textContent(), /^Reset every setting to its default\? This removes your charger \(Demo charger\): /);
  await shot(page, 'settings-reset-demo-charger');
  await page.click('#confirm-cancel');
  assertNoDialogs(page, 'reset question');
  await page.context().close();
});

test('a change of integration restarts the service and the page comes back', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  const bootBefore = (await get(ui.port, '/api/health')).headers['x-corvane-boot-id'];
  await input(page, 'charger_integration.type').selectOption('keba_modbus');
  await typeInto(page, 'charger_integration.host', '127.0.0.1');
  assert.equal(await input(page, 'charger_integration.port').inputValue(), '502');
  await page.click('#settings-save');
  await page.waitForSelector('#restart-overlay:not([hidden])');
  assert.equal(await page.textContent('#restart-message'), 'Settings saved. Corvane is restarting. The page will reload when it is back.');
  await shot(page, 'settings-restarting');
  await page.waitForURL((u) => u.hash === '' || u.pathname.startsWith('/login'));
  await page.waitForSelector('#view-dashboard:not([hidden]), #login-submit');
  const bootAfter = (await waitFor(async () => (await get(ui.port, '/api/health'))?.headers['x-corvane-boot-id'], 'health'));
  assert.notEqual(bootAfter, bootBefore);
  assert.equal((await savedConfig(ui)).charger_integration.type, 'keba_modbus');
  assert.equal((await savedConfig(ui)).charger_integration.host, '127.0.0.1');
  assertNoDialogs(page, 'save that restarts');
  await page.context().close();
});

test('connection tests beside their settings, on the values as edited', { skip }, async () => {
  // A charger that accepts connections, and a port where nothing listens.
  const net = await import('node:net');
  const listener = net.createServer((s) => s.destroy());
  listener.unref();
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  const open = listener.address().port;
  const closed = await freePort();
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  // The service runs the KEBA integration now (the test before), so the probes are allowed.
  await input(page, 'charger_integration.type').selectOption('alfen');
  const modbus = page.locator('fieldset[data-section="modbus"]');
  // Without the charger's address both tests wait, and say what they need.
  const probes = [modbus.locator('button', { hasText: 'Test connection' }), modbus.locator('button', { hasText: 'Run Alfen control test' })];
  await typeInto(page, 'modbus.ip', '');
  for (const b of probes) assert.equal(await b.isDisabled(), true);
  assert.equal(await modbus.locator('#modbus-probe-hint').textContent(), "Enter the charger's address first.");
  for (const [theme, viewport] of [['light', { width: 1280, height: 900 }], ['dark', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await modbus.locator('#modbus-probe-hint').scrollIntoViewIfNeeded();
    await shotView(page, `settings-probes-no-address-${viewport.width}-${theme}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await typeInto(page, 'modbus.ip', '127.0.0.1');
  for (const b of probes) assert.equal(await b.isDisabled(), false);
  assert.equal(await modbus.locator('#modbus-probe-hint').textContent(), '');
  await typeInto(page, 'modbus.port', String(open));
  await modbus.locator('button', { hasText: 'Test connection' }).click();
  await modbus.locator('.probe-result[data-ok="true"]').waitFor();
  assert.match(await modbus.locator('.probe-result').textContent(), new RegExp(`^Connected to 127\\.0\\.0\\.1:${open} in \\d+ ms\\.$`));
  await typeInto(page, 'modbus.port', String(closed));
  await modbus.locator('button', { hasText: 'Run Alfen control test' }).click();
  await modbus.locator('.probe-result[data-ok="false"]').waitFor();
  // What the refusal means comes first, the connection's own words after it.
  assert.match(await modbus.locator('.probe-result').textContent(),
    /Alfen control test failed at TCP connect, endpoint 127\.0\.0\.1:\d+, unit 1: nothing accepts Modbus TCP connections at this address and port \(Failed to connect to Modbus server: Connection refused \(os error 111\)\)$/);

  await input(page, 'charger_integration.type').selectOption('keba_modbus');
  await typeInto(page, 'charger_integration.host', '127.0.0.1');
  await typeInto(page, 'charger_integration.port', String(closed));
  const integration = page.locator('fieldset[data-section="charger_integration"]');
  await page.click('#probe-integration');
  await integration.locator('.probe-result[data-ok="false"]').waitFor();
  assert.notEqual((await integration.locator('.probe-result').textContent()).trim(), '');
  await shot(page, 'settings-probes');

  await openTab(page, 'victron_gx');
  await typeInto(page, 'victron_gx.ip', '127.0.0.1');
  await typeInto(page, 'victron_gx.port', String(closed));
  const gx = page.locator('fieldset[data-section="victron_gx"]');
  await gx.locator('button', { hasText: 'Test GX connection' }).click();
  await gx.locator('.probe-result[data-ok="false"]').waitFor();
  assert.equal(await gx.locator('.probe-result').textContent(),
    `GX connection to 127.0.0.1:${closed} was not confirmed. Check the GX host, port, and network, then try again.`);
  await page.context().close();
  listener.close();
});
