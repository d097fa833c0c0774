// Addresses as owners type them and texts that fit the set-up, in chromium
// with real clicks and keys against the running service with a go-e charger
// (tools/goe_sim): a bare address in Settings and in "Change charger" is
// taken as http://... and shown so, and the wizard sends it as confirmed;
// Settings → Web UI reads in order; the Schedule says why a price window
// waits without VRM and shows its currency; Scheduled without a window
// points to Schedule; a status about the home battery is not headed
// "Vehicle". The test reads config.yaml and never writes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Sim, browserSuite, shot, skipReason } from './support.mjs';
import { repoRoot } from './load.mjs';
import { PHONE, assertFitsWidth, setTheme, settingInput as input } from './pages.mjs';

const PASSWORD = 'owner-words-pw';
const skip = skipReason() || false;
let goe;
let goePort;
// One price-limited window all week, from an hour before the test to two
// hours after it (the service reads it in UTC, having no time zone set), so
// that it is in force whatever the time of day; no VRM connection.
const hhmm = (minutes) => {
  const m = ((minutes % 1440) + 1440) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
};
const NOW_MINUTE = new Date().getUTCHours() * 60 + new Date().getUTCMinutes();
const SCHEDULE = 'schedule:\n  items:\n  - active: true\n    days: [0, 1, 2, 3, 4, 5, 6]\n' +
  `    start_time: "${hhmm(NOW_MINUTE - 60)}"\n    end_time: "${hhmm(NOW_MINUTE + 120)}"\n` +
  '    max_current: null\n    max_price_per_kwh: 0.2\n    min_battery_soc: null\n';
const ui = browserSuite({
  skip,
  password: PASSWORD,
  config: 'poll_interval_ms: 500\nvictron_gx:\n  enabled: false\n' + SCHEDULE,
  setUp: async () => {
    goe = new Sim([path.join(repoRoot, 'tools/goe_sim/goe_sim.py')]);
    goePort = await goe.listening();
    return { charger: `charger_integration:\n  type: goe_http\n  url: http://127.0.0.1:${goePort}/\n` };
  },
  tearDown: () => goe?.stop(),
});

const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
const urlInConfig = () => (/^\s+url: (.*)$/m.exec(configText()) || [])[1];

async function shots(page, name) {
  for (const [viewport, size] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shot(page, `${name}-${size}-${theme}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('Settings takes a bare charger address as http:// and reads Web UI in order', { skip }, async () => {
  for (const viewport of [{ width: 1280, height: 900 }, PHONE]) {
    const page = await ui.signedInPage({ viewport }, '/#view=config&config-tab=charger');
    const url = input(page, 'charger_integration.url');
    await url.waitFor();
    for (const [typed, taken] of [['192.168.1.50', 'http://192.168.1.50'], ['192.168.1.50:8080', 'http://192.168.1.50:8080']]) {
      await url.fill('');
      await url.type(typed);
      await page.keyboard.press('Tab');
      assert.equal(await url.inputValue(), taken, typed);
    }
    assert.equal(await page.locator('[data-path="charger_integration.url"] .field-error:not([hidden])').count(), 0);
    if (viewport === PHONE) {
      await assertFitsWidth(page, 'settings charger tab');
      await page.context().close();
      continue;
    }
    await shots(page, 'owner-words-settings-url');

    // Saved as taken: the same charger, typed bare.
    await url.fill('');
    await url.type(`127.0.0.1:${goePort}`);
    await page.keyboard.press('Tab');
    const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/config');
    await page.click('#settings-save');
    const confirm = page.locator('dialog.confirm-dialog[open] #confirm-ok');
    await Promise.race([saved, confirm.waitFor().then(() => confirm.click())]);
    assert.equal((await saved).status(), 200);
    assert.equal(urlInConfig(), `http://127.0.0.1:${goePort}`);

    // Web UI: where it answers, then the sign-in switch and its account.
    await page.click('#settings-tab-corvane');
    await page.waitForSelector('#settings-tab-corvane[aria-selected="true"]');
    const web = page.locator('#settings-form fieldset[data-section="web"]');
    const order = await web.locator('[data-path]').evaluateAll((rows) => rows.map((r) => r.dataset.path));
    assert.deepEqual(order.filter((p) => p.startsWith('web.') && p !== 'web.password_confirm').slice(0, 5),
      ['web.host', 'web.port', 'web.auth_enabled', 'web.username', 'web.password']);
    assert.match(await web.locator('[data-path="web.auth_enabled"]').textContent(), /Require sign-in/);
    await web.scrollIntoViewIfNeeded();
    await shots(page, 'owner-words-settings-web');
    await page.context().close();
  }
});

