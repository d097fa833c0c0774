// A new owner who chose "Skip for now" in the first-run wizard, in chromium
// with real clicks and keys (built-in port 8088; each test file has a network
// namespace of its own): the Charging view says that no charger is set up and
// leads to the wizard; another setting saves while no charger is set up, and
// the Charger tab says so where the address is asked; the Reset and upload
// confirmations name the charger they replace, and a file that names no
// charger address leaves none set up. The test writes nothing behind the
// page's back: it only reads config.yaml and prepares the file it uploads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, scratchDir, shot, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, signedInPage, watchDialogs, settingField as field, settingInput as input, typeSetting as typeInto } from './pages.mjs';

const PASSWORD = 'address-test-pw';
const ALFEN = 'Alfen Eve (Modbus TCP)';
const skip = skipReason() || false;
// A first run, on the built-in port.
const ui = browserSuite({ skip, port: 8088 });

const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');

async function openTab(page, tab) {
  await page.click(`#settings-tab-${tab}`);
  await page.waitForSelector(`#settings-tab-${tab}[aria-selected="true"]`);
}

// Clicks `what` (Save, or the confirmation of a reset or an upload) and
// gives the settings message once the service has answered `method` `route`
// and the page has shown what happened, or at once when the page refused to
// send it.
async function act(page, what, method, route) {
  const res = page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === route);
  await page.click(what);
  const refused = page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'error');
  res.catch(() => {});
  refused.catch(() => {});
  if ((await Promise.race([res.then(() => 'sent'), refused.then(() => 'refused')])) === 'sent') {
    await page.waitForFunction(() => {
      const m = document.getElementById('settings-message');
      return m && m.dataset.tone && m.textContent !== '' && !/\u2026$/.test(m.textContent);
    });
  }
  return page.textContent('#settings-message');
}

async function question(page) {
  await page.locator('dialog.confirm-dialog #confirm-question').waitFor();
  return page.textContent('dialog.confirm-dialog #confirm-question');
}

async function notSetUpOnCharging(page) {
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger not set up yet');
  assert.match(await page.textContent('#state-detail'), /not connected to a charger/);
  assert.equal(await page.textContent('#state-action'), 'Set up the charger');
  assert.equal(await page.getAttribute('#state-action', 'href'), '/wizard.html');
}

async function notSetUpOnChargerTab(page) {
  await page.waitForSelector('#charger-not-set-up:not([hidden])');
  assert.match(await page.textContent('#charger-not-set-up'),
    /^No charger is set up yet: Corvane connects to no charger until you enter its address here and save\./);
  assert.equal(await page.getAttribute('#charger-not-set-up a', 'href'), '/wizard.html');
  // The address is asked without blocking a save.
  assert.equal(await field(page, 'modbus.ip').locator('.required-mark').count(), 0);
  assert.equal(await input(page, 'modbus.ip').inputValue(), '');
}

