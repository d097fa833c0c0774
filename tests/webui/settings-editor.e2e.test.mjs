// The settings editor in chromium against the running service: every page
// changed by clicks and keys, saved, read back after a reload and found in
// config.yaml; a value the page refuses and one the service refuses; the
// settings file; the phone layout; the advanced parts behind their switch and
// the update texts of a build without a release channel; a change that
// restarts the service; and the connection tests beside their settings,
// which wait for the charger's address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { browserSuite, freePort, get, shot, shotView, skipReason, waitFor } from './support.mjs';
import { repoRoot } from './load.mjs';
import { assertNoDialogs, settingField as field, settingInput as input, typeSetting as typeInto } from './pages.mjs';

const PASSWORD = 'settings-test-pw';
const skip = skipReason() || false;
let yaml;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  config: 'victron_gx:\n  enabled: false\n  ip: 127.0.0.1\n  port: 1502\n',
  setUp: async () => {
    yaml = (await import(path.join(repoRoot, 'node_modules/js-yaml/index.js'))).default;
  },
});

// A write of the whole configuration from elsewhere (another browser).
function putConfig(body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = https.request({ host: '127.0.0.1', port: ui.port, path: '/api/config', method: 'PUT', rejectUnauthorized: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data),
        authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(data);
  });
}

const savedConfig = () => yaml.load(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'));

async function settingsPage(viewport = { width: 1280, height: 900 }, tab = 'corvane') {
  const page = await ui.signedInPage({ viewport }, '/#view=config&config-tab=' + tab);
  await page.waitForSelector('#settings-form fieldset.settings-section');
  return page;
}

const errorOf = (page, p) => field(page, p).locator('.field-error');

async function openTab(page, tab) {
  await page.click(`#settings-tab-${tab}`);
  await page.waitForSelector(`#settings-tab-${tab}[aria-selected="true"]`);
}

async function save(page) {
  await page.click('#settings-save');
  await page.waitForFunction(() => {
    const m = document.getElementById('settings-message');
    return m && m.dataset.tone && m.dataset.tone !== '';
  });
  return page.textContent('#settings-message');
}

test('every page: change, save, reload, kept in config.yaml', { skip }, async () => {
  const page = await settingsPage();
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

  const cfg = savedConfig();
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
  const page = await settingsPage();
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
  assert.equal(await errorOf(page, 'web.host').textContent(), 'Enter an IP address, such as 192.168.1.10');
  await shotView(page, 'settings-address-refused');
  await openTab(page, 'charger');
  assert.equal(await errorOf(page, 'modbus.ip').textContent(), 'Invalid IPv4 address');
  await openTab(page, 'victron_gx');
  assert.equal(await errorOf(page, 'victron_gx.ip').textContent(),
    'Enter an IPv4 address or a host name, such as 192.168.1.10 or venus.local');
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
  // refused, and reloading takes the new revision.
  const auth = { authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') };
  const cfg = JSON.parse((await get(ui.port, '/api/config', auth)).body);
  cfg.schedule.items.push({ active: false, days: [0], start_time: '01:00', end_time: '02:00' });
  assert.equal(await putConfig(cfg), 200);
  await page.fill('[data-path="web.password_confirm"] input', 'another-pw-1');
  assert.match(await save(page), /^The schedule was changed elsewhere, so this change was not saved\./);
  await page.click('#settings-message button');
  await page.waitForFunction(() => document.getElementById('settings-message').textContent === '');
  assert.equal(await page.isVisible('#settings-dirty'), false);

  // Discarding asks first and brings back what is saved.
  await typeInto(page, 'poll_interval_ms', '1200');
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.querySelector('[data-path="poll_interval_ms"] input').value !== '1200');
  assert.equal(await page.isVisible('#settings-dirty'), false);
  await page.context().close();
});

test('the settings file downloads without secrets and uploads back', { skip }, async () => {
  const page = await settingsPage();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#settings-download')]);
  const file = await download.path();
  const text = fs.readFileSync(file, 'utf8');
  const doc = yaml.load(text);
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
  assert.equal(savedConfig().poll_interval_ms, 1750);

  // An upload the service refuses shows its answer, without asking first.
  const bad = path.join(path.dirname(file), 'bad.yaml');
  fs.writeFileSync(bad, 'poll_interval_ms: [unclosed\n');
  const [chooser2] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
  await chooser2.setFiles(bad);
  await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'error');
  // What is wrong in the file, in words, and where.
  assert.equal(await page.textContent('#settings-message'), 'Not saved: bad.yaml is not a settings file Corvane can ' +
    'read: a list opened with [ is not closed with ] (line 2, column 1). The settings stay as they were; correct the ' +
    'file and upload it again.');
  await page.context().close();
});

