// Settings' refusals where an owner reads them, with real clicks and keys:
// a cloud charger's settings the service refuses (the Easee model left
// unchosen, a password not typed, a serial number in the wrong form, an
// empty user name, another Zaptec account without its password) are said
// under their own fields in words, never with a key name; a port that is
// no port is said in the one port text; the upload question says that the
// charger stays when the file names the same one; and Reset to defaults
// from a tab whose settings are stale is refused with what changed. The
// test reads config.yaml and changes nothing behind the page's back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, scratchDir, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, settingField, settingInput, typeSetting, watchDialogs } from './pages.mjs';
import { openTab, savedConfig, settingsPage } from './settings.mjs';

const PASSWORD = 'settings-refusals-pw';
const ZAPTEC_ID = 'c0ffee00-0000-4000-8000-000000000001';
const ZAPTEC = 'charger_integration:\n  type: zaptec_cloud\n  username: svc@example.com\n  password: zaptec-secret\n' +
  `  charger_id: ${ZAPTEC_ID}\n`;
const PORT_TEXT = 'Must be a port from 1 to 65535';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD, charger: ZAPTEC });

const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
const fieldError = (page, p) => settingField(page, p).locator('.field-error');

// Saves and waits for the refusal under `p`; gives its words.
async function refusedUnder(page, p) {
  await page.click('#settings-save');
  const error = fieldError(page, p);
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el && el.textContent !== '';
  }, `#settings-form [data-path="${p}"] .field-error`);
  await page.locator('#settings-message[data-tone="error"]').waitFor();
  assert.equal(await page.textContent('#settings-message'), 'Not saved: see the message under the field.');
  return error.textContent();
}

// Every message under a field on the page: none names a setting by its key.
async function assertNoKeys(page, what) {
  const said = await page.$$eval('#settings-form .field-error, #settings-message', (els) => els.map((e) => e.textContent));
  for (const text of said) assert.doesNotMatch(text, /\b[a-z]+_[a-z_]+\b|charger_integration|\.model|\.password/, what + ': ' + text);
}

// The view at both sizes, in both themes, with the field of `p` in sight.
async function shotsOf(page, name, p) {
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      // In the middle of the screen, clear of the sticky bar of Save.
      await settingField(page, p).evaluate((el) => el.scrollIntoView({ block: 'center' }));
      if (size === 'phone') await assertFitsWidth(page, `${name} ${theme}`);
      await shotView(page, `${name}-${size}-${theme}`);
    }
  }
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('a cloud charger\'s refusals land under their own fields, in words', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  watchDialogs(page);
  const before = configText();
  await settingInput(page, 'charger_integration.type').selectOption('easee_cloud');
  await settingField(page, 'charger_integration.model').waitFor();

  // The model left at "Select the exact model": the choices by their names.
  assert.equal(await refusedUnder(page, 'charger_integration.model'), 'Choose one of: Home, Charge, Charge Lite, Charge Core');
  await assertNoKeys(page, 'the model');
  await shotsOf(page, 'settings-refusal-easee-model', 'charger_integration.model');

  // The account of another charger is not the Zaptec's: each part asked for
  // under its own field, the user name first.
  await settingInput(page, 'charger_integration.model').selectOption('home');
  assert.equal(await refusedUnder(page, 'charger_integration.username'), 'Enter the user name of the approved Easee account');
  assert.equal(await fieldError(page, 'charger_integration.model').textContent(), '');
  await typeSetting(page, 'charger_integration.username', 'owner@example.com');
  assert.equal(await refusedUnder(page, 'charger_integration.password'), 'Enter the password of the Easee account');
  assert.equal(await fieldError(page, 'charger_integration.username').textContent(), '');
  await shotsOf(page, 'settings-refusal-easee-password', 'charger_integration.password');

  // A serial number in the wrong form.
  await typeSetting(page, 'charger_integration.password', 'easee-secret');
  await typeSetting(page, 'charger_integration.charger_id', 'eh12-3456');
  assert.equal(await refusedUnder(page, 'charger_integration.charger_id'),
    'Enter the charger\'s serial number as the Easee app shows it: 6 to 32 capital letters and digits, such as EH123456');
  await assertNoKeys(page, 'the account');
  assert.equal(configText(), before, 'nothing was saved');
  assertNoDialogs(page, 'cloud refusals');
  await page.context().close();
});

test('another Zaptec account without its password: it is to be typed again', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  const before = configText();
  await typeSetting(page, 'charger_integration.username', 'other@example.com');
  assert.equal(await refusedUnder(page, 'charger_integration.password'),
    'Type the password again: the saved one is kept only for the same account and charger');
  await shotsOf(page, 'settings-refusal-zaptec-password', 'charger_integration.password');
  assert.equal(configText(), before);
  await page.context().close();
});

