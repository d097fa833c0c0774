// Refusals an owner can read, with the owner's own clicks: Settings → Port
// set to a port that another program listens on is refused under the field
// (the service would have no web surface after its next start); settings
// files the service refuses name the setting, the value and what it takes,
// or say what is wrong with the file; a file that is not an update bundle,
// given to Updates → Install from a file, is refused in words. Nothing is
// saved or installed, and config.yaml stays as it was. The test prepares
// the files it uploads and the program that holds the port; it reads
// config.yaml and changes nothing behind the page's back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { browserSuite, scratchDir, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme } from './pages.mjs';

const PASSWORD = 'refusals-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
const STAYS = 'The settings stay as they were; correct the file and upload it again.';

async function settingsPage(viewport = { width: 1280, height: 900 }) {
  const page = await ui.signedInPage({ viewport }, '/#view=config&config-tab=corvane');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  return page;
}

// The view at both sizes, in both themes, with `selector` in sight; nothing
// wider than the phone's screen.
async function shotsOf(page, name, selector) {
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    await page.locator(selector).scrollIntoViewIfNeeded();
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, `${name} ${theme}`, [selector]);
      await shotView(page, `${name}-${size}-${theme}`);
    }
  }
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });
}

function fileOf(name, text) {
  const file = path.join(scratchDir('corvane-refusals-'), name);
  fs.writeFileSync(file, text);
  return file;
}

test('Settings → Port: a port another program listens on is refused under the field; nothing is saved',
  { skip }, async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const held = holder.address().port;
    try {
      const page = await settingsPage();
      const before = configText();
      const port = page.locator('#settings-form [data-path="web.port"] input');
      await port.click();
      await port.press('Control+a');
      await page.keyboard.type(String(held));
      await page.click('#settings-save');
      const error = page.locator('#settings-form [data-path="web.port"] .field-error');
      await error.waitFor();
      assert.equal(await error.textContent(), `Port ${held} is already in use on this device by another program, ` +
        'so Corvane could not answer there after its next start. Choose another port.');
      assert.equal(await page.textContent('#settings-message'), 'Not saved: see the message under the field.');
      assert.equal(configText(), before);
      await shotsOf(page, 'refusal-port-held', '#settings-form [data-path="web.port"]');
      assertNoDialogs(page, 'port');
      await page.context().close();
    } finally {
      holder.close();
    }
  });

test('settings files the service refuses are named with the setting, its value and what it takes',
  { skip }, async () => {
    const page = await settingsPage();
    const before = configText();
    const cases = [
      ['port.yaml', 'web:\n  host: 127.0.0.1\n  port: 99999\n',
        'Not saved: the value of \u201cPort\u201d (web.port) in port.yaml is refused: 99999 is not a port ' +
        'from 1 to 65535. ' + STAYS],
      ['charger.yaml', 'charger_integration:\n  type: teslacharger\n',
        'Not saved: the value of \u201cIntegration\u201d (charger_integration.type) in charger.yaml is refused: ' +
        '"teslacharger" is not one of: dummy for Demo charger, alfen for Alfen Eve (Modbus TCP), goe_http for ' +
        'go-e local HTTP, peblar_modbus for Peblar Modbus TCP, keba_modbus for KEBA P30/P40, warp_http for ' +
        'WARP2/3 Pro, bender_modbus for Bender CC612/CC613, zaptec_cloud for Zaptec Go/Go 2/Pro cloud, ' +
        'easee_cloud for Easee cloud. ' + STAYS],
      ['empty.yaml', '',
        'Not saved: empty.yaml is empty. Choose a settings file that holds settings, such as one saved with ' +
        '\u201cDownload settings\u201d. The settings stay as they were.'],
    ];
    for (const [name, text, said] of cases) {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
      await chooser.setFiles(fileOf(name, text));
      const message = page.locator('#settings-message[data-tone="error"]', { hasText: name });
      await message.waitFor();
      assert.equal(await message.textContent(), said, name);
      assert.equal(await page.isVisible('dialog.confirm-dialog'), false, 'a refused file asks nothing');
      await shotsOf(page, 'refusal-upload-' + path.basename(name, '.yaml'), '#settings-message');
    }
    assert.equal(configText(), before);
    assertNoDialogs(page, 'uploads');
    await page.context().close();
  });

test('Updates → Install from a file: a file that is not an update bundle is refused in words',
  { skip }, async () => {
    const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=updates');
    await page.locator('#update-facts dd').first().waitFor();
    await page.setInputFiles('#update-file', fileOf('holiday.corvane-update', 'photos, not an update\n'));
    await page.click('#update-upload');
    await page.click('#confirm-ok');
    const message = page.locator('#update-upload-message[data-tone="error"]');
    await message.waitFor();
    assert.equal(await message.evaluate((e) => e.firstChild.textContent), 'Not installed: holiday.corvane-update is not a Corvane update ' +
      'bundle: it does not hold a signed Corvane package with its checksum list and signature. It may be another ' +
      'file renamed, or damaged on the way. Nothing was installed; Corvane runs on as before.');
    // The service's own words after them.
    assert.equal(await message.locator('details').textContent(),
      'DetailsValidation error: update_bundle - Update error: Invalid signed .corvane-update bundle');
    await shotsOf(page, 'refusal-update-bundle', '#update-upload-message');

    await page.setInputFiles('#update-file', fileOf('nothing.corvane-update', ''));
    await page.click('#update-upload');
    await page.click('#confirm-ok');
    await page.locator('#update-upload-message[data-tone="error"]', { hasText: 'nothing.corvane-update' }).waitFor();
    assert.equal(await message.evaluate((e) => e.firstChild.textContent),
      'Not installed: nothing.corvane-update is empty. Choose the update bundle again. Nothing was installed; ' +
      'Corvane runs on as before.');
    assert.equal(await message.locator('details').textContent(), 'Detailsmissing file field');
    assertNoDialogs(page, 'bundle');
    await page.context().close();
  });