test('phone layout: no page is wider than the screen, in both themes', { skip }, async () => {
  const page = await settingsPage({ width: 390, height: 844 });
  await page.check('#settings-advanced');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    for (const tab of ['corvane', 'charger', 'victron_gx']) {
      await openTab(page, tab);
      // Every element of the settings view fits the screen (the shared page
      // header is not part of the view).
      const wide = await page.evaluate(() => {
        const view = document.getElementById('view-config');
        const out = [];
        if (view.scrollWidth > view.clientWidth) out.push('view ' + view.scrollWidth + ' > ' + view.clientWidth);
        for (const e of view.querySelectorAll('*'))
          if (e.getClientRects().length && e.getBoundingClientRect().right > window.innerWidth)
            out.push(e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right));
        return out;
      });
      assert.deepEqual(wide, [], `${tab} (${theme}) wider than ${390}`);
      await shot(page, `settings-phone-${tab}-${theme}`);
    }
  }
  // Keyboard: the tabs move with the arrow keys, focus stays visible on them.
  await page.focus('#settings-tab-victron_gx');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#settings-tab-corvane', 'aria-selected'), 'true');
  await page.context().close();
  const wide = await settingsPage({ width: 1280, height: 900 }, 'charger');
  await wide.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(wide, 'settings-charger-dark');
  await wide.context().close();
});

