// The facts of the Charging view as the readings give them, in chromium
// against the running service with a go-e charger (tools/goe_sim): the
// phases of a charger without phase readback are those its currents show,
// never 0 while current flows; the solar surplus shows where the GX measures
// the site; a session energy added up from the charging power says it is
// estimated; and after "Reset to defaults" nothing of the removed charger
// stays, while the header keeps saying Online. The readings of the first test
// are the service's own snapshot with the fields a KEBA, a Zaptec or a GX would give
// (the page's status requests answered with it); the owner only looks and
// clicks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { goeSuite, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme } from './pages.mjs';

const PASSWORD = 'charging-facts-pw';
const skip = skipReason() || false;
// A charger of another make than the demo's: a reset removes it without a
// restart, so the page stays where it is.
const ui = goeSuite({
  skip,
  password: PASSWORD,
  config: 'poll_interval_ms: 500\nvictron_gx:\n  enabled: false\n',
});

const page1280 = () => ui.signedInPage({ viewport: { width: 1280, height: 900 } });
const live = (page) =>
  page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
const text = (page, id) => page.textContent('#' + id);
const facts = (page) => page.evaluate(() => Object.fromEntries(
  ['charger-status', 'fact-power', 'fact-current', 'fact-phases', 'fact-energy', 'fact-session-time']
    .map((id) => [id, document.getElementById(id).textContent])));

test('phases, session time and solar surplus say what the readings give', { skip }, async () => {
  const page = await page1280();
  await live(page);

  // The page's status requests answer what `reading` holds at the time.
  const real = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
  const started = new Date(Date.now() - 754000).toISOString();
  // A KEBA charging on three phases, which reads back no switched phases
  // (`active_phases` 0, `detected_phases` 3), 754 s into its session, with
  // no GX data: no solar figure, so no surplus to show.
  const charging = {
    ...real, status: 2, ac_power: 4140, ac_current: 6, l1_current: 6, l2_current: 6, l3_current: 6,
    active_phases: 0, detected_phases: 3, max_detected_phases: 3, excess_pv_power_w: 0,
    gx_pv_power_w: null, gx_ac_consumption_w: null, gx_grid_power_w: null,
    session: { charging_time_sec: 754, start_ts: started, energy_delivered_kwh: 1.23,
      current_session: { start_time: started, energy_delivered_kwh: 1.23 } },
  };
  // The same charger once the session has ended: no current, no session.
  const ended = { ...charging, status: 3, ac_power: 0, ac_current: 0, l1_current: 0, l2_current: 0, l3_current: 0,
    detected_phases: 0, session: { charging_time_sec: 0 } };
  // Charging again under a GX that measures the site: the surplus shows.
  const solar = { ...charging, gx_pv_power_w: 2500, gx_ac_consumption_w: 800, gx_grid_power_w: -1700, excess_pv_power_w: 1700 };
  let reading = charging;
  const now = () => JSON.stringify({ ...reading, timestamp: new Date().toISOString() });
  await page.route('**/api/events', (r) => r.fulfill({ status: 200, contentType: 'text/event-stream',
    body: 'event: status\ndata: ' + now() + '\n\n' }));
  await page.route('**/api/status', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: now() }));
  await page.reload();
  await live(page);
  await page.waitForFunction(() => document.getElementById('fact-power').textContent === '4140 W');
  // The session time runs on from the snapshot's.
  await page.waitForFunction(() => /^12:3\d$/.test(document.getElementById('fact-session-time').textContent));
  const a = await facts(page);
  assert.deepEqual({ ...a, 'fact-session-time': 'runs' }, {
    'charger-status': 'Charging', 'fact-power': '4140 W', 'fact-current': '6.0 A', 'fact-phases': '3',
    'fact-energy': '1.23 kWh', 'fact-session-time': 'runs',
  });
  assert.doesNotMatch(await text(page, 'energy-flow'), /PV excess/);
  for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shot(page, `charging-facts-three-phases-${name}-${theme}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.equal(await page.getAttribute('#fact-energy', 'title'), null);

  // A Zaptec has no energy meter: its session energy, added up from the
  // charging power, says that it is an estimate, and why.
  reading = { ...charging, session: { ...charging.session,
    current_session: { ...charging.session.current_session, energy_estimated: true } } };
  await page.waitForFunction(() => document.getElementById('fact-energy').textContent === '1.23 kWh (estimated)');
  assert.equal(await page.getAttribute('#fact-energy', 'title'),
    'Estimated from the charging power: this charger has no energy meter of its own.');
  for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (name === 'phone') await assertFitsWidth(page, 'estimated energy ' + theme, ['#facts']);
      await shot(page, `charging-facts-estimated-${name}-${theme}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  reading = ended;
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Charged');
  assert.deepEqual(await facts(page), {
    'charger-status': 'Charged', 'fact-power': '0 W', 'fact-current': '0.0 A', 'fact-phases': '\u2014',
    'fact-energy': '\u2014', 'fact-session-time': '\u2014',
  });
  assert.equal(await page.getAttribute('#fact-energy', 'title'), null);
  await shot(page, 'charging-facts-session-ended');

  reading = solar;
  await page.locator('#energy-flow span', { hasText: 'PV excess' }).waitFor();
  assert.equal(await text(page, 'energy-flow'), 'Grid -1700 WSolar 2500 WPV excess 1700 W');
  assert.equal(await text(page, 'fact-phases'), '3');
  await page.unrouteAll();
  assertNoDialogs(page, 'facts');
  await page.context().close();
});

// Last: the reset leaves the service without a charger.
test('after "Reset to defaults" nothing of the removed charger stays on the Charging view, and the header stays Online', { skip }, async () => {
  const page = await page1280();
  await live(page);
  // The charger's readings and the service's word on them.
  await page.waitForSelector('#status-notes:not([hidden]) .status-note');
  for (const id of ['charger-status', 'fact-power', 'fact-current', 'fact-phases']) assert.notEqual(await text(page, id), '\u2014', id);
  // Every text the header shows from here on.
  await page.evaluate(() => {
    window.badgeTexts = [];
    const badge = document.getElementById('connection-badge');
    new MutationObserver(() => window.badgeTexts.push(badge.textContent)).observe(badge, { childList: true, characterData: true, subtree: true });
  });

  await page.click('a[data-nav="config"]');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await page.click('#settings-reset');
  await page.locator('dialog.confirm-dialog #confirm-question').waitFor();
  const reset = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/config/reset');
  await page.click('#confirm-ok');
  assert.equal((await reset).status(), 200);
  await page.waitForFunction(() => /^Settings reset\./.test(document.getElementById('settings-message').textContent));
  await page.click('a[data-nav="dashboard"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger not set up yet');
  assert.deepEqual(Object.values(await facts(page)), Array(6).fill('\u2014'));
  assert.doesNotMatch(await page.locator('#view-dashboard').innerText(), /charger is reachable|Vehicle Disconnected/);

  // The badge judges the answers of the service, not the age of a reading
  // of the charger gone: it stays Online while the page goes on checking
  // (a reading of 500 ms polls is old after 3 s; four health checks take 6).
  for (let i = 0; i < 4; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/health');
  assert.equal(await text(page, 'connection-badge'), 'Online');
  assert.deepEqual(await page.evaluate(() => window.badgeTexts.filter((t) => t !== 'Online')), []);
  for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (name === 'phone') await assertFitsWidth(page, 'after reset ' + theme, ['#sign-out', '#state-action']);
      await shot(page, `charging-facts-after-reset-${name}-${theme}`);
    }
  }
  assertNoDialogs(page, 'reset');
  await page.context().close();
});
