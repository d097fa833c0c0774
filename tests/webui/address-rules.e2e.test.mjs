// A charger's address, judged at the step where the owner types it by the
// service's rule and in its words, in chromium with real clicks and keys:
// "Change charger" refuses an Alfen host name, a go-e address on port 0 and
// a KEBA on port 0 under the field on the charger step; Settings does the
// same under the field, and an address typed there, even one it refuses,
// takes away the note that no charger is set up. The pages' rules are held
// to the service's: for a table of entries per address field, the message
// Settings and the wizard show (or none) is the one the service's check of
// an upload answers. The test writes nothing behind the page's back: it
// prepares the service's first config.yaml and reads config.yaml.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { browserSuite, shot, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme, settingField, settingInput, typeSetting } from './pages.mjs';

const PASSWORD = 'address-rules-pw';
const skip = skipReason() || false;
// An Alfen without an address: no charger is set up yet.
const ui = browserSuite({ skip, password: PASSWORD, charger: "charger_integration:\n  type: alfen\nmodbus:\n  ip: ''\n" });

const IPV4 = 'Must be an IPv4 address, such as 192.168.1.100';
const CHARGER_IP = 'Must be an IP address, such as 192.168.1.100';
const URL_PORT = "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80";
const PORT = 'Must be a port from 1 to 65535';
const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
const errorOf = (page, p) => settingField(page, p).locator('.field-error');

test('"Change charger" refuses an address the service refuses on the charger step, in its words', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  const errorFor = (id) => page.locator(`.field-error[data-for="${id}"]`);
  const refused = async (id, message) => {
    await page.click('#w-next');
    await errorFor(id).filter({ hasText: message }).waitFor();
    assert.equal(await errorFor(id).textContent(), message);
    assert.equal(await page.isVisible('section[data-step="2"]'), true, 'still on the charger step');
  };
  await page.selectOption('#w-type', 'alfen');
  assert.equal(await page.textContent('#w-host-label'), 'Charger IP address');
  await page.fill('#w-host', 'alfen.local');
  await refused('w-host', IPV4);
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, 'wizard address ' + theme);
      await shot(page, `address-rules-wizard-alfen-${size}-${theme}`);
    }
  }
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });

  await page.selectOption('#w-type', 'goe_http');
  await page.fill('#w-url', 'http://127.0.0.1:0');
  await refused('w-url', URL_PORT);
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await shot(page, 'address-rules-wizard-goe-' + theme);
  }
  await page.setViewportSize(PHONE);
  await assertFitsWidth(page, 'wizard url');
  await shot(page, 'address-rules-wizard-goe-phone-dark');
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });

  await page.selectOption('#w-type', 'keba_modbus');
  await page.fill('#w-host', 'keba.local');
  await page.fill('#w-port', '0');
  await refused('w-host', CHARGER_IP);
  assert.equal(await errorFor('w-port').textContent(), PORT);
  // Good entries go on to the GX step.
  await page.fill('#w-host', '127.0.0.1');
  await page.fill('#w-port', '502');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  assertNoDialogs(page, 'wizard');
  await page.context().close();
});

test('Settings says the same under the address, and an address typed takes away the "no charger" note', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=charger');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  const before = configText();
  await page.waitForSelector('#charger-not-set-up:not([hidden])');
  assert.equal(await page.textContent('#modbus-probe-hint'), "Enter the charger's address first.");

  await typeSetting(page, 'modbus.ip', 'alfen.local');
  await page.keyboard.press('Tab');
  await errorOf(page, 'modbus.ip').filter({ hasText: IPV4 }).waitFor();
  await page.waitForSelector('#charger-not-set-up', { state: 'hidden' });
  assert.equal(await page.textContent('#modbus-probe-hint'), "Correct the charger's address first.");
  assert.equal(await page.locator('#settings-form button', { hasText: 'Test connection' }).isDisabled(), true);
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, 'settings address ' + theme);
      await settingField(page, 'modbus.ip').evaluate((e) => e.scrollIntoView({ block: 'center' }));
      await shotView(page, `address-rules-settings-alfen-${size}-${theme}`);
    }
  }
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });
  // A good address is tested and saved.
  await typeSetting(page, 'modbus.ip', '127.0.0.1');
  await page.waitForFunction(() => document.getElementById('modbus-probe-hint').textContent === '');
  assert.equal(await errorOf(page, 'modbus.ip').textContent(), '');

  await settingInput(page, 'charger_integration.type').selectOption('goe_http');
  await typeSetting(page, 'charger_integration.url', 'http://127.0.0.1:0');
  await page.keyboard.press('Tab');
  await errorOf(page, 'charger_integration.url').filter({ hasText: URL_PORT }).waitFor();
  await page.click('#settings-save');
  await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'error');
  assert.equal(configText(), before, 'nothing saved');
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, 'settings url ' + theme);
      await settingField(page, 'charger_integration.url').evaluate((e) => e.scrollIntoView({ block: 'center' }));
      await shotView(page, `address-rules-settings-goe-${size}-${theme}`);
    }
  }
  assertNoDialogs(page, 'settings');
  await page.context().close();
});

