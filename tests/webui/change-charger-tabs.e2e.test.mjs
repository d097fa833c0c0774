// "Change charger" beside the owner's other tabs and work: a wizard tab whose
// live stream is refused for good (the sign-in ended while it was down)
// neither stays behind nor keeps the other tabs from their stream; a wizard
// that read the settings before they were changed elsewhere is refused
// instead of putting them back, keeps its entries, names what changed and
// finishes over the new settings; typed entries are asked about before the
// page goes; and in settings recovery from a file that could not be read,
// the wizard says that it starts from the built-in settings and offers the
// kept file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, freePort, get, put, shot, skipReason, withService } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, signedInPage, watchDialogs } from './pages.mjs';

const PASSWORD = 'change-charger-tabs-pw';
const DESKTOP = { width: 1280, height: 900 };
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });
const basic = () => ({ authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') });

const configText = (svc) => fs.readFileSync(path.join(svc.dataDir, 'config.yaml'), 'utf8');

// The wizard opened at `base`, loaded for a change of charger.
async function wizardTab(page, base) {
  await page.goto(base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
}

// The page in both sizes and both themes, with `fits` inside the screen.
async function shots(page, name, fits) {
  for (const [size, suffix] of [[DESKTOP, ''], [PHONE, '-phone']]) {
    await page.setViewportSize(size);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await shot(page, `${name}${suffix}-${theme}`);
    }
    await assertFitsWidth(page, name, fits);
  }
  await page.setViewportSize(DESKTOP);
}

const review = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#w-summary dt')]
  .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));

const putConfig = (port, body) => put(port, '/api/config', body, basic());

async function signInPageOf(page) {
  await page.waitForURL((u) => u.pathname === '/login.html', { timeout: 60000 });
  await page.waitForSelector('#login-form');
  return (await page.isVisible('#login-reason')) ? page.textContent('#login-reason') : '';
}

test('a wizard tab whose stream ends with the sign-in goes to sign-in and leaves the stream to the others', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: DESKTOP });
  const context = first.context();
  await first.close();
  // The wizard first: it holds the browser's status stream.
  const wizard = await context.newPage();
  watchDialogs(wizard);
  await wizardTab(wizard, ui.base);
  await wizard.waitForFunction(async () =>
    (await navigator.locks.query()).held.some((l) => l.name === 'corvane-stream /api/events'));
  await wizard.selectOption('#w-type', 'warp_http');
  await wizard.fill('#w-url', 'http://127.0.0.1:9');
  await wizard.fill('#w-cloud-user', 'warp');
  await wizard.fill('#w-cloud-password', 'typed-not-kept-4');
  const charging = await context.newPage();
  watchDialogs(charging);
  await charging.goto(ui.base + '/');
  await charging.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');

  // The browser's sign-in runs out (its cookie goes) while the stream is
  // open; then the stream goes down: another browser saves a go-e in place
  // of the demo charger, and the service restarts for it. The stream that
  // comes back is refused for good.
  await context.clearCookies();
  const now = JSON.parse((await get(ui.port, '/api/config', basic())).body);
  const changed = await putConfig(ui.port, { ...now, charger_integration: { type: 'goe_http', url: 'http://127.0.0.1:9' } });
  assert.equal(changed.status, 200, changed.body);
  assert.match(await signInPageOf(wizard), /Your charger and GX entries are kept: they are there to finish once you have signed in\.$/);
  await signInPageOf(charging);
  await charging.fill('#username', 'admin');
  await charging.fill('#password', PASSWORD);
  await charging.click('#login-submit');
  // One sign-in brings both back; the Charging tab gets the live status.
  await charging.waitForURL(ui.base + '/');
  await wizard.waitForURL(ui.base + '/wizard.html');
  await charging.waitForFunction(() => window.Corvane.app.live.st.everReceived === true);
  assert.notEqual(await charging.textContent('#state-title'), 'Loading charger status');
  await wizard.waitForSelector('section[data-step="2"]:not([hidden])');
  assert.equal(await wizard.inputValue('#w-type'), 'warp_http');
  assert.equal(await wizard.inputValue('#w-url'), 'http://127.0.0.1:9');
  assert.equal(await wizard.inputValue('#w-cloud-password'), '');
  // The password by the name of its field, a WARP's own.
  assert.equal(await wizard.textContent('#w-status'), 'Your charger and GX entries are back after signing in again: ' +
    'review them and finish. The charger password you had typed was not kept: type it again.');
  await shots(wizard, 'change-charger-tabs-password-not-kept', ['#w-status', '#w-next']);

  // The entries are asked about on the way out.
  await wizard.click('#w-cancel');
  await wizard.locator('#confirm-question', { hasText: 'Leave without saving? The charger and GX entries you made here are ' +
    'not kept.' }).waitFor();
  await wizard.click('#confirm-ok');
  await wizard.waitForURL((u) => u.pathname === '/');
  for (const page of [wizard, charging]) assertNoDialogs(page, 'ended stream');
  await context.close();
});

