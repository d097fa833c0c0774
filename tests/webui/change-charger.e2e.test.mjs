// "Change charger" from Settings on a machine that is not a GX and on a GX:
// the Auto mode it preselects, and which choice it calls the default, follow
// the machine; the review names every address with its port (an IPv6
// address in brackets). Cancel leaves the settings as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { GxMachineService, browserSuite, gxMachineSkipReason, shot, skipReason, withService } from './support.mjs';
import { signedInPage } from './pages.mjs';

const PASSWORD = 'change-charger-pw';
// GX control saved as the Auto mode, without a GX connection: the built-in
// settings, as a reset to the defaults leaves them.
const BUILT_IN_AUTO = 'evcs:\n  auto_mode_type: gx_controlled\n';
const skip = skipReason() || false;
// Each test starts the service it needs.
const ui = browserSuite({ skip, service: false });

// "Change charger" opened from the Charger tab of Settings, at its GX step.
async function gxStep(base) {
  const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: { width: 1280, height: 900 } },
    '/#view=config&config-tab=charger');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await page.click('.settings-wizard-link a');
  await page.waitForURL(base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  return page;
}

const autoChoices = (page) => page.locator('#w-auto-type option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));

// The review's rows, after Continue from the GX step; Back returns to it.
async function review(page) {
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="4"]:not([hidden])');
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#w-summary dt')]
    .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
}
async function back(page) {
  await page.click('#w-back');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
}

// Cancel, with the question that entries typed ask (`typed`) answered.
async function cancelled(page, base, configFile, before, typed = false) {
  await page.click('#w-cancel');
  if (typed) await page.click('#confirm-ok');
  await page.waitForURL(base + '/#view=config&config-tab=charger');
  assert.equal(fs.readFileSync(configFile, 'utf8'), before);
  await page.context().close();
}

test('off the GX: Battery-powered is preselected as the default, and the review shows ports', { skip }, async () => {
  await withService({ password: PASSWORD, config: BUILT_IN_AUTO }, async ({ svc, base }) => {
    const configFile = path.join(svc.dataDir, 'config.yaml');
    const before = fs.readFileSync(configFile, 'utf8');
    const page = await gxStep(base);
    assert.equal(await page.inputValue('#w-auto-type'), 'battery_powered');
    assert.deepEqual(await autoChoices(page), [['gx_controlled', 'Controlled by the Victron GX'],
      ['battery_powered', 'Battery-powered (default)'], ['feed_in', 'Feed-in']]);
    assert.equal(await page.isVisible('#w-gx-control'), false);
    await shot(page, 'change-charger-gx-step-off-gx');

    // GX data readings from the GX's Modbus TCP server: the port in force
    // when the field is left as it is, the one typed otherwise.
    await page.check('#w-gx-enabled');
    await page.fill('#w-gx-host', '192.168.1.30');
    assert.equal(await page.inputValue('#w-gx-port'), '502');
    assert.equal((await review(page))['GX data readings'], '192.168.1.30:502');
    await back(page);
    await page.fill('#w-gx-host', 'fd00::30');
    await page.fill('#w-gx-port', '5020');
    assert.equal((await review(page))['GX data readings'], '[fd00::30]:5020');
    await shot(page, 'change-charger-review-ports');

    // Controlled by the GX: the control link and the readings come over MQTT.
    await back(page);
    await page.selectOption('#w-auto-type', 'gx_controlled');
    await page.fill('#w-control-host', 'fd00::31');
    const rows = await review(page);
    assert.equal(rows['GX control'], '[fd00::31]:1883');
    assert.equal(rows['GX data readings'], 'Over MQTT from [fd00::31]:1883');
    await shot(page, 'change-charger-review-mqtt');
    await cancelled(page, base, configFile, before, true);
  });
});

const gxSkip = skip || gxMachineSkipReason() || false;

test('on a GX: Controlled by the Victron GX is preselected as the default', { skip: gxSkip }, async () => {
  const svc = new GxMachineService();
  try {
    await withService({ password: PASSWORD, config: BUILT_IN_AUTO, svc }, async ({ base }) => {
      const configFile = path.join(svc.dataDir, 'config.yaml');
      const before = fs.readFileSync(configFile, 'utf8');
      const page = await gxStep(base);
      assert.equal(await page.inputValue('#w-auto-type'), 'gx_controlled');
      assert.deepEqual(await autoChoices(page), [['gx_controlled', 'Controlled by the Victron GX (default)'],
        ['battery_powered', 'Battery-powered'], ['feed_in', 'Feed-in']]);
      assert.equal(await page.inputValue('#w-control-host'), '127.0.0.1');
      await shot(page, 'change-charger-gx-step-on-gx');
      const rows = await review(page);
      assert.equal(rows['GX control'], '127.0.0.1:1883');
      assert.equal(rows['GX data readings'], 'Over MQTT from 127.0.0.1:1883');
      await cancelled(page, base, configFile, before);
    });
  } finally {
    fs.rmSync(svc.work, { recursive: true, force: true });
  }
});
