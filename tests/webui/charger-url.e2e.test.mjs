// A go-e charger's HTTP address, checked alike in Settings, in "Change
// charger" and by the service, in chromium with real clicks and keys: an
// address of four numbers that is no IPv4 address is refused under the
// field with the same words on both pages, and nothing is saved; a mistyped
// scheme is left as typed (never taken as a host called "http"); an
// uploaded file with a bare address is taken as the pages take it. The test
// writes nothing behind the page's back: it prepares the service's first
// config.yaml and the file it uploads, and reads config.yaml.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, scratchDir, shot, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, settingField, settingInput, typeSetting } from './pages.mjs';

const PASSWORD = 'charger-url-pw';
const skip = skipReason() || false;
// The charger answers nothing: its address only has to be checked.
const ui = browserSuite({ skip, password: PASSWORD, charger: 'charger_integration:\n  type: goe_http\n  url: http://127.0.0.1:9\n' });

const NOT_IPV4 = "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host name";
const UNREADABLE = "Enter the charger's address as http:// and its IP address or host name, such as http://192.168.1.50";
const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
const errorOf = (page) => settingField(page, 'charger_integration.url').locator('.field-error');

test('Settings refuses an address that is no IPv4 address under the field, and keeps a mistyped one as typed', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=charger');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  const before = configText();
  for (const [typed, message] of [['http://192.168.1.300', NOT_IPV4], ['192.168.1.300:8080', NOT_IPV4], ['http//192.168.1.50', UNREADABLE]]) {
    await typeSetting(page, 'charger_integration.url', typed);
    await page.keyboard.press('Tab');
    await errorOf(page).filter({ hasText: message }).waitFor();
    assert.equal(await errorOf(page).textContent(), message, typed);
    // Left as typed: "http//…" never becomes "http://http//…".
    assert.equal(await settingInput(page, 'charger_integration.url').inputValue(),
      typed.startsWith('192.') ? 'http://' + typed : typed);
    await page.click('#settings-save');
    await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'error');
    assert.equal(configText(), before, 'nothing saved for ' + typed);
  }
  await typeSetting(page, 'charger_integration.url', 'http://192.168.1.300');
  await page.keyboard.press('Tab');
  await errorOf(page).filter({ hasText: NOT_IPV4 }).waitFor();
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, 'url error ' + theme);
      await settingField(page, 'charger_integration.url').scrollIntoViewIfNeeded();
      await shotView(page, `charger-url-settings-${size}-${theme}`);
    }
  }
  assertNoDialogs(page, 'settings');
  await page.context().close();
});

test('"Change charger" says the same under the address', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  const error = page.locator('.field-error[data-for="w-url"]');
  for (const [typed, message] of [['http://192.168.1.300', NOT_IPV4], ['http//192.168.1.50', UNREADABLE]]) {
    await page.fill('#w-url', typed);
    await page.press('#w-url', 'Tab');
    assert.equal(await page.inputValue('#w-url'), typed, 'left as typed');
    await page.click('#w-next');
    await error.filter({ hasText: message }).waitFor();
    assert.equal(await page.isVisible('section[data-step="2"]'), true);
  }
  await page.fill('#w-url', 'http://192.168.1.300');
  await page.click('#w-next');
  await error.filter({ hasText: NOT_IPV4 }).waitFor();
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, 'wizard url error ' + theme);
      await shot(page, `charger-url-wizard-${size}-${theme}`);
    }
  }
  assertNoDialogs(page, 'wizard');
  await page.context().close();
});

test('an uploaded file with a bare address is taken as the pages take it', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=charger');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  const file = path.join(scratchDir('corvane-upload-'), 'bare.yaml');
  fs.writeFileSync(file, `timezone: UTC\ncharger_integration:\n  type: goe_http\n  url: 127.0.0.1:9\n` +
    `web:\n  host: 127.0.0.1\n  port: ${ui.port}\n  auth_enabled: true\n  username: admin\n  password: ''\n`);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
  await chooser.setFiles(file);
  await page.locator('dialog.confirm-dialog #confirm-question').waitFor();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => {
    const m = document.getElementById('settings-message');
    return m && (m.dataset.tone === 'ok' || m.dataset.tone === 'warn' || m.dataset.tone === 'error') && !/\u2026$/.test(m.textContent);
  });
  const said = await page.textContent('#settings-message');
  assert.match(said, /^Settings (saved|replaced)/, said);
  assert.match(configText(), /^ {2}url: http:\/\/127\.0\.0\.1:9$/m);
  assertNoDialogs(page, 'upload');
  await page.context().close();
});