test('"Change charger" takes a bare go-e address, names the WARP login the charger\'s, and sends the address as confirmed',
  { skip }, async () => {
    const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/wizard.html');
    await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
    await page.waitForSelector('section[data-step="2"]:not([hidden])');
    assert.equal(await page.inputValue('#w-type'), 'goe_http');

    await page.selectOption('#w-type', 'warp_http');
    assert.equal(await page.textContent('label[for="w-cloud-user"]'), 'Charger user name');
    assert.equal(await page.textContent('label[for="w-cloud-password"]'), 'Charger password');
    await page.selectOption('#w-type', 'goe_http');

    await page.fill('#w-url', '');
    await page.type('#w-url', '192.168.1.50:8080');
    await page.keyboard.press('Tab');
    assert.equal(await page.inputValue('#w-url'), 'http://192.168.1.50:8080');
    await shots(page, 'owner-words-wizard-url');
    // The owner's own address: typed bare, continued with Enter.
    await page.fill('#w-url', '');
    await page.type('#w-url', `127.0.0.1:${goePort}`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('section[data-step="3"]:not([hidden])');
    assert.match(await page.textContent('label:has(#w-gx-enabled)'), /^\s*Read solar & battery data\s*$/);
    await page.click('#w-next');
    await page.waitForSelector('section[data-step="4"]:not([hidden])');
    const rows = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#w-summary dt')]
      .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(rows['Charger address'], `http://127.0.0.1:${goePort}`);

    const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/setup/configuration');
    const answered = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/setup/configuration');
    await page.click('#w-finish');
    assert.equal((await sent).postDataJSON().charger_integration.url, `http://127.0.0.1:${goePort}`);
    assert.equal((await answered).status(), 200);
    await page.waitForURL(ui.base + '/', { waitUntil: 'domcontentloaded' });
    assert.equal(urlInConfig(), `http://127.0.0.1:${goePort}`);
    await page.context().close();
  });

test('Schedule and Charging say what the set-up does: VRM prices, the currency, no window, the home battery', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=planner');
  await page.waitForFunction(() => window.Corvane.planner && window.Corvane.planner.view.config !== null);
  const win = page.locator('#planner-week .window[data-index="0"]').first();
  await win.waitFor();
  assert.match(await win.textContent(), /\u2264 \u20ac0\.2000\/kWh$/);
  await page.waitForSelector('#price-status:not([hidden])');
  const status = await page.textContent('#price-status');
  assert.match(status, /^Current VRM price: unavailable\./);
  assert.match(status, /Price limits use VRM prices only; the static rate in Settings estimates session costs/);
  await shots(page, 'owner-words-schedule-price');

  // Charging in Scheduled mode says it too, as does the window's editor.
  await page.click('a[data-nav="dashboard"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  await page.click('.mode-button[data-mode="2"]');
  await page.locator('#schedule-context', { hasText: 'Price limits use VRM prices only' }).waitFor();
  assert.match(await page.textContent('#schedule-context'), /^Current VRM price: unavailable\..*Connect VRM under Settings/);
  await shots(page, 'owner-words-charging-price-note');
  await page.click('.mode-button[data-mode="0"]');
  await page.waitForSelector('.mode-button[data-mode="0"][aria-pressed="true"]');
  await page.click('a[data-nav="planner"]');
  await win.click();
  await page.waitForSelector('#planner-editor[open]');
  await page.locator('#pe-price-note', { hasText: 'Price limits use VRM prices only' }).waitFor();
  await shots(page, 'owner-words-editor-price-note');

  // No window left: Scheduled charging says so and leads to Schedule.
  await page.click('#pe-delete');
  await page.click('dialog.confirm-dialog #confirm-ok');
  await page.waitForFunction(() => document.getElementById('planner-message').textContent === 'Schedule saved.');
  await page.click('a[href="#view=dashboard"], a[href="#dashboard"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  await page.click('.mode-button[data-mode="2"]');
  const note = page.locator('.status-note[data-code="scheduled_inactive"]');
  await note.locator('.status-note-title', { hasText: 'No charging window set' }).waitFor();
  assert.match(await note.textContent(), /Add a window under Schedule/);
  await shots(page, 'owner-words-scheduled-no-window');
  await note.locator('a', { hasText: 'Open Schedule' }).click();
  await page.waitForSelector('#view-planner:not([hidden])');

  // Auto waiting for the home battery: the status is the charger's.
  const real = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
  const waiting = () => JSON.stringify({ ...real, mode: 1, status: 7, ac_power: 0, ac_current: 0, status_reason: null, timestamp: new Date().toISOString() });
  await page.route('**/api/events', (r) => r.fulfill({ status: 200, contentType: 'text/event-stream', body: 'event: status\ndata: ' + waiting() + '\n\n' }));
  await page.route('**/api/status', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: waiting() }));
  await page.goto(ui.base + '/#view=dashboard');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Home battery low');
  assert.equal(await page.textContent('#charger-status-label'), 'Charger');
  await shots(page, 'owner-words-home-battery-low');
  await page.unrouteAll();
  await page.context().close();
});