// The service's check of an upload of `yaml` (nothing is saved): null when
// it passes, else {field, message}. Each is sent from a loopback address of
// its own: uploads are limited per client address.
let sources = 0;
function uploadCheck(headers, yaml) {
  const localAddress = '127.0.0.' + (10 + (sources++ % 240));
  const boundary = 'corvane-address-rules';
  const body = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="c.yaml"\r\n` +
    `Content-Type: application/yaml\r\n\r\n${yaml}\r\n--${boundary}--\r\n`;
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: ui.port, path: '/api/config/upload?check=true', method: 'POST',
      localAddress, rejectUnauthorized: false, headers: { ...headers, 'content-type': `multipart/form-data; boundary=${boundary}`,
        'content-length': Buffer.byteLength(body) } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        const doc = JSON.parse(text);
        if (res.statusCode === 200 && doc.ok === true) return resolve(null);
        if (res.statusCode !== 400 || typeof doc.field !== 'string') return reject(new Error(`${res.statusCode} ${text}`));
        resolve({ field: doc.field, message: doc.error.slice(doc.field.length + 2) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the pages judge each address as the service does, with its words', { skip }, async () => {
  const headers = await sessionCookie(ui.chromium, ui.base, PASSWORD);
  const web = `web:\n  host: 127.0.0.1\n  port: ${ui.port}\n  auth_enabled: true\n  username: admin\n  password: ''\n` +
    'modbus_server:\n  enabled: false\n';
  const q = (v) => JSON.stringify(v);
  // Per field: the file around an entry, the entries, and how the wizard
  // takes the entry (null: the wizard does not ask for it).
  const fields = [
    { path: 'charger_integration.url', file: (v) => `charger_integration:\n  type: goe_http\n  url: ${q(v)}\n`,
      wizard: (v) => ({ type: 'goe_http', url: v }),
      entries: ['http://192.168.1.50', '192.168.1.50', 'http://192.168.1.50:0', 'http://192.168.1.50:1',
        'http://192.168.1.50:65535', 'http://192.168.1.50:65536', 'http://192.168.1.50:', 'http://192.168.1.50:8o',
        '192.168.1.50:0', 'goe.local:8080', 'http://[fd00::50]:0', 'http://[fd00::50]', 'https://192.168.1.50',
        'ftp://192.168.1.50', 'http://u:p@192.168.1.50', 'http://@192.168.1.50', 'http://192.168.1.50/api',
        'http://192.168.1.50/', 'http://192.168.1.50?', 'http://192.168.1.50#top', 'http://192.168.1.300',
        'http://1.2.3', 'http//192.168.1.50', 'http://', 'http://:8080', 'http://go e.local',
        'http://g%20e.local', 'http://b\u00fccher.local', 'http://192.168.1.50/\u00fc', 'http://[fd00::5z]',
        'http://192.168.1.50/%zz', 'not an address', 'HTTP://192.168.1.50'] },
    { path: 'modbus.ip', file: (v) => `charger_integration:\n  type: alfen\nmodbus:\n  ip: ${q(v)}\n`,
      wizard: (v) => ({ type: 'alfen', host: v }),
      entries: ['192.168.1.100', 'alfen.local', '300.1.1.1', '010.1.1.1', '192.168.1', 'fd00::1'] },
    { path: 'charger_integration.host',
      file: (v) => `charger_integration:\n  type: keba_modbus\n  host: ${q(v)}\n  port: 502\n`,
      wizard: (v) => ({ type: 'keba_modbus', host: v }),
      entries: ['10.0.0.7', 'fd00::7', 'keba.local', '10.0.0.256', '[fd00::7]', '10.0.0.07'] },
    { path: 'victron_gx.ip', file: (v) => `victron_gx:\n  enabled: true\n  ip: ${q(v)}\n`, wizard: null,
      entries: ['venus.local', 'einstein', '192.168.1.10', '300.1.1.1', '192.168.1', '-gx.local', 'gx_1.local', 'fd00::2'] },
    { path: 'victron_mqtt.broker_host', file: (v) => `victron_mqtt:\n  broker_host: ${q(v)}\n`, wizard: null,
      entries: ['venus.local', '300.1.1.1', 'gx local'] },
    // The address the service listens at: only entries it refuses, as
    // another one would be tried for listening.
    { path: 'web.host', file: null, wizard: null, entries: ['localhost', '300.1.2.3', 'fd00:::1'] },
  ];
  // Settings' check of each field, with the descriptor the schema serves,
  // and the wizard's rule for the charger step; both run in the pages.
  const settings = await ui.signedInPage({}, '/#view=config');
  await settings.waitForSelector('#settings-form fieldset.settings-section');
  const wizard = await ui.signedInPage({}, '/wizard.html');
  await wizard.waitForSelector('section[data-step="2"]:not([hidden])');
  for (const f of fields) {
    for (const entry of f.entries) {
      const what = `${f.path} ${JSON.stringify(entry)}`;
      const file = f.file ? f.file(entry) + web : web.replace('host: 127.0.0.1', `host: ${q(entry)}`);
      const service = await uploadCheck(headers, file);
      if (service) assert.equal(service.field, f.path, what);
      const shown = await settings.evaluate(async ([p, v]) => {
        const schema = await (await fetch('/api/config/schema')).json();
        const [section, key] = p.split('.');
        return window.Corvane.configFields.check(schema.sections[section].fields[key], v, { path: p });
      }, [f.path, entry]);
      assert.equal(shown, service ? service.message : null, 'Settings: ' + what);
      if (!f.wizard) continue;
      const said = await wizard.evaluate((form) => window.Corvane.wizard.step2Problems(form, 'edit').map((p) => p.message), f.wizard(entry));
      assert.deepEqual(said, service ? [service.message] : [], 'wizard: ' + what);
    }
  }
  await settings.context().close();
  await wizard.context().close();
});