test('typed entries are asked about on Back, on closing the tab and on Cancel', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: DESKTOP }, '/#view=config&config-tab=charger');
  const context = first.context();
  await first.close();
  // A tab that answers the browser's question itself.
  const page = await context.newPage();
  const asked = [];
  let answer = 'dismiss';
  page.on('dialog', (d) => {
    asked.push(d.type());
    (answer === 'dismiss' ? d.dismiss() : d.accept()).catch(() => {});
  });
  await page.goto(ui.base + '/#view=config&config-tab=charger');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await page.click('.settings-wizard-link a');
  await page.waitForURL(ui.base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  // Nothing typed yet: Back leaves without a question.
  await page.goBack();
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assert.deepEqual(asked, []);
  await page.click('.settings-wizard-link a');
  await page.waitForFunction(() => document.getElementById('wizard-title')?.textContent === 'Change charger');
  await page.selectOption('#w-type', 'keba_modbus');
  await page.click('#w-host');
  await page.keyboard.type('127.0.0.1');

  // Back: the browser asks; staying keeps the entries.
  page.goBack().catch(() => {});
  await waitForAsked(asked, 1);
  assert.deepEqual(asked, ['beforeunload']);
  assert.equal(new URL(page.url()).pathname, '/wizard.html');
  assert.equal(await page.inputValue('#w-host'), '127.0.0.1');
  // Closing the tab: asked too.
  await page.close({ runBeforeUnload: true });
  await waitForAsked(asked, 2);
  assert.equal(page.isClosed(), false);
  assert.equal(await page.inputValue('#w-host'), '127.0.0.1');

  // Cancel asks in the page's own question, and the browser then asks nothing.
  await page.click('#w-cancel');
  await page.locator('#confirm-question', { hasText: 'Leave without saving?' }).waitFor();
  await shots(page, 'change-charger-tabs-leave-question', ['#confirm-question', '#confirm-ok']);
  await page.click('#confirm-cancel');
  assert.equal(new URL(page.url()).pathname, '/wizard.html');
  await page.click('#w-cancel');
  await page.click('#confirm-ok');
  await page.waitForURL(ui.base + '/#view=config&config-tab=charger');
  assert.deepEqual(asked, ['beforeunload', 'beforeunload']);
  await context.close();
});