test('after "Skip for now" the owner saves settings, is told no charger is set up, and is asked before it is replaced',
  { skip }, async () => {
    // The first-run wizard, its charger skipped.
    const setup = await ui.newPage({ viewport: { width: 1280, height: 900 } });
    const wizard = setup.context();
    watchDialogs(setup);
    await setup.goto(ui.base + '/');
    await setup.waitForSelector('#stepper li');
    await setup.fill('#w-username', 'admin');
    await setup.fill('#w-password', PASSWORD);
    await setup.fill('#w-confirm', PASSWORD);
    await setup.click('#w-next');
    await setup.waitForSelector('section[data-step="2"]:not([hidden])');
    await setup.selectOption('#w-type', 'later');
    await setup.click('#w-next');
    await setup.waitForSelector('section[data-step="3"]:not([hidden])');
    await setup.uncheck('#w-gx-enabled');
    await setup.click('#w-next');
    await setup.waitForSelector('section[data-step="4"]:not([hidden])');
    // The review says what "Skip for now" leaves, not the choice's label.
    assert.equal(await setup.textContent('#w-summary dt:text-is("Charger") + dd'),
      'Not set up yet \u2014 choose it later from the Charging page');
    await setup.click('#w-finish');
    await setup.waitForURL((u) => u.pathname === '/login.html' || u.pathname === '/login');
    assertNoDialogs(setup, 'setup');
    await wizard.close();
    assert.match(configText(), /^modbus:\n {2}ip: ''$/m);

    // The Charging view says so and links to the wizard.
    const page = await signedInPage(ui.chromium, ui.base, PASSWORD, { viewport: { width: 1280, height: 900 } });
    await notSetUpOnCharging(page);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shot(page, 'charger-address-charging-' + theme);
    }

    // Another setting saves while no charger is set up.
    await page.click('a[data-nav="config"]');
    await page.waitForSelector('#settings-form fieldset.settings-section');
    await typeInto(page, 'poll_interval_ms', '2500');
    assert.equal(await act(page, '#settings-save', 'PUT', '/api/config'), 'Settings saved.');
    assert.match(configText(), /^poll_interval_ms: 2500$/m);
    assert.match(configText(), /^modbus:\n {2}ip: ''$/m);

    // Where the address is asked, the Charger tab says no charger is set up.
    await openTab(page, 'charger');
    await notSetUpOnChargerTab(page);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await page.locator('#charger-not-set-up').evaluate((e) => e.scrollIntoView({ block: 'center' }));
      await shotView(page, 'charger-address-settings-' + theme);
    }

    // The owner enters the address: the note goes, and the charger is set up.
    await typeInto(page, 'modbus.ip', '127.0.0.1');
    await page.waitForSelector('#charger-not-set-up', { state: 'hidden' });
    assert.equal(await act(page, '#settings-save', 'PUT', '/api/config'), 'Settings saved.');
    assert.match(configText(), /^modbus:\n {2}ip: 127\.0\.0\.1$/m);

    // Reset asks first and names the charger it removes; cancelled, nothing changes.
    const before = configText();
    await page.click('#settings-reset');
    assert.equal(await question(page),
      `Reset every setting to its default? This removes your charger (${ALFEN} at 127.0.0.1:502): no charger is set up ` +
      'until you choose one again. The GX, Auto mode, schedule and price settings start over, and the time zone goes ' +
      'back to UTC; your web sign-in is kept.');
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shotView(page, 'charger-address-reset-confirm-' + theme);
    }
    await page.click('#confirm-cancel');
    assert.equal(configText(), before);

    // An upload names the charger it replaces; a file without an address
    // leaves none set up.
    const file = path.join(scratchDir('corvane-upload-'), 'poll-only.yaml');
    fs.writeFileSync(file, 'poll_interval_ms: 1500\n');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
    await chooser.setFiles(file);
    assert.equal(await question(page),
      'Replace every setting with the ones in poll-only.yaml? Settings the file leaves out return to their defaults, ' +
      'the GX settings included; passwords and tokens the file leaves empty keep the saved ones. ' +
      `Your charger (${ALFEN} at 127.0.0.1:502) is replaced by the one the file names; a file that names no charger ` +
      'address leaves no charger set up. Your web sign-in is kept.');
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shotView(page, 'charger-address-upload-confirm-' + theme);
    }
    // The charger it replaced was let go of: an Alfen falls back by itself.
    assert.equal(await act(page, '#confirm-ok', 'POST', '/api/config/upload'),
      `Settings saved. The charger (${ALFEN} at 127.0.0.1:502) was handed back to its own control.`);
    assert.match(configText(), /^poll_interval_ms: 1500$/m);
    assert.match(configText(), /^modbus:\n {2}ip: ''$/m);
    await openTab(page, 'charger');
    await notSetUpOnChargerTab(page);

    // With no charger set up, a reset says so, and leaves none set up.
    await page.click('#settings-reset');
    assert.match(await question(page), /^Reset every setting to its default\? No charger is set up afterwards until you choose one\./);
    assert.equal(await act(page, '#confirm-ok', 'POST', '/api/config/reset'), 'Settings reset.');
    assert.match(configText(), /^poll_interval_ms: 2000$/m);
    assert.match(configText(), /^modbus:\n {2}ip: ''$/m);
    await page.click('a[data-nav="dashboard"]');
    await notSetUpOnCharging(page);
    assertNoDialogs(page, 'settings');
    await page.context().close();
  });

test('on a phone the notes fit, and the Charging view leads to the wizard', { skip }, async () => {
  const page = await signedInPage(ui.chromium, ui.base, PASSWORD, { viewport: PHONE }, '/#view=config&config-tab=charger');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await notSetUpOnChargerTab(page);
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await assertFitsWidth(page, 'charger tab ' + theme, ['#charger-not-set-up']);
    await page.locator('#charger-not-set-up').evaluate((e) => e.scrollIntoView({ block: 'center' }));
    await shotView(page, 'charger-address-settings-phone-' + theme);
  }
  await page.click('#settings-reset');
  await question(page);
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await shotView(page, 'charger-address-reset-confirm-phone-' + theme);
  }
  await page.click('#confirm-cancel');

  await page.goto(ui.base + '/');
  await notSetUpOnCharging(page);
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await assertFitsWidth(page, 'charging ' + theme, ['#state-action']);
    await shot(page, 'charger-address-charging-phone-' + theme);
  }
  await page.click('#state-action');
  await page.waitForURL(ui.base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  // No charger is set up: no make is preselected, and one must be chosen.
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  assert.equal(await page.inputValue('#w-type'), '');
  assert.equal(await page.textContent('#w-type option:checked'), 'Choose a charger');
  await page.click('#w-next');
  await page.waitForFunction(() => document.querySelector('.field-error[data-for="w-type"]').textContent === 'Choose a charger.');
  assert.equal(await page.isVisible('section[data-step="2"]'), true);
  assertNoDialogs(page, 'phone');
  await page.context().close();
});
