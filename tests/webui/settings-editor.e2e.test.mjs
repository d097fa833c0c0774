// The settings editor in chromium against the running service: every page
// changed by clicks and keys, saved, read back after a reload and found in
// config.yaml; a value the page refuses and one the service refuses; the
// settings file. (The layout of the view is settings-layout's, the
// connection tests and the restart settings-probes'.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, get, put, shot, shotView, skipReason } from './support.mjs';
import { settingField as field, settingInput as input, shotsAtBothSizes, typeSetting as typeInto } from './pages.mjs';
import { openTab, parseYaml, save, savedConfig, settingsPage } from './settings.mjs';

const PASSWORD = 'settings-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  config: 'victron_gx:\n  enabled: false\n  ip: 127.0.0.1\n  port: 1502\n',
});

// A write of the whole configuration from elsewhere (another browser): its status.
const putConfig = async (body) => (await put(ui.port, '/api/config', body,
  { authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') })).status;

const errorOf = (page, p) => field(page, p).locator('.field-error');

test('every page: change, save, reload, kept in config.yaml', { skip }, async () => {
  const page = await settingsPage(ui);
  // The form comes from the schema: pages by category, titles with units, no raw JSON.
  assert.equal(await page.textContent('#view-title'), 'Settings');
  assert.deepEqual(await page.locator('#settings-tabs [role="tab"]').allTextContents(), ['Corvane', 'Charger', 'Victron GX']);
  assert.match(await field(page, 'controls.max_set_current').textContent(), /Max set current \(A\)/);
  assert.match(await field(page, 'poll_interval_ms').textContent(), /Allowed range: min 100, max 60000/);
  assert.equal(await field(page, 'timezone').locator('.required-mark').count(), 1);
  assert.equal(await page.locator('#settings-form fieldset[data-section="schedule"]').count(), 0);
  assert.doesNotMatch(await page.textContent('#view-config'), /\{"|null|undefined/);
  await shot(page, 'settings-corvane');

  // Corvane page: a number, an enum, a boolean and a list entry.
  await typeInto(page, 'poll_interval_ms', '1500');
  await input(page, 'timezone').selectOption('Europe/Berlin');
  const autostart = input(page, 'controls.autostart');
  const autostartWas = await autostart.isChecked();
  await autostart.click();
  await typeInto(page, 'web.cors_allowed_origins', 'https://gx.example.test');
  assert.equal(await page.isVisible('#settings-dirty'), true);
  assert.match(await page.textContent('#settings-tab-corvane'), /\u2022/);

  // The draft survives moving between pages.
  await openTab(page, 'charger');
  await typeInto(page, 'defaults.station_max_current', '20');
  await openTab(page, 'victron_gx');
  await input(page, 'victron_gx.enabled').click();
  await typeInto(page, 'victron_gx.port', '1503');
  await input(page, 'modbus_server.evcs_model').selectOption('ac22');
  await page.check('#settings-advanced');
  await input(page, 'position').selectOption('1');
  await shot(page, 'settings-victron-gx-edited');
  await openTab(page, 'corvane');
  assert.equal(await input(page, 'poll_interval_ms').inputValue(), '1500');

  assert.equal(await save(page), 'Settings saved.');
  assert.equal(await page.isVisible('#settings-dirty'), false);

  const cfg = await savedConfig(ui);
  assert.equal(cfg.poll_interval_ms, 1500);
  assert.equal(cfg.timezone, 'Europe/Berlin');
  assert.equal(cfg.controls.autostart, !autostartWas);
  assert.deepEqual(cfg.web.cors_allowed_origins, ['https://gx.example.test']);
  assert.equal(cfg.defaults.station_max_current, 20);
  assert.equal(cfg.victron_gx.enabled, true);
  assert.equal(cfg.victron_gx.port, 1503);
  assert.equal(cfg.modbus_server.evcs_model, 'ac22');
  assert.equal(cfg.position, 1);
  assert.equal(cfg.web.password !== '', true, 'the stored password is kept');

  await page.reload();
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assert.equal(await input(page, 'poll_interval_ms').inputValue(), '1500');
  assert.equal(await input(page, 'timezone').inputValue(), 'Europe/Berlin');
  assert.equal(await input(page, 'controls.autostart').isChecked(), !autostartWas);
  assert.equal(await input(page, 'web.cors_allowed_origins').inputValue(), 'https://gx.example.test');
  await openTab(page, 'victron_gx');
  assert.equal(await input(page, 'victron_gx.port').inputValue(), '1503');
  assert.equal(await input(page, 'modbus_server.evcs_model').inputValue(), 'ac22');
  await page.context().close();
});

test('refusals: a check of the page blocks the save, the service names its field', { skip }, async () => {
  const page = await settingsPage(ui);
  const before = fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
  await typeInto(page, 'poll_interval_ms', '50');
  assert.equal(await save(page), 'One field needs a change; see the message under it.');
  assert.equal(await errorOf(page, 'poll_interval_ms').textContent(), 'Must be \u2265 100');
  await typeInto(page, 'poll_interval_ms', '1200.5');
  await page.keyboard.press('Tab');
  assert.equal(await errorOf(page, 'poll_interval_ms').textContent(), 'Must be a whole number');
  await typeInto(page, 'poll_interval_ms', '1200');
  assert.equal(await errorOf(page, 'poll_interval_ms').isVisible(), false);
  // An emptied number is not sent as null for the service to refuse.
  await typeInto(page, 'poll_interval_ms', '');
  await page.keyboard.press('Tab');
  assert.equal(await errorOf(page, 'poll_interval_ms').textContent(), 'Required');
  assert.equal(await save(page), 'One field needs a change; see the message under it.');
  await typeInto(page, 'poll_interval_ms', '1200');

  // Addresses that are none: each refused under its own field, nothing saved.
  await typeInto(page, 'web.host', '300.1.2.3');
  await openTab(page, 'victron_gx');
  await typeInto(page, 'victron_gx.ip', '300.1.1.1');
  await openTab(page, 'charger');
  await input(page, 'charger_integration.type').selectOption('alfen');
  await typeInto(page, 'modbus.ip', '192.168.01.300');
  assert.equal(await save(page), '3 fields need changes; see the message under each.');
  // The first of them is opened and focused.
  await page.waitForSelector('#settings-tab-corvane[aria-selected="true"]');
  assert.equal(await errorOf(page, 'web.host').textContent(), 'Must be an IPv4 or IPv6 address, such as 0.0.0.0');
  await shotView(page, 'settings-address-refused');
  await openTab(page, 'charger');
  assert.equal(await errorOf(page, 'modbus.ip').textContent(), 'Must be an IPv4 address, such as 192.168.1.100');
  await openTab(page, 'victron_gx');
  assert.equal(await errorOf(page, 'victron_gx.ip').textContent(),
    'Must be an IP address or a host name, such as 192.168.1.10 or venus.local');
  await openTab(page, 'corvane');
  assert.equal(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'), before, 'nothing saved');
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => !document.querySelector('#settings-dirty:not([hidden])'));

  // A state file outside the data directory: only the service knows.
  await page.check('#settings-advanced');
  await typeInto(page, 'persistence_path', '/tmp/elsewhere.json');
  await save(page);
  assert.match(await errorOf(page, 'persistence_path').textContent(), /The state file must end in \.json and must be inside the data directory/);
  assert.equal(await input(page, 'persistence_path').inputValue(), '/tmp/elsewhere.json', 'the draft is kept');
  assert.equal(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'), before, 'nothing saved');
  await shot(page, 'settings-refused');

  // A password change needs its confirmation.
  await typeInto(page, 'web.password', 'another-pw-1');
  await save(page);
  assert.equal(await errorOf(page, 'web.password_confirm').textContent(), 'Passwords do not match.');

  // The schedule changed elsewhere since the page read it: the save is
  // refused with the draft kept, and the new settings can be taken under it.
  const auth = { authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') };
  const cfg = JSON.parse((await get(ui.port, '/api/config', auth)).body);
  cfg.schedule.items.push({ active: false, days: [0], start_time: '01:00', end_time: '02:00' });
  assert.equal(await putConfig(cfg), 200);
  await page.fill('[data-path="web.password_confirm"] input', 'another-pw-1');
  assert.equal(await save(page), 'The settings were changed elsewhere since this page loaded them: Charging schedule. ' +
    'Your changes are kept: check them and save again.Use the new settings with my changes');
  assert.equal(await page.isVisible('#settings-dirty'), true);
  await page.click('#settings-message button');
  await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'info');
  assert.equal(await page.isVisible('#settings-dirty'), true);
  assert.equal(await input(page, 'web.password_confirm').inputValue(), 'another-pw-1');

  // Discarding asks first and brings back what is saved.
  await typeInto(page, 'poll_interval_ms', '1200');
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.querySelector('[data-path="poll_interval_ms"] input').value !== '1200');
  assert.equal(await page.isVisible('#settings-dirty'), false);
  await page.context().close();
});

test('the settings file downloads without secrets and uploads back', { skip }, async () => {
  const page = await settingsPage(ui);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#settings-download')]);
  const file = await download.path();
  const text = fs.readFileSync(file, 'utf8');
  const doc = await parseYaml(text);
  assert.equal(doc.web.password, '');
  assert.equal('schema_version' in doc, false);
  fs.writeFileSync(file, text.replace(/poll_interval_ms: \d+/, 'poll_interval_ms: 1750'));
  // Replacing everything is asked first, naming the file; declining changes nothing.
  const before = fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
  const choose = async () => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
    await chooser.setFiles(file);
    await page.locator('dialog.confirm-dialog #confirm-question').waitFor();
    return page.textContent('dialog.confirm-dialog #confirm-question');
  };
  const question = await choose();
  assert.ok(question.startsWith('Replace every setting with the ones in ' + path.basename(file) +
    '? Settings the file leaves out return to their defaults'), question);
  await shotView(page, 'settings-upload-confirm');
  await page.click('#confirm-cancel');
  assert.equal(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'), before);
  await choose();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('settings-message').textContent === 'Settings saved.');
  assert.equal(await input(page, 'poll_interval_ms').inputValue(), '1750');
  assert.equal((await savedConfig(ui)).poll_interval_ms, 1750);

  // An upload the service refuses shows its answer, without asking first.
  const bad = path.join(path.dirname(file), 'bad.yaml');
  fs.writeFileSync(bad, 'poll_interval_ms: [unclosed\n');
  const [chooser2] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
  await chooser2.setFiles(bad);
  await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'error');
  // What is wrong in the file, in words, and where.
  assert.equal(await page.textContent('#settings-message'), 'Not saved: bad.yaml is not a settings file Corvane can ' +
    'read: a list opened with [ is not closed with ] (line 1, column 19). The settings stay as they were; correct the ' +
    'file and upload it again.');
  await page.context().close();
});

// A charger's own fields read the same in Settings as in "Change charger":
// the address or the account, the user name, the password, the charger ID,
// then the rest, each under the wizard's label. Nothing is saved.
test('a charger\'s fields: one order and one label in Settings and in Change charger', { skip }, async () => {
  const page = await settingsPage(ui, undefined, 'charger');
  const wizard = await page.context().newPage();
  await wizard.goto(ui.base + '/wizard.html');
  await wizard.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await wizard.waitForSelector('section[data-step="2"]:not([hidden])');
  const settingsLabels = () => page.evaluate(() => [...document.querySelectorAll('#settings-form [data-path^="charger_integration."]')]
    .filter((row) => !row.hidden && row.dataset.path !== 'charger_integration.type')
    .map((row) => {
      const l = row.querySelector('.field-head label');
      return (l.classList.contains('check') ? l.querySelector('span') : l.firstChild).textContent;
    }));
  const wizardLabels = () => wizard.evaluate(() => [...document.querySelectorAll('#w-type-fields [data-field]')]
    .filter((div) => !div.hidden).flatMap((div) => [...div.querySelectorAll('label')].map((l) => l.textContent.trim())));
  const TIMES = ['Request timeout (ms)', 'Maximum reading age (ms)'];
  const cases = [
    ['warp_http', ['Charger HTTP address', 'Charger user name', 'Charger password', 'WARP meter index', ...TIMES]],
    ['easee_cloud', ['Account user name', 'Account password', 'Charger ID', 'Easee model', 'Authorize charging',
      'Smart charging light', ...TIMES]],
    ['zaptec_cloud', ['Account user name', 'Account password', 'Charger ID', ...TIMES]],
    ['peblar_modbus', ['Charger IP address', 'Charger TCP port', 'Modbus unit ID', ...TIMES]],
  ];
  for (const [type, want] of cases) {
    await input(page, 'charger_integration.type').selectOption(type);
    await page.waitForFunction((t) => document.querySelector('#settings-form [data-path="charger_integration.type"] select').value === t, type);
    assert.deepEqual(await settingsLabels(), want, type);
    await wizard.selectOption('#w-type', type);
    const asked = await wizardLabels();
    assert.deepEqual(asked, want.filter((l) => asked.includes(l)), type + ' in Change charger');
    assert.ok(asked.length >= 2, type);
    if (type === 'easee_cloud') {
      await shotsAtBothSizes(page, shotView, 'settings-charger-fields-easee', ['#settings-form']);
      await shotsAtBothSizes(wizard, shot, 'wizard-charger-fields-easee', ['#w-type-fields']);
    }
  }
  await page.context().close();
});
