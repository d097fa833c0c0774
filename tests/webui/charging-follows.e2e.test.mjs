// The Charging view follows what it says, in chromium with the demo
// charger and real clicks: the schedule line of Scheduled mode follows a
// schedule saved in another tab or another browser and the clock (a
// window's start and end) without a reload, and writes prices as the state
// panel does; after "Stop charging" the status card says charging is
// stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, put, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme, watchDialogs } from './pages.mjs';
import { autostartOff, live, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'charging-follows-pw';
const ZONE = 'Asia/Kolkata';
const skip = skipReason() || false;
// A pricing section holds every one of its settings: one without the
// static rate would start the service in settings recovery, and the first
// save of the schedule would restart it under the page.
const ui = browserSuite({
  skip,
  password: PASSWORD,
  config: `timezone: ${ZONE}\npricing:\n  static_rate_eur_per_kwh: 0.25\n  currency_symbol: "\u20ac"\n`,
  started: async (ui) => assert.notEqual(JSON.parse((await get(ui.port, '/api/health')).body).status, 'config_recovery',
    'the service started in settings recovery:\n' + ui.svc.output.slice(-2000)),
});

const auth = () => sessionCookie(ui.chromium, ui.base, PASSWORD);
// Another browser's change of the schedule.
async function scheduleElsewhere(items) {
  const body = JSON.parse((await get(ui.port, '/api/config', await auth())).body);
  body.schedule.items = items;
  assert.equal((await put(ui.port, '/api/config', body, await auth())).status, 200);
}
const MINUTE = 60000;
// "14:05" and "Wed 17 Dec, 14:05" of an instant in the installation's zone.
const clock = (t) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(t);
const dayClock = (t) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, weekday: 'short', day: 'numeric', month: 'short',
  hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(t);

// The Charging view, with Autostart off: charging starts and stops only
// by the test's clicks.
async function charging() {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await live(page);
  await autostartOff(page);
  return page;
}
async function vehicle(page, state) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/dummy/state') && r.request().method() === 'PUT');
  await page.click(`#demo-controls button[data-state="${state}"]`);
  assert.equal((await answered).status(), 200);
}
const line = (page) => page.locator('#schedule-context');
const lineSays = (page, text, timeout) => line(page).filter({ hasText: text }).waitFor({ timeout });

async function shots(page, name) {
  for (const [vp, size] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize(vp);
    await setTheme(page, theme);
    await shot(page, `${name}-${size}-${theme}`);
    await assertFitsWidth(page, name, ['#schedule-context', '#status-notes']);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await setTheme(page, 'light');
}

test('the schedule line follows a schedule saved in another tab or browser, and writes prices as the state panel', { skip }, async () => {
  await scheduleElsewhere([]);
  const page = await charging();
  await vehicle(page, 'disconnected');
  await mode(page, 2);
  await lineSays(page, 'Outside scheduled windows.');

  // Another tab adds a price window in force now; no vehicle, so the
  // service's explanation stays "No EV connected" meanwhile.
  const tab = await page.context().newPage();
  watchDialogs(tab);
  await tab.goto(ui.base + '/#view=planner');
  await tab.waitForSelector('#planner-week .day');
  await tab.waitForFunction(() => window.Corvane.planner.view.config !== null);
  const from = Math.floor(Date.now() / (15 * MINUTE)) * 15 * MINUTE;
  await tab.click('#planner-add');
  await tab.waitForSelector('#planner-editor[open]');
  await tab.fill('#pe-start', clock(from));
  await tab.fill('#pe-end', clock(from + 120 * MINUTE));
  await tab.check('#pe-price-on');
  await tab.fill('#pe-price', '0.3');
  await tab.click('#pe-save');
  await tab.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  await lineSays(page, 'Current VRM price: unavailable. Window limit: \u20ac0.3000/kWh. Prices unavailable; this window waits.');

  // With a vehicle and charging started, the state panel explains the
  // wait with the same price texts.
  await vehicle(page, 'connected');
  await startStop(page, 'Start charging');
  const note = page.locator('#status-notes .status-note[data-code="scheduled_price_unavailable"]');
  await note.waitFor();
  assert.equal(await note.locator('.status-note-detail').textContent(), 'Current VRM price: unavailable. Window limit: ' +
    '\u20ac0.3000/kWh. Without a VRM price the window waits: the static rate of Session Pricing in Settings only estimates session costs.');
  assert.match(await line(page).textContent(), /Window limit: \u20ac0\.3000\/kWh\./);
  await shots(page, 'charging-follows-price-window');

  // Another browser removes the window: what is in force changes, and the
  // line follows.
  await scheduleElsewhere([]);
  await lineSays(page, 'Outside scheduled windows.');
  await mode(page, 0);
  for (const p of [page, tab]) assertNoDialogs(p, 'schedule line');
  await page.context().close();
});

test('the schedule line follows the clock: a window starts and ends', { skip }, async () => {
  const page = await charging();
  await vehicle(page, 'disconnected');
  await mode(page, 0);
  // A one-minute window from the first whole minute at least 45 s ahead.
  const start = Math.ceil((Date.now() + 45000) / MINUTE) * MINUTE;
  const end = start + MINUTE;
  await scheduleElsewhere([{ active: true, days: [], start_time: clock(start), end_time: clock(end) }]);
  await mode(page, 2);
  await lineSays(page, `Outside scheduled windows. Next eligible period: ${dayClock(start)} \u2013 ${dayClock(end)}.`);
  await lineSays(page, 'Current window has no price limit.', start + MINUTE - Date.now());
  assert.match(await line(page).textContent(), new RegExp(`Next eligible period: .* \u2013 ${dayClock(end)}\\.`));
  await lineSays(page, `Outside scheduled windows. Next eligible period: ${dayClock(start + 24 * 60 * MINUTE)}`, end + MINUTE - Date.now());
  await shots(page, 'charging-follows-clock');
  await mode(page, 0);
  assertNoDialogs(page, 'clock');
  await page.context().close();
});

test('after Stop charging the status card says charging is stopped', { skip }, async () => {
  const page = await charging();
  await mode(page, 0);
  await vehicle(page, 'connected');
  await startStop(page, 'Start charging');
  await startStop(page, 'Stop charging');
  await page.locator('#charger-status', { hasText: 'Charging stopped' }).waitFor();
  assert.equal(await page.textContent('.status-card .charger-status'), 'Charger Charging stopped');
  await shots(page, 'charging-follows-stopped');
  assertNoDialogs(page, 'stop');
  await page.context().close();
});
