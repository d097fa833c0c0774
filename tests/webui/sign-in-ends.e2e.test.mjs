// A sign-in that ends while tabs are open: a sign-out in another tab, the
// 101st sign-in ending this one, a password change in another browser.
// Every open tab goes to the sign-in page on its own and says why; unsaved
// work (settings, the entries of "Change charger", an open schedule window)
// survives the way there and back and then saves; one sign-in serves every
// tab sent there; a sign-out with unsaved settings asks first; and a tab
// that holds the shared live streams reloading is no reason for the others
// to say "Offline" or to reconnect the live log. (A session's expiry ends
// the streams the same way; its lifetime is no setting, so the black-box
// test of the streams covers it.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { browserSuite, shot, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, watchDialogs, settingInput as input, typeSetting as typeInto } from './pages.mjs';

const PASSWORD = 'sign-in-ends-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const SIGNED_OUT = 'You signed out in another tab. Sign in again to go on.';
const ENDED = 'Your sign-in ended. Sign in again to go on.';
const PASSWORD_CHANGED = 'The password was changed. Sign in with the new password.';
const DRAFT_KEPT = 'Your unsaved settings are kept: they are there to save once you have signed in.';

// A tab of `context` at `where`, once what it shows is live.
async function liveTab(context, where) {
  const page = await context.newPage();
  watchDialogs(page);
  await page.goto(ui.base + where);
  if (where.includes('view=logs')) await page.locator('#logs-status', { hasText: 'Live' }).waitFor();
  else if (where.includes('view=config')) await page.waitForSelector('#settings-form fieldset.settings-section');
  else await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  return page;
}

// The sign-in page, reached by the tab on its own, and what it says.
async function signInPageOf(page) {
  await page.waitForURL((u) => u.pathname === '/login.html', { timeout: 60000 });
  await page.waitForSelector('#login-form');
  return (await page.isVisible('#login-reason')) ? page.textContent('#login-reason') : '';
}

async function signIn(page, password = PASSWORD) {
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await page.click('#login-submit');
}

// Looks at a page as the owner finds it: both sizes, both themes, with
// `fits` inside the screen (the sign-in page's by default); `take` shoots
// the whole page or only what is in view.
async function shots(page, name, fits = ['#login-reason', '#login-form'], take = shot) {
  for (const [size, suffix] of [[{ width: 1280, height: 900 }, ''], [PHONE, '-phone']]) {
    await page.setViewportSize(size);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await take(page, `${name}${suffix}-${theme}`);
    }
    await assertFitsWidth(page, name, fits);
  }
}

// Resolves at the next status snapshot a tab receives.
function nextSnapshot(page) {
  return page.evaluate(() => new Promise((resolve) => window.Corvane.app.live.on('snapshot', () => resolve())));
}

