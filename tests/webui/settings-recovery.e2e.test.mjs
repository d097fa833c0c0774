// Settings recovery in chromium, left from the page alone as an owner without
// a shell must: the service starts from a config.yaml it cannot use, the
// settings view shows the stage and the cause (with the place of a YAML
// fault in the file, and without sending the owner to the Settings it is
// in), and a save of a valid configuration (a changed
// setting, or "Reset to defaults" after its confirmation) restarts the
// service by itself; the page's restart wait then brings the owner back to
// a normal start, still signed in. The test only prepares the files before
// each start; it never restarts the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, get, scratchDir, shotView, skipReason } from './support.mjs';
import { assertNoDialogs, settingInput, shotsAtBothSizes, typeSetting, watchDialogs } from './pages.mjs';

const PASSWORD = 'recovery-test-pw';
// The built-in port (each test file has a network namespace of its own), so
// that a reset to the defaults comes back where the page waits for it.
const PORT = 8088;
const skip = skipReason() || false;
// Each test starts the service it needs.
const ui = browserSuite({ skip, port: PORT, service: false });

const health = async () => JSON.parse((await get(PORT, '/api/health')).body);
const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');

// A service that was set up (its account copy written by a normal start) and
// now starts in recovery from `broken`.
async function recoveringService(broken) {
  if (ui.svc) await ui.svc.stop();
  ui.svc = new Service();
  ui.svc.configure(PORT, PASSWORD);
  await ui.svc.start(PORT);
  await ui.svc.stop();
  fs.writeFileSync(path.join(ui.svc.dataDir, 'config.yaml'), broken);
  await ui.svc.start(PORT);
  assert.equal((await health()).driver_state, 'ConfigRecovery');
}

async function recoveryPage(viewport) {
  const page = await ui.newPage({ viewport });
  watchDialogs(page);
  await page.goto(ui.base + '/login.html?next=' + encodeURIComponent('/#view=config'));
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await page.waitForSelector('#config-recovery:not([hidden]) h2');
  assert.equal(await page.textContent('#config-recovery h2'), 'Settings recovery');
  return page;
}

// The restart wait ends on the Charging view of a service that runs normally.
async function backOutOfRecovery(page, bootBefore, name) {
  await page.waitForSelector('#restart-overlay:not([hidden])');
  assert.equal(await page.textContent('#restart-message'),
    'Settings saved. Corvane is restarting. The page will reload when it is back.');
  await shotView(page, name);
  await page.waitForURL(ui.base + '/');
  await page.waitForSelector('#view-dashboard:not([hidden])');
  const h = await health();
  assert.notEqual(h.driver_state, 'ConfigRecovery');
  assert.notEqual((await get(PORT, '/api/health')).headers['x-corvane-boot-id'], bootBefore);
  await page.waitForFunction(() => document.getElementById('state-title').textContent !== 'Checking Corvane status');
  assert.notEqual(await page.textContent('#state-title'), 'Settings recovery');
  // Still signed in: the settings open without the sign-in page.
  await page.click('a[data-nav="config"]');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assert.equal(await page.isVisible('#config-recovery h2'), false);
}

