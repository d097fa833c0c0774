// Sign-in returns to the whole address asked for: path, query and fragment,
// whether the server sent the browser to the sign-in page or the page did;
// a `next` that leaves the origin still ends on "/"; a password changed in
// Settings ends on the sign-in page with the reason, without the browser's
// "Leave site?" question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, shot, skipReason } from './support.mjs';
import { assertNoDialogs } from './pages.mjs';

const PASSWORD = 'login-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

async function signIn(page) {
  await page.waitForSelector('#login-form');
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
}

test('sign-in returns to the path, query and fragment', { skip }, async () => {
  const page = await ui.newPage();
  const context = page.context();
  const cases = [
    // Sent by the server: the fragment never reaches it.
    ['/?from=mail#view=logs', 'logs'],
    ['/index.html#view=planner', 'planner'],
    // Sent by the page's own 401 rule, with the fragment in `next`.
    ['/login.html?next=' + encodeURIComponent('/?a=1#view=updates'), 'updates', '/?a=1#view=updates'],
  ];
  for (const [address, view, want = address] of cases) {
    await context.clearCookies();
    await page.goto(ui.base + address);
    await signIn(page);
    await page.waitForURL(ui.base + want);
    await page.waitForSelector(`#view-${view}:not([hidden])`);
  }

  // Off the origin: "/" whatever fragment comes along.
  await context.clearCookies();
  await page.goto(ui.base + '/login.html?next=' + encodeURIComponent('//evil.example/x') + '#view=logs');
  await signIn(page);
  await page.waitForURL((u) => u.origin === ui.base && u.pathname === '/');
  assert.equal(new URL(page.url()).origin, ui.base);
  await context.close();
});

// The sign-in page asks on every load whether this browser is signed in
// already: not signed in, the answer is no error in the browser's console;
// signed in meanwhile in another tab, the page goes on by itself.
test('the sign-in page asks whether it is signed in without an error', { skip }, async () => {
  const page = await ui.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  const asked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
  await page.goto(ui.base + '/login.html?next=' + encodeURIComponent('/#view=logs'));
  await asked;
  await page.waitForSelector('#login-form');
  await page.reload();
  await page.waitForSelector('#login-form');
  const other = await page.context().newPage();
  await other.goto(ui.base + '/login.html');
  await signIn(other);
  await other.waitForURL(ui.base + '/');
  // The first tab heard of the sign-in and went on.
  await page.waitForURL(ui.base + '/#view=logs');
  assert.deepEqual(problems, []);
  await page.context().close();
});

// Last in this file: the password changes.
test('a password changed in Settings leads straight to sign-in, which says why', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config');
  await page.waitForSelector('#settings-form [data-path="web.password"]');
  const NEW = 'changed-login-pw';
  await page.fill('#settings-form [data-path="web.password"] input', NEW);
  await page.fill('#settings-form [data-path="web.password_confirm"] input', NEW);
  await page.click('#settings-save');
  await page.waitForURL((u) => u.pathname === '/login.html');
  assert.equal(await page.textContent('#login-reason'), 'The password was changed. Sign in with the new password.');
  assert.equal(await page.isVisible('#login-reason'), true);
  await shot(page, 'login-password-changed');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(page, 'login-password-changed-phone-dark');
  await page.fill('#username', 'admin');
  await page.fill('#password', NEW);
  await page.click('#login-submit');
  await page.waitForURL(ui.base + '/#view=config');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assertNoDialogs(page, 'password change');
  await page.context().close();
});