// A sign-in of "another browser", from its own loopback address (sign-ins
// are limited per address).
function apiSignIn(source, password = PASSWORD) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ username: 'admin', password });
    const req = https.request({ host: '127.0.0.1', port: ui.port, path: '/api/login', method: 'POST', localAddress: source,
      rejectUnauthorized: false, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
    (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('a sign-out in another tab sends every tab to sign-in, which says why', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  const context = first.context();
  // The tab that signs out (it holds the status stream, opened first), one
  // that only hears the status from it, and one on Logs (it holds the live
  // log).
  const dashboard = await liveTab(context, '/');
  const logs = await liveTab(context, '/#view=logs');
  await first.click('#sign-out');
  assert.equal(await signInPageOf(first), '', 'the tab that signed out says nothing');
  assert.equal(await signInPageOf(dashboard), SIGNED_OUT);
  assert.equal(await signInPageOf(logs), SIGNED_OUT);
  assert.equal(new URL(logs.url()).searchParams.get('next'), '/#view=logs');
  await shots(logs, 'sign-in-ends-signed-out');
  // Signing in again returns the tab to where it was.
  await signIn(logs);
  await logs.waitForURL(ui.base + '/#view=logs');
  await logs.locator('#logs-status', { hasText: 'Live' }).waitFor();
  for (const page of [first, dashboard, logs]) assertNoDialogs(page, 'sign-out');
  await context.close();
});

test('the 101st sign-in elsewhere ends this one, and the tab says so', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  // Another browser signs in a hundred times: this tab's session is the
  // oldest of them, and makes room.
  for (let i = 0; i < 100; i++) assert.equal(await apiSignIn(`127.0.0.${10 + (i % 50)}`), 200, `sign-in ${i}`);
  assert.equal(await signInPageOf(page), ENDED);
  await shots(page, 'sign-in-ends-replaced');
  assertNoDialogs(page, '101st sign-in');
  await page.context().close();
});

test('unsaved settings survive a sign-in that ended, and then save', { skip }, async () => {
  const settings = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=corvane');
  await settings.waitForSelector('#settings-form fieldset.settings-section');
  const context = settings.context();
  await typeInto(settings, 'poll_interval_ms', '1700');
  await typeInto(settings, 'web.password', 'typed-not-kept-1');
  await typeInto(settings, 'web.password_confirm', 'typed-not-kept-1');
  assert.equal(await settings.isVisible('#settings-dirty'), true);

  // Signed out in another tab: the settings tab leaves on its own, without
  // the browser's question about leaving, and the draft goes along.
  const other = await liveTab(context, '/');
  await other.click('#sign-out');
  assert.equal(await signInPageOf(settings), SIGNED_OUT + ' ' + DRAFT_KEPT);
  const kept = await settings.evaluate(() => sessionStorage.getItem('corvane.settings-draft'));
  assert.ok(kept.includes('1700'), kept);
  assert.ok(!kept.includes('typed-not-kept-1'), 'no password is kept: ' + kept);
  await shots(settings, 'sign-in-ends-draft-kept');

  await signIn(settings);
  await settings.waitForURL(ui.base + '/#view=config&config-tab=corvane');
  await settings.waitForSelector('#settings-form fieldset.settings-section');
  assert.equal(await input(settings, 'poll_interval_ms').inputValue(), '1700');
  assert.equal(await input(settings, 'web.password').inputValue(), '');
  assert.equal(await settings.isVisible('#settings-dirty'), true);
  assert.equal(await settings.textContent('#settings-message'),
    'Your unsaved changes are back after signing in again: save them, or discard them. ' +
    'Passwords and tokens you had typed were not kept: type them again.');
  await shots(settings, 'sign-in-ends-draft-back', ['#settings-message', '#settings-save'], shotView);

  await settings.click('#settings-save');
  await settings.locator('#settings-message', { hasText: 'Settings saved.' }).waitFor();
  assert.match(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'), /^poll_interval_ms: 1700$/m);
  assert.equal(await settings.evaluate(() => sessionStorage.getItem('corvane.settings-draft')), null);
  for (const page of [settings, other]) assertNoDialogs(page, 'draft');
  await context.close();
});

// The owner signs out with unsaved settings: the page asks first, in its
// own words, and sends nothing until the answer. "Stay" keeps the owner
// signed in on the draft; "Sign out" keeps the draft (never a password)
// for after the next sign-in, and the browser asks nothing.
test('a sign-out with unsaved settings asks first and sends nothing on Stay', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=corvane');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  const logouts = [];
  page.on('request', (r) => r.url().endsWith('/api/logout') && logouts.push(r.method()));
  await typeInto(page, 'poll_interval_ms', '1900');
  await typeInto(page, 'web.password', 'typed-not-kept-2');
  await typeInto(page, 'web.password_confirm', 'typed-not-kept-2');

  await page.click('#sign-out');
  await page.locator('#confirm-question', { hasText: 'Sign out with unsaved settings? They are kept in this tab and are back in ' +
    'Settings when you sign in again. Passwords and tokens you typed are not kept.' }).waitFor();
  await shots(page, 'sign-in-ends-sign-out-question', ['#confirm-question', '#confirm-ok'], shotView);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.click('#confirm-cancel');
  // Still signed in, on the draft.
  assert.equal(await page.evaluate(async () => (await fetch('/api/status')).status), 200);
  assert.deepEqual(logouts, [], 'Stay sent no sign-out');
  assert.equal(await page.isVisible('#settings-dirty'), true);
  assert.equal(new URL(page.url()).pathname, '/');

  await page.click('#sign-out');
  await page.click('#confirm-ok');
  assert.equal(await signInPageOf(page), DRAFT_KEPT);
  assert.deepEqual(logouts, ['POST']);
  await signIn(page);
  await page.waitForURL(ui.base + '/#view=config&config-tab=corvane');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assert.equal(await input(page, 'poll_interval_ms').inputValue(), '1900');
  assert.equal(await input(page, 'web.password').inputValue(), '');
  await page.locator('#settings-message', { hasText: 'Passwords and tokens you had typed were not kept: type them again.' })
    .waitFor();
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.locator('#settings-dirty').waitFor({ state: 'hidden' });
  assertNoDialogs(page, 'sign-out with a draft');
  await page.context().close();
});

// Sent to sign-in together, the tabs of a browser sign in once: the one
// signed in tells the others, which go on to where they were, and a sign-in
// page opened later goes on at once. Unsaved settings made in one tab wait
// for it where it lands, and say so there.
test('one sign-in serves every tab, and unsaved settings say where they wait', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=corvane');
  const context = first.context();
  const signIns = [];
  context.on('request', (r) => r.url().endsWith('/api/login') && signIns.push(r.method()));
  await first.waitForSelector('#settings-form fieldset.settings-section');
  await typeInto(first, 'poll_interval_ms', '1800');
  // The owner goes on to Charging with the draft unsaved.
  await first.click('#nav a[data-nav="dashboard"]');
  await first.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  const logs = await liveTab(context, '/#view=logs');
  const other = await liveTab(context, '/');
  await other.click('#sign-out');
  assert.equal(await signInPageOf(first), SIGNED_OUT + ' ' + DRAFT_KEPT);
  assert.equal(await signInPageOf(logs), SIGNED_OUT);
  assert.equal(await signInPageOf(other), '');

  await signIn(logs);
  await logs.waitForURL(ui.base + '/#view=logs');
  for (const [page, where] of [[first, '/#view=dashboard'], [other, '/']]) await page.waitForURL(ui.base + where);
  assert.deepEqual(signIns, ['POST'], 'one sign-in');
  const note = first.locator('#draft-waiting');
  await note.waitFor();
  assert.equal(await note.textContent(), 'Unsaved settings wait in Settings. Open Settings');
  assert.equal(await other.isVisible('#draft-waiting'), false, 'the draft is the first tab\'s');
  await shots(first, 'sign-in-ends-draft-waits', ['#draft-waiting'], shotView);
  await first.setViewportSize({ width: 1280, height: 900 });
  await note.locator('a').click();
  await first.waitForSelector('#settings-form fieldset.settings-section');
  assert.equal(await input(first, 'poll_interval_ms').inputValue(), '1800');
  assert.equal(await first.isVisible('#draft-waiting'), false);

  // A sign-in page opened while signed in goes on at once.
  const later = await context.newPage();
  watchDialogs(later);
  await later.goto(ui.base + '/login.html?next=' + encodeURIComponent('/#view=logs'));
  await later.waitForURL(ui.base + '/#view=logs');
  assert.deepEqual(signIns, ['POST'], 'still one sign-in');
  await first.click('#settings-discard');
  await first.click('#confirm-ok');
  for (const page of [first, logs, other, later]) assertNoDialogs(page, 'one sign-in');
  await context.close();
});

