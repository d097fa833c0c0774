// Page helpers of the browser journeys: a signed-in page, and the phone
// check that nothing makes the page scroll sideways.
import assert from 'node:assert/strict';
import https from 'node:https';

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 900 };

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
// (a test signed out, or changed the password) is replaced by one signed in
// from a loopback address of its own: sign-ins are limited per address, and
// the sign-ins a test makes through the form come from the browser's.
const sessions = new WeakMap();

// 127.0.2.1, 127.0.2.2, ...: none is used twice in a test file's run.
let sources = 0;
function ownSource() {
  sources += 1;
  return `127.0.${2 + Math.floor((sources - 1) / 250)}.${1 + ((sources - 1) % 250)}`;
}

// A session cookie for `username`/`password` from a sign-in through the API
// from `source`, as the browser would keep it.
export function apiSession(base, password, source = ownSource(), username = 'admin') {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ username, password });
    const req = https.request({ host: hostname, port, path: '/api/login', method: 'POST', localAddress: source,
      rejectUnauthorized: false, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
    (res) => {
      res.resume();
      res.on('end', () => {
        const set = [].concat(res.headers['set-cookie'] || []).find((c) => c.startsWith('corvane_session='));
        if (res.statusCode !== 200 || !set) return reject(new Error(`sign-in from ${source}: ${res.statusCode}`));
        const value = set.split(';')[0].slice('corvane_session='.length);
        const age = /;\s*Max-Age=(\d+)/i.exec(set);
        resolve({ name: 'corvane_session', value, url: base, httpOnly: true, secure: true, sameSite: 'Strict',
          ...(age ? { expires: Math.floor(Date.now() / 1000) + Number(age[1]) } : {}) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

export async function signedInPage(chromium, base, password, contextOptions = {}, path = '/') {
  if (!sessions.has(chromium)) sessions.set(chromium, new Map());
  const known = sessions.get(chromium);
  const key = base + ' admin:' + password;
  const context = await chromium.newContext(Object.assign({ ignoreHTTPSErrors: true }, contextOptions,
    known.has(key) ? { storageState: known.get(key) } : {}));
  const page = await context.newPage();
  watchDialogs(page);
  if (known.has(key)) {
    // Asked without a page, so that no page of this context meets the
    // ended session (and keeps its work for after a sign-in).
    if ((await context.request.get(base + '/api/status')).status() === 401) {
      await context.clearCookies();
      await context.addCookies([await apiSession(base, password)]);
      known.set(key, await context.storageState());
    }
    await page.goto(base + path);
    return page;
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

// The page as an owner sees it at the desktop and the phone size, in the
// light and the dark theme: `take(page, "<name>-<1280|390>-<theme>")` takes
// each screenshot (support.mjs's shot or shotView), and at each size nothing
// makes the page scroll sideways nor cuts one of `boxes` off. The page is
// left at the desktop size in the light theme.
export async function shotsAtBothSizes(page, take, name, boxes = []) {
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await take(page, `${name}-${size.width}-${theme}`);
      await assertFitsWidth(page, `${name} at ${size.width} px, ${theme}`, boxes);
    }
  }
  await page.setViewportSize(DESKTOP);
  await setTheme(page, 'light');
}

// A setting of the Settings form by its path ("web.port"), its input, and
// typing into it as an owner does: select what it holds, delete, type.
export const settingField = (page, p) => page.locator(`#settings-form [data-path="${p}"]`);
export const settingInput = (page, p) => settingField(page, p).locator('input, select, textarea').first();
// From the wizard's charger step (step 2) on to its end: the review steps
// and Finish, until the wizard says it is done.
export async function finishWizard(page) {
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="4"]:not([hidden])');
  await page.click('#w-finish');
  await page.waitForSelector('#w-done:not([hidden])');
}

export async function typeSetting(page, p, text) {
  const el = settingInput(page, p);
  await el.click();
  await el.press('Control+a');
  await el.press('Delete');
  if (text) await page.keyboard.type(text);
}

// The text beside `label` in the Health list; null while it has none.
export const healthRow = (page, label) =>
  page.evaluate((l) => {
    const dt = [...document.querySelectorAll('#health-list dt')].find((d) => d.textContent === l);
    return dt ? dt.nextElementSibling.textContent : null;
  }, label);

// until(page, svc, fn, what, arg) waits for `fn` (of `arg`) to hold on the
// page; when it does not in time, it fails with the texts of the elements
// `ids`, a screenshot (`take`, named `prefix` and what was waited for) and
// the service's output.
export function waiter(take, prefix, ids) {
  return async (page, svc, fn, what, arg) => {
    try {
      await page.waitForFunction(fn, arg);
    } catch (e) {
      const shown = await page.evaluate((list) => list
        .map((id) => `${id}: ${document.getElementById(id)?.textContent ?? '-'}`).join('; '), ids).catch(() => '');
      await take(page, prefix + what.replace(/\W+/g, '-')).catch(() => {});
      throw new Error(`${what} not reached (${e.message}); the page showed ${shown}; the service said:\n` +
        svc.output.slice(-6000));
    }
  };
}
