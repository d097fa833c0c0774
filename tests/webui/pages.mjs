// Page helpers of the browser journeys: a signed-in page, and the phone
// check that nothing makes the page scroll sideways.
import assert from 'node:assert/strict';

export const PHONE = { width: 390, height: 844 };

// Every dialog of the browser itself ("Leave site?", alert, confirm) that a
// page opened: the pages ask in their own dialog element, so a test expects
// none of these. Each is accepted and kept for the test to name.
const browserDialogs = new WeakMap();
export function watchDialogs(page) {
  if (browserDialogs.has(page)) return browserDialogs.get(page);
  const seen = [];
  browserDialogs.set(page, seen);
  page.on('dialog', (d) => {
    seen.push(d.type() + (d.message() ? ': ' + d.message() : ''));
    d.accept().catch(() => {});
  });
  return seen;
}
export function assertNoDialogs(page, what) {
  assert.deepEqual(watchDialogs(page), [], what + ': the browser asked');
}

// A page signed in as admin, opened at `path` (the dashboard by default).
// Only the first page for a browser and address signs in through the form;
// later ones start from that session's cookie, which spares the browser the
// sign-in page and the service a password check (an Argon2 hash, slow under
// the sanitizers on a loaded machine). A session the service no longer knows
// signs in again.
const sessions = new WeakMap();

export async function signedInPage(chromium, base, password, contextOptions = {}, path = '/') {
  if (!sessions.has(chromium)) sessions.set(chromium, new Map());
  const known = sessions.get(chromium);
  const key = base + ' admin:' + password;
  const context = await chromium.newContext(Object.assign({ ignoreHTTPSErrors: true }, contextOptions,
    known.has(key) ? { storageState: known.get(key) } : {}));
  const page = await context.newPage();
  watchDialogs(page);
  if (known.has(key)) {
    await page.goto(base + path);
    if (!new URL(page.url()).pathname.startsWith('/login')) return page;
  } else {
    await page.goto(base + '/login.html' + (path === '/' ? '' : '?next=' + encodeURIComponent(path)));
  }
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await page.click('#login-submit');
  await page.waitForURL(base + path);
  known.set(key, await context.storageState());
  return page;
}

// The Cookie header of that session, for the test's own requests: each
// request signed with Basic credentials costs the service a password check.
export async function sessionCookie(chromium, base, password) {
  const key = base + ' admin:' + password;
  if (!sessions.get(chromium)?.has(key)) await (await signedInPage(chromium, base, password)).context().close();
  const cookie = sessions.get(chromium).get(key).cookies.find((c) => c.name === 'corvane_session');
  return { cookie: cookie.name + '=' + cookie.value };
}

// No horizontal scrolling, and every element named stays inside the width.
export async function assertFitsWidth(page, what, selectors = []) {
  const m = await page.evaluate((sel) => ({
    scroll: document.documentElement.scrollWidth,
    inner: window.innerWidth,
    outside: sel.filter((s) => {
      const el = document.querySelector(s);
      if (!el) return false;
      const r = el.getBoundingClientRect();
      return r.left < 0 || r.right > window.innerWidth;
    }),
  }), selectors);
  assert.ok(m.scroll <= m.inner, `${what}: the page is ${m.scroll} px wide in a ${m.inner} px viewport`);
  assert.deepEqual(m.outside, [], `${what}: cut off at the edge`);
}

export async function setTheme(page, theme) {
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
}

// A setting of the Settings form by its path ("web.port"), its input, and
// typing into it as an owner does: select what it holds, delete, type.
export const settingField = (page, p) => page.locator(`#settings-form [data-path="${p}"]`);
export const settingInput = (page, p) => settingField(page, p).locator('input, select, textarea').first();
export async function typeSetting(page, p, text) {
  const el = settingInput(page, p);
  await el.click();
  await el.press('Control+a');
  await el.press('Delete');
  if (text) await page.keyboard.type(text);
}
