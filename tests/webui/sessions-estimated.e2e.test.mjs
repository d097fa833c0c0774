// Past sessions of a charger without an energy meter (a Zaptec, whose
// session energy the service adds up from its charging power): the owner
// sees which energies are estimated and why, beside a metered session, on
// the Charging view at both sizes and in both themes. The sessions are the
// service's own history, in "sessions.json" before it starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, get, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme } from './pages.mjs';

const PASSWORD = 'sessions-estimated-pw';
const skip = skipReason() || false;
const record = (id, start, end, kwh, estimated) => ({
  id, start_time: start, end_time: end, energy_delivered_kwh: kwh, pv_energy_delivered_kwh: 0,
  grid_energy_delivered_kwh: kwh, cost: kwh * 0.25, saved_cost: 0, peak_power_w: 6903,
  average_power_w: 6903, price_source: 'static', ...(estimated ? { energy_estimated: true } : {}),
});
// `days` days ago, `hours` hours later, to the whole second ("...Z").
const daysAgo = (days, hours = 0) =>
  new Date(Math.floor(Date.now() / 1000) * 1000 - days * 86400000 + hours * 3600000).toISOString().replace('.000Z', 'Z');
const ui = browserSuite({
  skip,
  password: PASSWORD,
  config: 'timezone: UTC\npricing:\n  static_rate_eur_per_kwh: 0.25\n  currency_symbol: "€"\n',
  // The history as a previous run left it: a metered session, then one of
  // the Zaptec.
  setUp: (ui) => {
    ui.svc = new Service();
    fs.mkdirSync(ui.svc.dataDir, { recursive: true });
    fs.writeFileSync(path.join(ui.svc.dataDir, 'sessions.json'), JSON.stringify({
      schema_version: 1,
      sessions: [
        record('0b4e7a52-4a0e-4c8e-9d3a-1f6f2b7c9e01', daysAgo(2), daysAgo(2, 1), 11, false),
        record('6c1d2e3f-5a6b-4c7d-8e9f-0a1b2c3d4e5f', daysAgo(1), daysAgo(1, 1), 6.9, true),
      ],
    }, null, 2));
  },
});

test('an estimated session energy says so, a metered one does not', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  await page.waitForSelector('#sessions-table tbody tr');
  const rows = await page.locator('#sessions-table tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  assert.deepEqual(rows.map((r) => r[2]), ['6.90 kWh (estimated)', '11.00 kWh']);
  assert.equal(await page.isVisible('#sessions-estimated'), true);
  assert.equal(await page.textContent('#sessions-estimated'),
    'Estimated from the charging power: this charger has no energy meter of its own.');
  const answer = JSON.parse((await get(ui.port, '/api/sessions', await sessionCookie(ui.chromium, ui.base, PASSWORD))).body);
  assert.deepEqual(answer.sessions.map((s) => s.energy_estimated), [true, false]);

  for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (name === 'phone') await assertFitsWidth(page, 'estimated sessions ' + theme, ['#sessions-table', '#sessions-estimated']);
      await page.locator('.sessions-card').scrollIntoViewIfNeeded();
      await shot(page, `sessions-estimated-${name}-${theme}`);
    }
  }
  assertNoDialogs(page, 'estimated sessions');
  await page.context().close();
});