test('recovery: a changed setting saved from the page ends recovery by a restart', { skip }, async () => {
  const broken = 'charger_integration:\n  type: dummy\nevcs: [this is : not valid\n  port: }}}\n';
  await recoveringService(broken);
  const page = await recoveryPage({ width: 1280, height: 900 });
  const notice = await page.textContent('#config-recovery');
  assert.match(notice, /Failed while\s*reading its YAML/);
  // The place of the fault, as the service found it in the file.
  assert.match(notice, /Where\s*Line 3, column 7 of the file/); // where the list left open begins
  // The cause without the service's "Open Settings for details": this is Settings.
  assert.equal(await page.textContent('#config-recovery dt:text-is("Cause") + dd'), 'Invalid configuration syntax or value type.');
  assert.doesNotMatch(notice, /Open Settings/);
  assert.match(notice, /Corvane then restarts with them and leaves settings recovery/);
  assert.equal(await page.getAttribute('#config-recovery a:text-is("Change charger")', 'href'), '/wizard.html');
  // Nothing of the file could be read: the form holds the defaults, said so,
  // and the file itself is offered as it was kept.
  assert.match(notice, /the form below holds the built-in defaults,\s*not your settings/);
  const [kept] = await Promise.all([page.waitForEvent('download'), page.click('#recovery-kept-file')]);
  assert.equal(fs.readFileSync(await kept.path(), 'utf8'), broken);
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['dark', 'light']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, `settings-recovery-${w}-${theme}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  const bootBefore = (await get(PORT, '/api/health')).headers['x-corvane-boot-id'];
  const poll = page.locator('#settings-form [data-path="poll_interval_ms"] input');
  await poll.click();
  await poll.press('Control+a');
  await page.keyboard.type('2500');
  await page.click('#settings-save');
  await backOutOfRecovery(page, bootBefore, 'settings-recovery-restarting');
  assert.match(configText(), /^poll_interval_ms: 2500$/m);
  assertNoDialogs(page, 'recovery save');
  await page.context().close();
});

test('recovery: a setting the service cannot read is named with its value and what it takes', { skip }, async () => {
  // The file's own web section cannot be read either: the service answers
  // with the account of its earlier start, on the port of that start.
  await recoveringService('charger_integration:\n  type: dummy\n' +
    `web:\n  host: 127.0.0.1\n  port: 99999\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n`);
  const page = await recoveryPage({ width: 1280, height: 900 });
  const notice = await page.textContent('#config-recovery');
  assert.match(notice, /Failed while\s*loading the settings/);
  assert.equal(await page.textContent('#config-recovery dt:text-is("Cause") + dd'),
    '\u201cPort\u201d in Web UI: 99999 is not a port from 1 to 65535.');
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, `settings-recovery-load-${w}-${theme}`);
  }
  assertNoDialogs(page, 'recovery cause');
  await page.context().close();
});

// A file whose port is 0 (anywhere): recovery signs in with the file's
// account at the built-in port, and says which setting it could not use.
test('recovery: a file with port 0 is answered at the built-in port, and the page says so', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: dummy\n' +
    `web:\n  host: 127.0.0.1\n  port: 0\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n`);
  const page = await recoveryPage({ width: 1280, height: 900 });
  assert.equal(await page.textContent('#config-recovery .recovery-listener'),
    'Corvane cannot answer where your file says (\u201cPort\u201d in Web UI), so until the settings are repaired it ' +
    'answers at its default port 8088.');
  assert.equal(await page.textContent('#config-recovery dt:text-is("Cause") + dd'),
    '\u201cPort\u201d in Web UI: Must be a port from 1 to 65535.');
  await shotsAtBothSizes(page, shotView, 'settings-recovery-port-0', ['#config-recovery']);
  assertNoDialogs(page, 'recovery port 0');
  await page.context().close();
});

// A host name with another fault: recovery listens on this device alone,
// as a normal start does for a name, and the page says where.
test('recovery: a file naming its host by name is answered on this device alone, and the page says so', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: dummy\ntimezone: Nowhere/Never\n' +
    `web:\n  host: localhost\n  port: ${PORT}\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n`);
  const page = await recoveryPage({ width: 1280, height: 900 });
  assert.equal(await page.textContent('#config-recovery .recovery-listener'),
    'Corvane cannot answer where your file says (\u201cBind address\u201d in Web UI), so until the settings are ' +
    'repaired it answers at bind address 127.0.0.1 (this device only).');
  await shotsAtBothSizes(page, shotView, 'settings-recovery-host-name', ['#config-recovery']);
  assertNoDialogs(page, 'recovery host name');
  await page.context().close();
});

// The kept file of a cloud charger leaves its password empty: the upload
// of the repaired file offers the field to type it, and the file goes with
// it; nothing needs the password written into a file.
test('recovery: the repaired kept file of a Zaptec goes up with its password typed beside it', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: zaptec_cloud\n  username: svc@example.com\n' +
    '  password: zaptec-file-pw\n  charger_id: not-a-charger-id\n');
  const page = await recoveryPage({ width: 1280, height: 900 });
  const kept = await page.evaluate(async () => (await fetch('/api/config/recovery/file')).text());
  assert.doesNotMatch(kept, /zaptec-file-pw/);
  const file = path.join(scratchDir('corvane-recovery-'), 'repaired.yaml');
  fs.writeFileSync(file, kept.replace('not-a-charger-id', 'c0ffee00-0000-4000-8000-000000000001'));
  const before = configText();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
  await chooser.setFiles(file);
  await page.waitForSelector('#settings-upload-password');
  assert.equal(await page.textContent('#settings-message > span:first-child'),
    'Not saved: repaired.yaml leaves the charger\u2019s password empty, and in settings recovery Corvane holds no saved ' +
    'password for this charger. Type the password here to upload the file with it; it is not written into your file.');
  assert.equal(await page.getAttribute('#settings-upload-password', 'type'), 'password');
  assert.equal(configText(), before);
  await shotsAtBothSizes(page, shotView, 'settings-recovery-upload-password', ['#settings-message']);
  await page.fill('#settings-upload-password', 'zaptec-typed-pw');
  await page.click('#settings-upload-with-password');
  await page.locator('dialog.confirm-dialog #confirm-question').waitFor();
  const bootBefore = (await get(PORT, '/api/health')).headers['x-corvane-boot-id'];
  await page.click('#confirm-ok');
  await backOutOfRecovery(page, bootBefore, 'settings-recovery-upload-password-restarting');
  const saved = configText();
  assert.match(saved, /^ {2}type: zaptec_cloud$/m);
  assert.match(saved, /^ {2}charger_id: c0ffee00-0000-4000-8000-000000000001$/m);
  assert.match(saved, /^ {2}password: zaptec-typed-pw$/m);
  assert.doesNotMatch(fs.readFileSync(file, 'utf8'), /zaptec-typed-pw/);
  assertNoDialogs(page, 'recovery upload with password');
  await page.context().close();
});

// A cloud charger chosen in recovery: the service holds no saved password
// for it, and says under the password that it is to be typed again.
test('recovery: a Zaptec without its password is told to type it again, under the field', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: zaptec_cloud\n  username: [svc\n');
  const page = await recoveryPage({ width: 1280, height: 900 });
  const before = configText();
  await page.click('#settings-tab-charger');
  await page.waitForSelector('#settings-tab-charger[aria-selected="true"]');
  await settingInput(page, 'charger_integration.type').selectOption('zaptec_cloud');
  await typeSetting(page, 'charger_integration.username', 'svc@example.com');
  await typeSetting(page, 'charger_integration.charger_id', 'c0ffee00-0000-4000-8000-000000000001');
  await page.click('#settings-save');
  const error = page.locator('#settings-form [data-path="charger_integration.password"] .field-error');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '',
    '#settings-form [data-path="charger_integration.password"] .field-error');
  assert.equal(await error.textContent(),
    'Type the password again: in settings recovery Corvane holds no saved password for this charger');
  assert.equal(await page.textContent('#settings-message'), 'Not saved: see the message under the field.');
  assert.equal(configText(), before);
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.locator('#settings-form [data-path="charger_integration.password"]').scrollIntoViewIfNeeded();
    await shotView(page, `settings-recovery-zaptec-password-${w}-${theme}`);
  }
  assertNoDialogs(page, 'recovery password');
  await page.context().close();
});

// A file the service did not read (larger than a start reads): the cause
// says what became of it, and no link offers a file that would not come.
test('recovery: a settings file larger than 1 MiB is named as the cause and not offered', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: dummy\n# ' + 'x'.repeat(1024 * 1024) + '\n');
  const page = await recoveryPage({ width: 1280, height: 900 });
  const notice = await page.textContent('#config-recovery');
  assert.match(notice, /Failed while\s*reading config\.yaml/);
  assert.match(await page.textContent('#config-recovery dt:text-is("Cause") + dd'),
    /^The settings file is larger than 1 MiB, far more than settings take, so Corvane did not read it, copy it or offer it for download\./);
  assert.equal(await page.textContent('.recovery-no-kept-file'),
    'Corvane does not offer your settings file for download: see the cause below.');
  assert.equal(await page.locator('#recovery-kept-file').count(), 0);
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, `settings-recovery-large-${w}-${theme}`);
  }
  // "Change charger" says the same, without a link.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.click('#config-recovery a:text-is("Change charger")');
  await page.waitForURL(ui.base + '/wizard.html');
  const note = page.locator('#w-recovery');
  await note.waitFor();
  assert.match(await note.textContent(),
    /Corvane does not offer your settings file for download: Settings shows why\.$/);
  assert.equal(await page.locator('#w-kept-file').count(), 0);
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, `settings-recovery-large-wizard-${w}-${theme}`);
  }
  assertNoDialogs(page, 'recovery of a large file');
  await page.context().close();
});

// The file's own settings in the form: one that cannot be used is named and
// shows its default; the owner's save repairs the file instead of replacing
// it, so the go-e, the schedule window and the Auto mode stay.
test('recovery: the form holds the kept file\'s settings and a save keeps them', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: goe_http\n  url: http://127.0.0.1:9\n' +
    `web:\n  host: 127.0.0.1\n  port: 99999\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n` +
    'modbus_server:\n  enabled: false\nevcs:\n  auto_mode_type: battery_powered\npoll_interval_ms: 2500\n' +
    "schedule:\n  items:\n  - active: true\n    days: [0, 1, 2]\n    start_time: '22:00'\n    end_time: '06:00'\n" +
    "  - active: true\n    start_time: [1]\n    end_time: '07:00'\n");
  const page = await recoveryPage({ width: 1280, height: 900 });
  const notice = await page.textContent('#config-recovery');
  assert.match(notice, /The form below holds the settings of your file/);
  assert.equal(await page.textContent('#config-recovery .recovery-defaulted'),
    'This setting of the file could not be used and shows its default: \u201cPort\u201d in Web UI.');
  assert.equal(await page.textContent('#config-recovery .recovery-left-out'),
    'Charging window 2 of the schedule could not be used and is left out.');
  assert.equal(await page.isVisible('#recovery-kept-file'), false);
  assert.equal(await settingInput(page, 'poll_interval_ms').inputValue(), '2500');
  // What the form holds: the file's charger, schedule window and Auto mode.
  const shown = await page.evaluate(() => window.Corvane.configDraft.current.config);
  assert.deepEqual([shown.charger_integration.type, shown.evcs.auto_mode_type, shown.schedule.items.length],
    ['goe_http', 'battery_powered', 1]);
  await page.click('#settings-tab-charger');
  await page.waitForSelector('#settings-tab-charger[aria-selected="true"]');
  assert.equal(await settingInput(page, 'charger_integration.type').inputValue(), 'goe_http');
  assert.equal(await settingInput(page, 'charger_integration.url').inputValue(), 'http://127.0.0.1:9');
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, `settings-recovery-kept-${w}-${theme}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  const bootBefore = (await get(PORT, '/api/health')).headers['x-corvane-boot-id'];
  await page.click('#settings-tab-corvane');
  await typeSetting(page, 'web.port', String(PORT));
  await typeSetting(page, 'poll_interval_ms', '3000');
  await page.click('#settings-save');
  await backOutOfRecovery(page, bootBefore, 'settings-recovery-kept-restarting');
  const text = configText();
  assert.match(text, /^ {2}type: goe_http$/m);
  assert.match(text, /^ {2}url: http:\/\/127\.0\.0\.1:9$/m);
  assert.match(text, /^ {2}auto_mode_type: battery_powered$/m);
  assert.match(text, /start_time: '?22:00'?$/m);
  assert.match(text, /^poll_interval_ms: 3000$/m);
  assertNoDialogs(page, 'recovery save of the kept settings');
  await page.context().close();
});

