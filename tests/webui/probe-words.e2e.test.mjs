// Test charger's answers in chromium, where the owner reads them: a setting
// the service refuses goes under that setting (in Settings and on Change
// charger), a Modbus charger that cannot be reached is said in the words the
// Alfen test uses, and a test asked while the demo charger runs says what
// lets it run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, freePort, shot, skipReason, withService } from './support.mjs';
import { DESKTOP, assertNoDialogs, settingField, shotsAtBothSizes, signedInPage, typeSetting } from './pages.mjs';
import { openTab } from './settings.mjs';

const PASSWORD = 'probe-words-pw';
const MARKED = 'The charger test found a problem with the entry marked above.';
const ZAPTEC_ID = 'c0ffee00-0000-4000-8000-000000000001';
const zaptec = 'charger_integration:\n  type: zaptec_cloud\n  username: svc@example.com\n' +
  `  password: "zaptec-pw"\n  charger_id: ${ZAPTEC_ID}\n`;
const skip = skipReason() || false;
// Each test starts the service it needs.
const ui = browserSuite({ skip, service: false });

// "Change charger" at its charger step.
async function chargerStep(base) {
  const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP }, '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  return page;
}

async function testCharger(page) {
  await page.click('#w-charger-test');
  await page.waitForSelector('#w-charger-result[data-ok="false"]');
  return (await page.locator('#w-charger-result p').allTextContents()).join(' ');
}

const slot = (page, input) => page.locator(`.field-error[data-for="${input}"]`);

test('a refused entry is said under it: a cloud password in Settings, an address on Change charger', { skip }, async () => {
  await withService({ password: PASSWORD, charger: zaptec }, async ({ base }) => {
    // Another charger of the account, the password left as kept: the kept
    // one belongs to the charger it was saved with.
    const settings = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP }, '/#view=config&config-tab=charger');
    await settings.waitForSelector('#settings-form fieldset.settings-section');
    await openTab(settings, 'charger');
    await typeSetting(settings, 'charger_integration.charger_id', 'c0ffee00-0000-4000-8000-000000000002');
    const box = settings.locator('fieldset[data-section="charger_integration"] .probe-result');
    await settings.click('#probe-integration');
    await settings.waitForSelector('fieldset[data-section="charger_integration"] .probe-result[data-ok="false"]');
    assert.equal(await box.textContent(), MARKED);
    assert.match(await settingField(settings, 'charger_integration.password').textContent(),
      /Enter the password of the Zaptec API service account/);
    await shotsAtBothSizes(settings, shot, 'probe-words-cloud-password', ['fieldset[data-section="charger_integration"]']);
    await settings.click('#settings-discard');
    await settings.click('#confirm-ok');
    await settings.context().close();

    // A KEBA at an address outside the local network: under the address.
    const page = await chargerStep(base);
    await page.selectOption('#w-type', 'keba_modbus');
    await page.fill('#w-host', '8.8.8.8');
    assert.equal(await testCharger(page), MARKED);
    assert.equal(await slot(page, 'w-host').textContent(), 'Charger must use a private, loopback or link-local address');
    await shotsAtBothSizes(page, shot, 'probe-words-keba-host', ['#w-charger-result']);
    assertNoDialogs(page, 'refused entries');
    await page.context().close();
  });
});

test('Change charger over the demo charger: Test charger says to save the charger first', { skip }, async () => {
  await withService({ password: PASSWORD }, async ({ base }) => {
    const page = await chargerStep(base);
    await page.selectOption('#w-type', 'keba_modbus');
    await page.fill('#w-host', '127.0.0.1');
    assert.equal(await testCharger(page), 'The demo charger is running, so Corvane tests no real charger. Save this ' +
      'charger; once Corvane has restarted with it, test it again.');
    await shotsAtBothSizes(page, shot, 'probe-words-demo', ['#w-charger-result']);
    assertNoDialogs(page, 'the demo charger');
    await page.context().close();
  });
});

test('Settings: a KEBA that nothing answers for, and a refused address under its field', { skip }, async () => {
  const closed = await freePort();
  const keba = `charger_integration:\n  type: keba_modbus\n  host: 127.0.0.1\n  port: ${closed}\n`;
  await withService({ password: PASSWORD, charger: keba }, async ({ base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP }, '/#view=config&config-tab=charger');
    await page.waitForSelector('#settings-form fieldset.settings-section');
    await openTab(page, 'charger');
    const box = page.locator('fieldset[data-section="charger_integration"] .probe-result');
    await page.click('#probe-integration');
    await page.waitForSelector('fieldset[data-section="charger_integration"] .probe-result[data-ok="false"]');
    assert.match(await box.textContent(), new RegExp(`^Charger test at 127\\.0\\.0\\.1:${closed} failed: nothing accepts ` +
      'Modbus TCP connections at this address and port \\(.*Connection refused.*\\)$'));
    await shotsAtBothSizes(page, shot, 'probe-words-keba-refused', ['fieldset[data-section="charger_integration"]']);

    // An address outside the local network: under the address.
    await typeSetting(page, 'charger_integration.host', '8.8.8.8');
    await page.click('#probe-integration');
    await page.waitForSelector('fieldset[data-section="charger_integration"] .probe-result[data-ok="false"]');
    assert.equal(await box.textContent(), MARKED);
    assert.match(await settingField(page, 'charger_integration.host').textContent(),
      /Charger must use a private, loopback or link-local address/);
    await shotsAtBothSizes(page, shot, 'probe-words-settings-host', ['fieldset[data-section="charger_integration"]']);
    await page.click('#settings-discard');
    await page.click('#confirm-ok');
    assertNoDialogs(page, 'Settings tests');
    await page.context().close();
  });
});
