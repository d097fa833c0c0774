// Past sessions on the Charging view, with a go-e charger (tools/goe_sim)
// whose vehicle takes energy: the owner starts and stops charging on the
// page, the vehicle leaves, and the ended session appears in the list at
// once, its cost in the currency of the pricing settings, while its time
// and energy leave the facts above.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Sim, browserSuite, get, shot, skipReason } from './support.mjs';
import { repoRoot } from './load.mjs';
import { PHONE, assertFitsWidth, sessionCookie, setTheme } from './pages.mjs';

const PASSWORD = 'sessions-test-pw';
const skip = skipReason() || false;
let goe;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  // A dear static rate: a few seconds of charging cost whole cents.
  config: 'pricing:\n  static_rate_eur_per_kwh: 20.0\n  currency_symbol: "€"\n',
  setUp: async () => {
    goe = new Sim([path.join(repoRoot, 'tools/goe_sim/goe_sim.py')]);
    return { charger: `charger_integration:\n  type: goe_http\n  url: http://127.0.0.1:${await goe.listening()}\n` };
  },
  tearDown: () => goe?.stop(),
});

const live = (page) =>
  page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');

test('a session that ends shows in Past sessions at once, its cost with the currency', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await live(page);
  await page.waitForSelector('#sessions-empty:not([hidden])');
  assert.equal(await page.textContent('#sessions-empty'), 'No charging sessions yet.');

  // Manual mode, start; the vehicle charges for a few seconds.
  if ((await page.getAttribute('.mode-button[data-mode="0"]', 'aria-pressed')) !== 'true') {
    await page.click('.mode-button[data-mode="0"]');
    await page.waitForSelector('.mode-button[data-mode="0"][aria-pressed="true"]');
  }
  await live(page);
  if ((await page.textContent('#startstop')) === 'Start charging') await page.click('#startstop');
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Charging');
  await page.waitForFunction(() => parseFloat(document.getElementById('fact-energy').textContent) >= 0.01);
  await page.waitForFunction(() => /^\d+:\d\d$/.test(document.getElementById('fact-session-time').textContent));
  // No GX figures of the site: no solar surplus to show, rather than 0 W.
  assert.doesNotMatch(await page.textContent('#energy-flow'), /PV excess/);
  await page.waitForFunction(() => !document.getElementById('startstop').disabled);
  await page.click('#startstop'); // Stop charging
  await page.waitForFunction(() => document.getElementById('charger-status').textContent !== 'Charging');

  // The vehicle leaves: the session ends while the owner stays on the view.
  await goe.command('set car 1');
  await page.waitForSelector('#sessions-table tbody tr');
  assert.equal(await page.isHidden('#sessions-empty'), true);
  // The session's time and energy went with it.
  assert.equal(await page.textContent('#fact-session-time'), '\u2014');
  assert.equal(await page.textContent('#fact-energy'), '\u2014');
  const answer = JSON.parse((await get(ui.port, '/api/sessions', await sessionCookie(ui.chromium, ui.base, PASSWORD))).body);
  assert.equal(answer.currency, '€');
  assert.equal(answer.sessions.length, 1);
  const cost = answer.sessions[0].cost;
  assert.ok(cost > 0, 'the session has a cost: ' + JSON.stringify(answer.sessions[0]));
  const cells = await page.locator('#sessions-table tbody tr').first().locator('td').allTextContents();
  assert.equal(cells.length, 4);
  assert.equal(cells[3], '€' + cost.toFixed(2));
  assert.equal(cells[2], answer.sessions[0].energy_delivered_kwh.toFixed(2) + ' kWh');
  await page.locator('.sessions-card').scrollIntoViewIfNeeded();
  await shot(page, 'sessions-ended');

  await page.setViewportSize(PHONE);
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await assertFitsWidth(page, 'Past sessions ' + theme, ['#sessions-table']);
    await page.locator('.sessions-card').scrollIntoViewIfNeeded();
    await shot(page, 'sessions-phone-' + theme);
  }
  await page.context().close();
});
