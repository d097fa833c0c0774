// The web interface in headless chromium against the running service:
// sign-in, the live dashboard and its controls, and the schedule editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, shot, skipReason, waitFor } from './support.mjs';
import { sessionCookie } from './pages.mjs';

const PASSWORD = 'browser-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const stateTitle = (page) => page.textContent('#state-title');

test('sign-in', { skip }, async () => {
  const page = await ui.newPage();
  await page.goto(ui.base + '/');
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/login?next=%2F');
  await shot(page, 'login');

  await page.fill('#username', 'admin');
  await page.fill('#password', 'wrong-password');
  await page.click('#login-submit');
  await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
  assert.equal(await page.textContent('#login-error'), 'Username or password is incorrect.');
  await shot(page, 'login-wrong-password');

  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await page.waitForURL(ui.base + '/');
  await page.waitForSelector('#view-dashboard:not([hidden])');
  await shot(page, 'dashboard-after-sign-in');

  // An unsafe `next` lands on "/".
  const p2 = await ui.newPage();
  await p2.goto(ui.base + '/login.html?next=' + encodeURIComponent('//evil.example/x'));
  await p2.fill('#username', 'admin');
  await p2.fill('#password', PASSWORD);
  await p2.click('#login-submit');
  await p2.waitForURL(ui.base + '/');
  await p2.context().close();
  await page.context().close();
});

test('dashboard', { skip }, async () => {
  const page = await ui.signedInPage();
  const requests = [];
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), body: r.postData() }));
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  await shot(page, 'dashboard-live');

  // The demo vehicle's state reaches the page through the event stream. On
  // a loaded machine the stream may open only at the page's second try
  // (polling until then): the check starts once it is open.
  await page.waitForFunction(() => {
    const st = window.Corvane.app.live.st;
    return st.stream !== null && st.stream.isOpen() && st.pollTimer === null;
  });
  const before = await page.textContent('#charger-status');
  requests.length = 0;
  ui.svc.demoState('connected');
  await page.waitForFunction((b) => document.getElementById('charger-status').textContent !== b, before);
  // A connected vehicle: "Connected", "Charging stopped" while charging is
  // stopped, or "Waiting to start" while the mode holds it.
  const shown = await page.textContent('#charger-status');
  assert.ok(['Connected', 'Charging stopped', 'Waiting to start'].includes(shown), `charger status "${shown}" (was "${before}")`);
  assert.equal(requests.filter((r) => r.url.endsWith('/api/status')).length, 0,
    `polled while the stream was down (stream open now: ${await page.evaluate(() => !!window.Corvane.app.live.st.stream?.isOpen())})`);

  // Auto, confirmed by a snapshot and saved in "state.json".
  await page.click('.mode-button[data-mode="1"]');
  await page.waitForFunction(() => document.querySelector('.mode-button[data-mode="1"]').getAttribute('aria-pressed') === 'true'
    && !document.querySelector('.mode-button[data-mode="0"]').disabled);
  await waitFor(() => ui.svc.readState().mode === 1, 'mode 1 in state.json');
  await shot(page, 'dashboard-auto');

  // Back to Manual, then start and stop.
  await page.click('.mode-button[data-mode="0"]');
  await page.waitForFunction(() => !document.querySelector('.mode-button[data-mode="1"]').disabled
    && document.querySelector('.mode-button[data-mode="0"]').getAttribute('aria-pressed') === 'true');
  const label = async () => (await page.textContent('#startstop')).trim();
  const first = await label();
  await page.click('#startstop');
  await page.waitForFunction((f) => document.getElementById('startstop').textContent.trim() !== f
    && !document.getElementById('startstop').disabled, first);
  const second = await label();
  await page.click('#startstop');
  await page.waitForFunction((s) => document.getElementById('startstop').textContent.trim() !== s
    && !document.getElementById('startstop').disabled, second);

  // One drag of the slider from 10 to 16 A sends one POST with 16.
  requests.length = 0;
  // The page sends once the slider rests: wait for that request's answer
  // rather than for a stretch of time.
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/set_current'));
  await page.evaluate(() => {
    const s = document.getElementById('current-slider');
    s.dispatchEvent(new PointerEvent('pointerdown'));
    for (let a = 10; a <= 16; a++) {
      s.value = String(a);
      s.dispatchEvent(new Event('input', { bubbles: true }));
    }
    s.dispatchEvent(new PointerEvent('pointerup'));
  });
  await answered;
  const posts = requests.filter((r) => r.url.endsWith('/api/set_current'));
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body), { amps: 16 });
  await shot(page, 'dashboard-current');

  // The service stops: the controls lock. Back again, they unlock only after
  // a new snapshot and a new health answer.
  await ui.svc.stop();
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Corvane unavailable');
  assert.equal(await page.isDisabled('#startstop'), true);
  await shot(page, 'dashboard-unavailable');
  const seen = [];
  await page.exposeFunction('reportState', (s) => seen.push(s));
  await page.evaluate(() => window.Corvane.app.live.on('state', (s) => window.reportState(s.state)));
  await ui.svc.start(ui.port);
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  assert.equal(await page.isDisabled('#startstop'), false);
  // Locked states only until the first "Live". Whether "recovery_pending"
  // shows in between depends on whether the new snapshot and health answer
  // arrive in one step, and "snapshot_invalid" on whether the restarted
  // charger's first reading was still incomplete; the gate's rule itself is
  // the logic table's.
  const fresh = seen.indexOf('fresh');
  assert.ok(fresh > 0 && seen.slice(0, fresh).every((s) => ['driver_unavailable', 'recovery_pending', 'loading',
    'link_unknown', 'stale', 'snapshot_invalid'].includes(s)), 'locked before unlocking: ' + seen.join(','));
  await page.context().close();
});