// "Change charger" and the Schedule editor keep what was typed over an
// ended sign-in, and give it back where the owner was.
test('Change charger keeps the typed charger and its step over an ended sign-in and a refused Finish', { skip }, async () => {
  const configFile = path.join(ui.svc.dataDir, 'config.yaml');
  const before = fs.readFileSync(configFile, 'utf8');
  const wizard = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/wizard.html');
  const context = wizard.context();
  await wizard.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await wizard.selectOption('#w-type', 'keba_modbus');
  await wizard.fill('#w-host', '192.168.1.40');
  await wizard.click('#w-next');
  await wizard.waitForSelector('section[data-step="3"]:not([hidden])');
  await wizard.selectOption('#w-auto-type', 'battery_powered');
  await wizard.check('#w-gx-enabled');
  await wizard.fill('#w-gx-host', '192.168.1.30');

  const other = await liveTab(context, '/');
  await other.click('#sign-out');
  assert.equal(await signInPageOf(wizard),
    SIGNED_OUT + ' Your charger and GX entries are kept: they are there to finish once you have signed in.');
  const kept = await wizard.evaluate(() => sessionStorage.getItem('corvane.kept-wizard'));
  assert.ok(kept.includes('192.168.1.40') && !kept.includes('password'), kept);
  await signIn(wizard);
  await wizard.waitForURL(ui.base + '/wizard.html');
  const back = async (step) => {
    await wizard.waitForSelector(`section[data-step="${step}"]:not([hidden])`);
    assert.equal(await wizard.inputValue('#w-type'), 'keba_modbus');
    assert.equal(await wizard.inputValue('#w-host'), '192.168.1.40');
    assert.equal(await wizard.inputValue('#w-gx-host'), '192.168.1.30');
    assert.equal(await wizard.isChecked('#w-gx-enabled'), true);
    assert.equal(await wizard.textContent('#w-status'),
      'Your charger and GX entries are back after signing in again: review them and finish.');
  };
  await back(3);
  await shots(wizard, 'sign-in-ends-wizard-back', ['#w-status', '#w-next']);
  await wizard.setViewportSize({ width: 1280, height: 900 });

  // The browser's cookie goes (its sign-in ran out): Finish is refused,
  // nothing is saved, and the review comes back after signing in.
  await wizard.click('#w-next');
  await wizard.waitForSelector('section[data-step="4"]:not([hidden])');
  await context.clearCookies();
  await wizard.click('#w-finish');
  assert.equal(await signInPageOf(wizard), 'Your charger and GX entries are kept: they are there to finish once you have signed in.');
  assert.equal(fs.readFileSync(configFile, 'utf8'), before);
  await signIn(wizard);
  await wizard.waitForURL(ui.base + '/wizard.html');
  await back(4);
  assert.equal(await wizard.isEnabled('#w-finish'), true);
  await wizard.click('#w-cancel');
  await wizard.click('#confirm-ok');
  await wizard.waitForURL((u) => u.pathname === '/');
  assert.equal(fs.readFileSync(configFile, 'utf8'), before);
  for (const page of [wizard, other]) assertNoDialogs(page, 'Change charger');
  await context.close();
});

