// A settings file that leaves the web section out, uploaded by the owner
// "owner" on another port than the built-in one (each test file has a
// network namespace of its own, so 8088 is free): the question says that the
// sign-in is kept and where Corvane answers afterwards; the upload removes
// the demo charger, so Corvane restarts at once, at the built-in port; the
// page says so and links there, and "owner" is still signed in there. The
// test writes nothing behind the page's back: it prepares the service's
// first config.yaml and the file it uploads, and reads config.yaml.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, get, scratchDir, shotView, skipReason, waitFor } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, watchDialogs } from './pages.mjs';

const PASSWORD = 'upload-owner-pw';
const NEW = 'https://127.0.0.1:8088/';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  setUp: (s) => {
    s.svc = new Service();
    fs.mkdirSync(s.svc.dataDir, { recursive: true });
    fs.writeFileSync(path.join(s.svc.dataDir, 'config.yaml'), 'charger_integration:\n  type: dummy\n' +
      `web:\n  host: 127.0.0.1\n  port: ${s.port}\n  auth_enabled: true\n  username: owner\n  password: ${PASSWORD}\n` +
      'modbus_server:\n  enabled: false\n');
  },
});

const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');

test('a settings file without a web section keeps the sign-in, and the page follows Corvane to its new port',
  { skip }, async () => {
    const page = await ui.newPage({ viewport: { width: 1280, height: 900 } });
    watchDialogs(page);
    await page.goto(ui.base + '/login.html?next=' + encodeURIComponent('/#view=config'));
    await page.fill('#username', 'owner');
    await page.fill('#password', PASSWORD);
    await page.click('#login-submit');
    await page.waitForSelector('#settings-form fieldset.settings-section');

    const file = path.join(scratchDir('corvane-upload-'), 'poll-only.yaml');
    fs.writeFileSync(file, 'poll_interval_ms: 1500\n');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
    await chooser.setFiles(file);
    await page.locator('dialog.confirm-dialog #confirm-question').waitFor();
    assert.equal(await page.textContent('dialog.confirm-dialog #confirm-question'),
      'Replace every setting with the ones in poll-only.yaml? Settings the file leaves out return to their defaults, ' +
      'the GX settings included; passwords and tokens the file leaves empty keep the saved ones. Your charger ' +
      '(Demo charger) is replaced by the one the file names; a file that names no charger address leaves no charger ' +
      `set up. Your web sign-in is kept. Corvane restarts at once and then answers at ${NEW} instead of this address.`);
    for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
      await page.setViewportSize(viewport);
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme);
        if (size === 'phone') await assertFitsWidth(page, 'question ' + theme, ['dialog.confirm-dialog']);
        await shotView(page, `upload-address-question-${size}-${theme}`);
      }
    }
    await setTheme(page, 'light');
    await page.setViewportSize({ width: 1280, height: 900 });
    assert.match(configText(), /^ {2}port: \d+$/m);
    assert.doesNotMatch(configText(), /port: 8088/, 'nothing saved before the answer');

    // "Replace all settings": the service restarts at once, at the built-in port.
    await page.click('#confirm-ok');
    await page.waitForSelector('#restart-overlay:not([hidden])');
    await page.locator('#restart-message', { hasText: 'Corvane has left this address' }).waitFor();
    assert.equal(await page.textContent('#restart-message'),
      `Corvane has left this address. It answers at its new address once it has started: Open Corvane at ${NEW}`);
    assert.equal(await page.getAttribute('#restart-message a', 'href'), NEW);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shotView(page, 'upload-address-left-' + theme);
    }
    await page.setViewportSize(PHONE);
    await assertFitsWidth(page, 'restart wait', ['#restart-message']);
    await shotView(page, 'upload-address-left-phone-dark');
    await setTheme(page, 'light');
    await page.setViewportSize({ width: 1280, height: 900 });

    // The sign-in is the owner's, at the new address: the file's missing web
    // section did not bring "admin" back.
    const text = configText();
    assert.match(text, /^ {2}username: owner$/m);
    assert.match(text, /^ {2}auth_enabled: true$/m);
    assert.match(text, /^ {2}password: '?\$argon2id\$/m);
    assert.match(text, /^poll_interval_ms: 1500$/m);
    // The owner opens the link once Corvane has started there.
    await waitFor(async () => (await get(8088, '/api/health'))?.status === 200, 'corvane at 8088');
    await page.click('#restart-message a');
    // Still signed in: the session goes on at the new port.
    await page.waitForURL((u) => u.port === '8088');
    assert.equal(new URL(page.url()).pathname, '/');
    await page.waitForSelector('#view-dashboard:not([hidden])');
    await page.waitForFunction(() => document.getElementById('connection-badge').textContent === 'Online');
    assertNoDialogs(page, 'upload');
    await page.context().close();
  });