test('a port that is no port, in the one port text on every port field', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'corvane');
  const before = configText();
  for (const typed of ['0', '65536', '502.5']) {
    await typeSetting(page, 'web.port', typed);
    await page.keyboard.press('Tab');
    assert.equal(await fieldError(page, 'web.port').textContent(), PORT_TEXT, typed);
  }
  await page.click('#settings-save');
  await page.locator('#settings-message[data-tone="error"]').waitFor();
  await shotsOf(page, 'settings-refusal-web-port', 'web.port');
  // The charger's own port, and the GX's.
  await openTab(page, 'charger');
  await settingInput(page, 'charger_integration.type').selectOption('keba_modbus');
  await typeSetting(page, 'charger_integration.port', '70000');
  await page.keyboard.press('Tab');
  assert.equal(await fieldError(page, 'charger_integration.port').textContent(), PORT_TEXT);
  await openTab(page, 'victron_gx');
  await typeSetting(page, 'victron_gx.port', '0');
  await page.keyboard.press('Tab');
  assert.equal(await fieldError(page, 'victron_gx.port').textContent(), PORT_TEXT);
  assert.equal(configText(), before);
  await page.context().close();
});

// A settings file of `text`, chosen with "Upload settings"; gives the
// question it raises (shot as `shot` at both sizes and themes, when given),
// answered with Cancel.
async function uploadQuestion(page, name, text, shot) {
  const file = path.join(scratchDir('corvane-settings-refusals-'), name);
  fs.writeFileSync(file, text);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
  await chooser.setFiles(file);
  await page.locator('dialog.confirm-dialog').waitFor();
  const question = await page.textContent('#confirm-question');
  if (shot) {
    for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
      await page.setViewportSize(viewport);
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme);
        if (size === 'phone') await assertFitsWidth(page, `${shot} ${theme}`, ['dialog.confirm-dialog']);
        await shotView(page, `${shot}-${size}-${theme}`);
      }
    }
    await setTheme(page, 'light');
    await page.setViewportSize({ width: 1280, height: 900 });
  }
  await page.click('#confirm-cancel');
  await page.locator('dialog.confirm-dialog').waitFor({ state: 'detached' });
  return question;
}

test('the upload question says the charger stays when the file names the same one', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  const before = configText();
  const same = await uploadQuestion(page, 'same.yaml',
    `charger_integration:\n  type: zaptec_cloud\n  username: svc@example.com\n  charger_id: ${ZAPTEC_ID}\n  timeout_ms: 12000\n`,
    'settings-upload-same-charger');
  assert.match(same, new RegExp(`Your charger \\(Zaptec Go/Go 2/Pro cloud, charger ${ZAPTEC_ID}\\) stays: the file names the same one\\.`));
  assert.doesNotMatch(same, /replaced/);
  const other = await uploadQuestion(page, 'other.yaml',
    'charger_integration:\n  type: zaptec_cloud\n  username: svc@example.com\n  password: other-secret\n' +
    '  charger_id: c0ffee00-0000-4000-8000-000000000002\n');
  assert.match(other, /Your charger \(Zaptec Go\/Go 2\/Pro cloud, charger c0ffee00-0000-4000-8000-000000000001\) is replaced by the one the file names;/);
  assert.equal(configText(), before, 'a question answered with Cancel saves nothing');
  await page.context().close();
});

test('Reset to defaults from a tab whose settings are stale is refused with what changed', { skip }, async () => {
  const stale = await settingsPage(ui, { width: 1280, height: 900 }, 'corvane');
  watchDialogs(stale);
  // An unsaved change keeps this tab on the settings it read.
  await typeSetting(stale, 'poll_interval_ms', '1500');
  // Another tab changes the charger.
  const other = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  await settingInput(other, 'charger_integration.type').selectOption('keba_modbus');
  await typeSetting(other, 'charger_integration.host', '127.0.0.1');
  await other.click('#settings-save');
  await other.locator('#settings-message[data-tone="ok"], #settings-message[data-tone="warn"]').waitFor();
  await other.context().close();
  assert.equal((await savedConfig(ui)).charger_integration.type, 'keba_modbus');
  const after = configText();

  // The stale tab's question still names the Zaptec; the reset is refused.
  await stale.click('#settings-reset');
  await stale.locator('dialog.confirm-dialog').waitFor();
  assert.match(await stale.textContent('#confirm-question'), /This removes your charger \(Zaptec/);
  await stale.click('#confirm-ok');
  const message = stale.locator('#settings-message[data-tone="error"]', { hasText: 'Not reset' });
  await message.waitFor();
  assert.match(await message.textContent(), /^Not reset: the settings were changed elsewhere since this page loaded them: Charger integration\b.*Nothing was reset; load the settings as they are now, then reset again if you still want to\.Reload settings$/);
  assert.equal(configText(), after, 'nothing was reset');
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await stale.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(stale, theme);
      await stale.locator('#settings-message').scrollIntoViewIfNeeded();
      if (size === 'phone') await assertFitsWidth(stale, `reset refused ${theme}`);
      await shotView(stale, `settings-reset-stale-${size}-${theme}`);
    }
  }
  await setTheme(stale, 'light');
  await stale.setViewportSize({ width: 1280, height: 900 });

  // Taken again, the question names the charger in force.
  await stale.click('#settings-message button:text-is("Reload settings")');
  await stale.waitForFunction(() => !document.querySelector('#settings-message[data-tone="error"]'));
  await stale.click('#settings-reset');
  await stale.locator('dialog.confirm-dialog').waitFor();
  assert.match(await stale.textContent('#confirm-question'), /This removes your charger \(KEBA P30\/P40 at 127\.0\.0\.1:502\)/);
  await stale.click('#confirm-cancel');
  assertNoDialogs(stale, 'reset');
  await stale.context().close();
});