test('recovery: "Reset to defaults" asks first, then restarts into the defaults', { skip }, async () => {
  await recoveringService('charger_integration:\n  type: dummy\n' +
    `web:\n  host: 127.0.0.1\n  port: ${PORT}\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n` +
    'modbus_server:\n  enabled: false\ntimezone: Mars/Olympus\n');
  const page = await recoveryPage({ width: 390, height: 844 });
  const notice = await page.textContent('#config-recovery');
  assert.match(notice, /Failed while\s*checking the settings/);
  assert.match(notice, /timezone: Must be a valid IANA timezone/);
  assert.doesNotMatch(notice, /Where/, 'a setting that fails its check has no place in the file to show');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(page, 'settings-recovery-phone-' + theme);
  }

  // Cancelling the confirmation changes nothing.
  const before = configText();
  await page.click('#recovery-reset');
  await page.click('#confirm-cancel');
  assert.equal((await health()).driver_state, 'ConfigRecovery');
  assert.equal(configText(), before);

  const bootBefore = (await get(PORT, '/api/health')).headers['x-corvane-boot-id'];
  await page.click('#recovery-reset');
  await page.click('#confirm-ok');
  await backOutOfRecovery(page, bootBefore, 'settings-recovery-reset-restarting');
  assert.match(configText(), /^ {2}type: alfen$/m, 'the defaults are in force');
  assert.doesNotMatch(configText(), /Mars/);
  assertNoDialogs(page, 'recovery reset');
  await page.context().close();
});