async function waitForAsked(asked, n) {
  for (let i = 0; i < 600 && asked.length < n; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(asked.length, n, 'the browser asked ' + asked.length + ' times');
}

test('a stale wizard is refused instead of putting settings back, and finishes over the new ones', { skip }, async () => {
  await withService({ password: PASSWORD, config: 'evcs:\n  auto_mode_type: battery_powered\n' }, async ({ svc, port, base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP }, '/wizard.html');
    await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
    // The owner's entry: a single-phase installation.
    await page.check('#w-single-phase');
    await page.click('#w-next');
    await page.waitForSelector('section[data-step="3"]:not([hidden])');
    assert.equal(await page.inputValue('#w-auto-type'), 'battery_powered');
    await page.click('#w-next');
    await page.waitForSelector('section[data-step="4"]:not([hidden])');

    // Elsewhere, Auto mode becomes Feed-in.
    const now = JSON.parse((await get(port, '/api/config', basic())).body);
    const changed = await putConfig(port, { ...now, evcs: { ...now.evcs, auto_mode_type: 'feed_in' } });
    assert.equal(changed.status, 200, changed.body);
    const elsewhere = configText(svc);
    assert.match(elsewhere, /^ {2}auto_mode_type: feed_in$/m);

    await page.click('#w-finish');
    const note = page.locator('#w-conflict p');
    await note.waitFor();
    assert.match(await note.textContent(), /^The settings were changed elsewhere since this page loaded them: (.+)\. Nothing was saved, and your entries are kept\.$/);
    assert.match(await note.textContent(), /Auto mode/);
    assert.equal(configText(svc), elsewhere, 'nothing saved');
    assert.equal(await page.isVisible('section[data-step="4"]'), true);
    assert.equal(await page.isChecked('#w-single-phase'), true);
    assert.equal((await review(page))['Auto mode'], 'Battery-powered');
    await shots(page, 'change-charger-tabs-changed-elsewhere', ['#w-conflict', '#w-conflict-action', '#w-finish']);

    // The new settings with the owner's entry on top: finished, both saved.
    await page.click('#w-conflict-action');
    await page.locator('#w-conflict p', { hasText: 'The form now holds the settings as they are, with your entries on top' }).waitFor();
    const rows = await review(page);
    assert.equal(rows['Auto mode'], 'Feed-in');
    assert.equal(rows['Single-phase only'], 'Yes');
    await shots(page, 'change-charger-tabs-rebased', ['#w-conflict', '#w-finish']);
    await page.click('#w-finish');
    await page.waitForSelector('#w-done:not([hidden])');
    await page.waitForURL(base + '/', { timeout: 180000 });
    const saved = configText(svc);
    assert.match(saved, /^ {2}auto_mode_type: feed_in$/m);
    assert.match(saved, /^ {2}single_phase_only: true$/m);
    assertNoDialogs(page, 'stale wizard');
    await page.context().close();
  });
});

test('in recovery from an unreadable file the wizard says it starts from the defaults and offers the kept file', { skip }, async () => {
  const svc = new Service();
  const port = await freePort();
  const base = `https://127.0.0.1:${port}`;
  try {
    svc.configure(port, PASSWORD);
    await svc.start(port);
    await svc.stop();
    // A section without a secret: the kept file offers it as written.
    const broken = 'charger_integration:\n  type: dummy\nevcs: [this is : not valid\n  port: }}}\n';
    fs.writeFileSync(path.join(svc.dataDir, 'config.yaml'), broken);
    await svc.start(port);
    assert.equal(JSON.parse((await get(port, '/api/health')).body).driver_state, 'ConfigRecovery');
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP }, '/#view=config');
    await page.waitForSelector('#config-recovery:not([hidden]) h2');
    await page.click('#config-recovery a:text-is("Change charger")');
    await page.waitForURL(base + '/wizard.html');
    await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
    const note = page.locator('#w-recovery');
    await note.waitFor();
    assert.match(await note.textContent(), /^Corvane could not read its settings file, so this form starts from the built-in defaults, not your settings/);
    assert.match(await note.textContent(), /the time zone, the poll interval and the rest/);
    const [kept] = await Promise.all([page.waitForEvent('download'), page.click('#w-kept-file')]);
    assert.equal(fs.readFileSync(await kept.path(), 'utf8'), broken);
    await shots(page, 'change-charger-tabs-recovery', ['#w-recovery', '#w-next']);
    assertNoDialogs(page, 'recovery wizard');
    await page.context().close();
  } finally {
    await svc.stop();
    fs.rmSync(svc.dataDir, { recursive: true, force: true });
  }
});
