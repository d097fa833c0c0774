// A sign-in that ends while tabs are open: a sign-out in another tab, the
// 101st sign-in ending this one, a password change in another browser.
// Every open tab goes to the sign-in page on its own and says why; unsaved
// settings survive the way there and back and then save; and a tab that
// holds the shared live streams reloading is no reason for the others to
// say "Offline" or to reconnect the live log. (A session's expiry ends the
// streams the same way; its lifetime is no setting, so the black-box test
// of the streams covers it.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { browserSuite, shot, shotView, skipReason, waitFor } from './support.mjs';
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

// The owner signs out with unsaved settings and answers "Stay" to the
// browser's question: signed out all the same, the tab still reaches the
// sign-in page on its own, and typed passwords, which are never kept, are
// named after signing in again.
test('a sign-out the owner stayed on still reaches sign-in, and kept passwords are named lost', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  const context = first.context();
  await first.close();
  const page = await context.newPage();
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.type());
    d.dismiss().catch(() => {});
  });
  await page.goto(ui.base + '/#view=config&config-tab=corvane');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await typeInto(page, 'web.password', 'typed-not-kept-2');
  await typeInto(page, 'web.password_confirm', 'typed-not-kept-2');
  await page.click('#sign-out');
  // The leave the owner turned down ends the wait for it: wait again.
  await waitFor(() => asked.length > 0, 'the question about leaving');
  for (;;) {
    try {
      await page.waitForURL((u) => u.pathname === '/login.html', { timeout: 60000 });
      break;
    } catch (e) {
      if (!/cancelled by beforeunload/.test(e.message)) throw e;
    }
  }
  assert.equal(await signInPageOf(page), '', 'no reason and no settings kept to speak of');
  assert.deepEqual(asked, ['beforeunload'], 'asked once, when the owner signed out');
  await shots(page, 'sign-in-ends-stayed');
  await signIn(page);
  await page.waitForURL(ui.base + '/#view=config&config-tab=corvane');
  await page.locator('#settings-message', { hasText: 'Passwords and tokens you had typed were not kept: type them again.' })
    .waitFor();
  assert.equal(await page.isVisible('#settings-dirty'), false);
  await shots(page, 'sign-in-ends-passwords-lost', ['#settings-message', '#settings-save'], shotView);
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
