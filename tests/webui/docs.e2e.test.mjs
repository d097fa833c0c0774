// The API viewer under /docs in headless chromium against the running
// service: reached from the application's navigation, it loads
// /openapi.json only, renders its operations under the service's security
// headers without a policy violation, lists each operation once by a
// summary of its own, and leads back to the application.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, shot, skipReason } from './support.mjs';

const PASSWORD = 'docs-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

test('the API viewer from the navigation and back', { skip }, async () => {
  for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
    const page = await ui.newPage({ viewport });
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(e.message));
    const requests = [];
    page.on('request', (r) => requests.push(new URL(r.url())));
    await page.goto(ui.base + '/login.html');
    await page.fill('#username', 'admin');
    await page.fill('#password', PASSWORD);
    await page.click('#login-submit');
    await page.waitForURL(ui.base + '/');

    if (viewport.width < 600) {
      // The navigation sits behind the menu on a phone: open it if there is one.
      const menu = page.locator('[aria-controls="nav"], #nav-toggle, .menu-toggle').first();
      if (await menu.count()) await menu.click();
    }
    await page.click('#api-docs-link');
    // The viewer names the part it shows in the fragment (#overview) as it
    // starts, which on a slow machine is before the address is first looked at.
    await page.waitForURL((u) => u.origin === ui.base && u.pathname === '/docs/');
    const viewer = page.locator('rapi-doc');
    // An operation of the document, rendered inside the viewer's shadow root.
    await viewer.locator('.nav-bar-path', { hasText: 'The releases that can be installed.' }).first().waitFor();
    const docs = requests.filter((u) => u.pathname.endsWith('.json') || u.pathname.endsWith('.yaml'));
    assert.deepEqual([...new Set(docs.map((u) => u.pathname))], ['/openapi.json']);
    assert.ok(requests.every((u) => u.origin === ui.base), 'nothing loaded from elsewhere');
    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused/.test(p)), []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'fits the screen');
    await shot(page, viewport.width < 600 ? 'docs-phone' : 'docs');
    // Every entry of the list is its own, its method's badge aside, and
    // each says what its operation does in a short line of its own, no
    // paragraph and no bare path.
    const entries = (await viewer.locator('.nav-bar-path').allTextContents())
      .map((t) => t.trim().replace(/\s+/g, ' ').replace(/ [A-Z]+$/, ''));
    assert.deepEqual(entries.filter((t, i) => entries.indexOf(t) !== i), [], 'entries listed twice');
    assert.deepEqual(entries.filter((t) => t.length > 80 || /^(GET|PUT|POST|DELETE) \//.test(t)), [],
      'entries that are no short summary');
    // Groups by names an owner reads, entries that are whole sentences, and
    // no empty licence line.
    const groups = (await viewer.locator('.nav-bar-tag').allTextContents()).map((t) => t.trim()).filter(Boolean);
    assert.ok(groups.includes('Charging control') && groups.includes('Support bundle'), groups.join(' | '));
    assert.deepEqual(groups.filter((t) => /::|crate/i.test(t)), []);
    assert.deepEqual(entries.filter((t) => /[:\u2026]$/.test(t)), [], 'entries cut or ending in a colon');
    assert.ok(entries.some((t) => /The Settings schema\.$/.test(t)), 'the schema entry keeps its first sentence');
    assert.equal(await viewer.getByText(/^\s*License:?\s*$/).count(), 0, 'no empty licence');
    // Each method named whole ("POST", not "POS"), and no entry cut off.
    const methods = await viewer.locator('.nav-bar-path .nav-method').allTextContents();
    assert.ok(methods.length > 0);
    assert.deepEqual(methods.map((m) => m.trim()).filter((m) => !['GET', 'PUT', 'POST', 'DELETE'].includes(m)), []);
    const cut = await viewer.locator('.nav-bar-path-label').evaluateAll((els) =>
      els.filter((e) => getComputedStyle(e).textOverflow === 'ellipsis' && getComputedStyle(e).whiteSpace === 'nowrap')
        .map((e) => e.textContent.trim()));
    assert.deepEqual(cut, [], 'entries cut off with an ellipsis');
    if (viewport.width >= 600) {
      await viewer.locator('.nav-bar-path', { hasText: 'Check for a newer release now.' }).first().click();
      await viewer.locator('.nav-bar-path.active', { hasText: 'Check for a newer release now.' }).waitFor();
      await shot(page, 'docs-update-check');
      // Interactive: an operation tried from the viewer reaches the service.
      await viewer.locator('.nav-bar-path', { hasText: "The service's health." }).first().click();
      await viewer.getByRole('button', { name: 'TRY' }).first().click();
      await viewer.getByText('Response Status: OK:200').waitFor();
      await shot(page, 'docs-try');
    }

    await page.click('text=Back to Corvane');
    await page.waitForURL(ui.base + '/#view=dashboard');
    await page.context().close();
  }
});

test('the viewer is sent compressed to clients that take gzip', { skip }, async () => {
  const auth = { authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') };
  const packed = await get(ui.port, '/docs/rapidoc-min.js', { ...auth, 'accept-encoding': 'gzip' });
  assert.equal(packed.status, 200);
  assert.equal(packed.headers['content-encoding'], 'gzip');
  const page = await get(ui.port, '/docs/', auth);
  assert.equal(page.status, 200);
  assert.match(page.headers['content-security-policy'], /script-src 'self'/);
  assert.match(page.body, /<rapi-doc[^>]* data-spec-url="\/openapi.json"/);
});