test('Auto mode settings stand under the mode they belong to; no two fields of a group read the same', { skip }, async () => {
  const page = await settingsPage();
  const evcs = page.locator('fieldset[data-section="evcs"]');
  const groups = await evcs.locator('.field-group').evaluateAll((boxes) => boxes.map((b) => ({
    name: b.querySelector('h3').firstChild.textContent,
    labelledBy: document.getElementById(b.getAttribute('aria-labelledby')) === b.querySelector('h3'),
    labels: [...b.querySelectorAll('.field > .field-head > label:not(.check), .field > .field-head > .check > span')].map((l) => l.textContent.replace(/ \*$/, '')),
  })));
  assert.deepEqual(groups.map((g) => g.name),
    ['Auto mode', 'Home battery', 'Feed-in', 'Battery-powered', 'Phase switching', 'Overload protection', 'Inverter temperature']);
  assert.ok(groups.every((g) => g.labelledBy));
  for (const g of groups) assert.equal(new Set(g.labels).size, g.labels.length, g.name + ': ' + g.labels.join(', '));
  const where = (label) => groups.filter((g) => g.labels.includes(label)).map((g) => g.name);
  for (const label of ['Start delay (s)', 'Stop delay (s)', 'Current step (A)']) assert.deepEqual(where(label), ['Feed-in', 'Battery-powered']);
  assert.equal(groups.reduce((n, g) => n + g.labels.length, 0), 55);
  // The group of the chosen Auto mode says it is in use; choosing another moves the mark.
  const state = (mode) => evcs.locator(`.field-group[data-mode="${mode}"] .group-state`).textContent();
  await input(page, 'evcs.auto_mode_type').selectOption('feed_in');
  assert.equal(await state('feed_in'), ' \u2014 in use');
  assert.equal(await state('battery_powered'), ' \u2014 not used with the chosen Auto mode');
  await input(page, 'evcs.auto_mode_type').selectOption('gx_controlled');
  assert.equal(await state('battery_powered'), ' \u2014 in use');
  for (const [theme, viewport] of [['light', { width: 1280, height: 900 }], ['dark', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.evaluate(() => document.querySelector('fieldset[data-section="evcs"] .field-group[data-mode="feed_in"]').scrollIntoView());
    await shotView(page, `settings-auto-mode-groups-${viewport.width}-${theme}`);
  }
  await page.context().close();
});

test('the advanced parts show only with "Show advanced settings"; the update texts say this build has no release channel', { skip }, async () => {
  const page = await settingsPage();
  const LOOP = ['current_tolerance', 'update_difference_threshold', 'verification_delay', 'max_retries',
    'watchdog_interval_seconds', 'current_update_interval', 'verify_delay', 'ev_reporting_lag_ms'];
  const loop = page.locator('fieldset[data-section="controls"] .field-group', { has: page.locator('h3', { hasText: 'Advanced Control Loop' }) });
  const shownLoop = async () => (await Promise.all(LOOP.map((k) => field(page, 'controls.' + k).isVisible()))).filter(Boolean).length;
  assert.equal(await loop.isVisible(), false);
  assert.equal(await shownLoop(), 0);
  assert.equal(await field(page, 'controls.max_set_current').isVisible(), true, 'the other groups stay');
  await page.check('#settings-advanced');
  assert.equal(await shownLoop(), 8);
  assert.equal(await loop.locator('h3 .tag').textContent(), 'Advanced');
  await loop.scrollIntoViewIfNeeded();
  await shotView(page, 'settings-advanced-control-loop');
  await page.uncheck('#settings-advanced');
  assert.equal(await shownLoop(), 0);

  // This build names no release feed: the section says where updates come
  // from instead of offering an empty Repository URL as a public channel.
  const updates = page.locator('fieldset[data-section="updates"]');
  assert.equal(await updates.locator('.section-desc').textContent(),
    'This build has no built-in release channel: to look for updates, name a GitHub or GitLab repository that ' +
    'publishes signed Corvane releases in Repository URL. Without one, install signed update bundles on the Updates page.');
  await field(page, 'updates.repository').locator('.help-toggle').click();
  assert.equal(await field(page, 'updates.repository').locator('.field-help').textContent(),
    'The GitHub or GitLab project whose releases carry the signed packages. Empty: Corvane looks for no updates, ' +
    'as this build has no built-in release channel.');
  assert.doesNotMatch(await updates.innerText(), /built-in public/);
  for (const [theme, viewport] of [['light', { width: 1280, height: 900 }], ['dark', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await updates.scrollIntoViewIfNeeded();
    await shotView(page, `settings-updates-no-feed-${viewport.width}-${theme}`);
  }
  await page.context().close();
});

test('a charger probe refused while the demo charger runs shows the service message', { skip }, async () => {
  const page = await settingsPage({ width: 1280, height: 900 }, 'charger');
  await input(page, 'charger_integration.type').selectOption('alfen');
  await typeInto(page, 'modbus.ip', '127.0.0.1');
  const modbus = page.locator('fieldset[data-section="modbus"]');
  await modbus.locator('button', { hasText: 'Run Alfen control test' }).click();
  await modbus.locator('.probe-result[data-ok="false"]').waitFor();
  assert.equal(await modbus.locator('.probe-result').textContent(),
    'Physical charger probes are unavailable while dummy is running or Corvane is restarting. Use the Charging page to change the simulated state.');
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.context().close();
});

test('the demo charger goes by its name in the Integration choice and in the Reset question', { skip }, async () => {
  const page = await settingsPage({ width: 1280, height: 900 }, 'charger');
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
  const page = await settingsPage({ width: 1280, height: 900 }, 'charger');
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
  assert.equal(savedConfig().charger_integration.type, 'keba_modbus');
  assert.equal(savedConfig().charger_integration.host, '127.0.0.1');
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
  const page = await settingsPage({ width: 1280, height: 900 }, 'charger');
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
  assert.match(await modbus.locator('.probe-result').textContent(), /Alfen control test failed at TCP connect, endpoint 127\.0\.0\.1:\d+, unit 1: /);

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