// A go-e has no user name or password of Corvane's: when it refuses every
// request (its HTTP API v2 switched off), Charging and Test charger say what
// to turn on at the charger, not to enter credentials.
test('a go-e that refuses its API says what to turn on at the go-e, on Charging and in Test charger', { skip }, async () => {
  const API_CLOSED = "The charger refused Corvane's requests to its local HTTP API, so Corvane cannot read or control " +
    'it. In the go-e app, turn on the local HTTP API v2 (Internet, Advanced settings), without a password.';
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=dashboard');
  // A wait that fails keeps what the page showed and the service's output.
  const titled = async (title) => {
    try {
      await page.waitForFunction((t) => document.getElementById('state-title').textContent === t, title);
    } catch (e) {
      const shown = await page.textContent('#state-title').catch(() => '-');
      await shot(page, 'owner-words-goe-api-closed-failed').catch(() => {});
      throw new Error(`"${title}" not shown (${e.message}); the page showed "${shown}"; the service said:\n` +
        (ui.svc?.output || '').slice(-6000));
    }
  };
  await titled('Live');
  await goe.command('status 403');
  try {
    await titled('Charger API switched off');
    assert.equal(await page.textContent('#state-detail'), API_CLOSED);
    assert.doesNotMatch(await page.textContent('#view-dashboard'), /user name or password|sign-in/);
    await shots(page, 'owner-words-goe-api-closed');

    await page.goto(ui.base + '/#view=config&config-tab=charger');
    const integration = page.locator('fieldset[data-section="charger_integration"]');
    await page.click('#probe-integration');
    await integration.locator('.probe-result[data-ok="false"]').waitFor();
    assert.equal(await integration.locator('.probe-result').textContent(), 'Charger API switched off. ' + API_CLOSED);
    await shots(page, 'owner-words-goe-api-closed-test');
  } finally {
    await goe.command('normal');
  }
  await page.context().close();
});