test('the Schedule editor keeps an unsaved window over an ended sign-in, then saves it', { skip }, async () => {
  const planner = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=planner');
  const context = planner.context();
  await planner.waitForSelector('#planner-week');
  await planner.click('#planner-add');
  await planner.fill('#pe-start', '01:00');
  await planner.fill('#pe-end', '05:00');
  await planner.fill('#pe-current', '10');

  const other = await liveTab(context, '/');
  await other.click('#sign-out');
  assert.equal(await signInPageOf(planner),
    SIGNED_OUT + ' Your unsaved charging window is kept: it is there to save once you have signed in.');
  await signIn(planner);
  await planner.waitForURL(ui.base + '/#view=planner');
  await planner.locator('#planner-editor-note', { hasText: 'Your unsaved window is back after signing in again: save it, or close it.' })
    .waitFor();
  assert.equal(await planner.inputValue('#pe-start'), '01:00');
  assert.equal(await planner.inputValue('#pe-end'), '05:00');
  assert.equal(await planner.inputValue('#pe-current'), '10');
  await shots(planner, 'sign-in-ends-schedule-back', ['#planner-editor-note', '#pe-save'], shotView);
  await planner.setViewportSize({ width: 1280, height: 900 });
  await planner.click('#pe-save');
  await planner.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  const items = await planner.evaluate(async () => (await (await fetch('/api/config')).json()).schedule.items);
  assert.deepEqual(items.map((w) => [w.start_time, w.end_time, w.max_current]), [['01:00', '05:00', 10]]);
  for (const page of [planner, other]) assertNoDialogs(page, 'Schedule');
  await context.close();
});

