// Page helpers of the browser journeys: a signed-in page, and the phone
// check that nothing makes the page scroll sideways.
import assert from 'node:assert/strict';

export const PHONE = { width: 390, height: 844 };

export async function signedInPage(chromium, base, password, contextOptions = {}) {
  const context = await chromium.newContext(Object.assign({ ignoreHTTPSErrors: true }, contextOptions));
  const page = await context.newPage();
  await page.goto(base + '/login.html');
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await page.click('#login-submit');
  await page.waitForURL(base + '/');
  return page;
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
