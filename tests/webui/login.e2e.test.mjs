// Sign-in returns to the whole address asked for: path, query and fragment,
// whether the server sent the browser to the sign-in page or the page did;
// a `next` that leaves the origin still ends on "/"; a password changed in
// Settings ends on the sign-in page with the reason, without the browser's
// "Leave site?" question.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Service, browser, freePort, shot, skipReason } from './support.mjs';
import { assertNoDialogs, signedInPage } from './pages.mjs';

const PASSWORD = 'login-test-pw';
const skip = skipReason() || false;
let svc;
let chromium;
let base;

before(async () => {
  if (skip) return;
  const port = await freePort();
  base = `https://127.0.0.1:${port}`;
  svc = new Service();
  svc.configure(port, PASSWORD);
  await svc.start(port);
  chromium = await browser();
});

after(async () => {
  if (chromium) await chromium.close();
  if (svc) await svc.stop();
});

async function signIn(page) {
  await page.waitForSelector('#login-form');
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
}

test('sign-in returns to the path, query and fragment', { skip }, async () => {
  const context = await chromium.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const cases = [
    // Sent by the server: the fragment never reaches it.
    ['/?from=mail#view=logs', 'logs'],
    ['/index.html#view=planner', 'planner'],
    // Sent by the page's own 401 rule, with the fragment in `next`.
    ['/login.html?next=' + encodeURIComponent('/?a=1#view=updates'), 'updates', '/?a=1#view=updates'],
  ];
  for (const [address, view, want = address] of cases) {
    await context.clearCookies();
    await page.goto(base + address);
    await signIn(page);
    await page.waitForURL(base + want);
    await page.waitForSelector(`#view-${view}:not([hidden])`);
  }

  // Off the origin: "/" whatever fragment comes along.
  await context.clearCookies();
  await page.goto(base + '/login.html?next=' + encodeURIComponent('//evil.example/x') + '#view=logs');
  await signIn(page);
  await page.waitForURL((u) => u.origin === base && u.pathname === '/');
  assert.equal(new URL(page.url()).origin, base);
  await context.close();
});

// Last in this file: the password changes.
test('a password changed in Settings leads straight to sign-in, which says why', { skip }, async () => {
  const page = await signedInPage(chromium, base, PASSWORD, { viewport: { width: 1280, height: 900 } }, '/#view=config');
  await page.waitForSelector('#settings-form [data-path="web.password"]');
  const NEW = 'changed-login-pw';
  await page.fill('#settings-form [data-path="web.password"] input', NEW);
  await page.fill('#settings-form [data-path="web.password_confirm"] input', NEW);
  await page.click('#settings-save');
  await page.waitForURL((u) => u.pathname === '/login.html');
  assert.equal(await page.textContent('#login-reason'), 'Password changed. Sign in with the new password.');
  assert.equal(await page.isVisible('#login-reason'), true);
  await shot(page, 'login-password-changed');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(page, 'login-password-changed-phone-dark');
  await page.fill('#username', 'admin');
  await page.fill('#password', NEW);
  await page.click('#login-submit');
  await page.waitForURL(base + '/#view=config');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assertNoDialogs(page, 'password change');
  await page.context().close();
});