test('the tab that holds the live streams reloads: the others stay online and live', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  const context = first.context();
  // What each tab shows: its badge and the live log's state, as they change.
  const seen = new Map();
  await context.exposeBinding('corvaneSeen', ({ page }, kind, text) => {
    if (!seen.has(page)) seen.set(page, []);
    seen.get(page).push(kind + ': ' + text);
  });
  await context.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      for (const id of ['connection-badge', 'logs-status']) {
        const el = document.getElementById(id);
        if (!el) continue;
        const note = () => window.corvaneSeen(id, el.textContent);
        new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true });
      }
    });
  });
  await first.close();
  // The first tab on each view holds its stream; the second hears it.
  const holders = [await liveTab(context, '/'), await liveTab(context, '/#view=logs')];
  const others = [await liveTab(context, '/'), await liveTab(context, '/#view=logs')];
  for (const page of others) await page.waitForFunction(() => document.getElementById('connection-badge').textContent === 'Online');

  for (const holder of holders) {
    for (const page of others) seen.set(page, []);
    await holder.reload();
    if (holder === holders[0]) await holder.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
    else await holder.locator('#logs-status', { hasText: 'Live' }).waitFor();
    // The status goes on reaching the other tabs through whichever holds
    // the stream now.
    for (const page of others) await nextSnapshot(page);
    for (const page of others) {
      const what = seen.get(page) || [];
      assert.ok(!what.some((t) => t === 'connection-badge: Offline'), `after ${holder === holders[0] ? 'the status' : 'the log'} holder reloaded: ${what.join(' / ')}`);
      assert.ok(!what.some((t) => t.startsWith('logs-status: Reconnecting')), what.join(' / '));
    }
  }
  await shots(others[1], 'sign-in-ends-handover-logs');
  for (const page of [...holders, ...others]) assertNoDialogs(page, 'reload');
  await context.close();
});

// Last in this file: the password changes.
test('a password changed in another browser sends this one to sign-in', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  const logs = await liveTab(page.context(), '/#view=logs');

  // Another browser: a context of its own, signed in through the form.
  const elsewhere = await ui.newPage({ viewport: { width: 1280, height: 900 } });
  watchDialogs(elsewhere);
  await elsewhere.goto(ui.base + '/#view=config&config-tab=corvane');
  await elsewhere.waitForSelector('#login-form');
  await signIn(elsewhere);
  await elsewhere.waitForSelector('#settings-form [data-path="web.password"]');
  const NEW = 'sign-in-ends-new-pw';
  await typeInto(elsewhere, 'web.password', NEW);
  await typeInto(elsewhere, 'web.password_confirm', NEW);
  await elsewhere.click('#settings-save');

  assert.equal(await signInPageOf(page), PASSWORD_CHANGED);
  assert.equal(await signInPageOf(logs), PASSWORD_CHANGED);
  assert.equal(await signInPageOf(elsewhere), PASSWORD_CHANGED);
  await shots(page, 'sign-in-ends-password-changed');
  await signIn(page, NEW);
  await page.waitForURL(ui.base + '/');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  for (const p of [page, logs, elsewhere]) assertNoDialogs(p, 'password change');
  await elsewhere.context().close();
  await page.context().close();
});