async function configItems() {
  const r = await get(ui.port, '/api/config', await sessionCookie(ui.chromium, ui.base, PASSWORD));
  assert.ok(r && r.status === 200, 'GET /api/config: ' + (r ? r.status + ' ' + r.body : 'no answer'));
  return JSON.parse(r.body).schedule.items;
}

async function addWindowByClick(page, dayIndex) {
  const col = page.locator(`#planner-week .day[data-day="${dayIndex}"]`);
  const box = await col.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height * (20 / 24) + 2);
  await page.waitForSelector('#planner-editor[open]');
}

test('schedule', { skip }, async () => {
  const a = await ui.signedInPage();
  const b = await ui.signedInPage();
  for (const p of [a, b]) {
    await p.goto(ui.base + '/#view=planner');
    await p.waitForSelector('#planner-week .day');
    await p.waitForFunction(() => window.Corvane.planner.view.config !== null);
  }
  const itemsBefore = (await configItems()).length;
  await addWindowByClick(a, 2);
  await shot(a, 'schedule-editor');
  await a.click('#pe-save');
  await a.waitForFunction(() => document.getElementById('planner-message').textContent === 'Schedule saved.');
  const items = await configItems();
  assert.equal(items.length, itemsBefore + 1);
  assert.equal(items.at(-1).start_time, '20:00');
  assert.deepEqual(items.at(-1).days, [2]);
  await shot(a, 'schedule-saved');

  // The second page still shows the old schedule: its save writes nothing.
  await addWindowByClick(b, 4);
  await b.click('#pe-save');
  await b.waitForFunction(() => document.getElementById('planner-editor-error').textContent.startsWith('The schedule was changed elsewhere'));
  assert.equal((await configItems()).length, itemsBefore + 1);
  await shot(b, 'schedule-changed-elsewhere');
  await a.context().close();
  await b.context().close();
});

test('every view opens', { skip }, async () => {
  const page = await ui.signedInPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const views = [['planner', 'Schedule'], ['config', 'Settings'], ['status', 'Health'], ['logs', 'Logs'],
    ['updates', 'Updates'], ['chargers', 'Chargers on this GX'], ['dashboard', 'Charging']];
  for (const [name, title] of views) {
    await page.goto(ui.base + '/#view=' + name);
    await page.waitForSelector(`#view-${name}:not([hidden])`);
    assert.equal(await page.textContent('#view-title'), title);
    await page.waitForTimeout(700);
    await shot(page, 'view-' + name);
  }
  await page.goto(ui.base + '/chargers.html');
  await page.waitForTimeout(700);
  await shot(page, 'chargers-page');
  assert.deepEqual(errors, []);
  await page.context().close();
});
