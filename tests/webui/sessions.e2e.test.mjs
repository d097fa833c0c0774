// Past sessions on the Charging view, with a go-e charger (tools/goe_sim)
// whose vehicle takes energy: the owner starts and stops charging on the
// page, the vehicle leaves, and the ended session appears in the list at
// once, its cost in the currency of the pricing settings, while its time
// and energy leave the facts above. Last, a reset while charging: the
// message says that the session ended and the charger was handed back, the
// usage report names no charger, and another tab's list follows without a
// charger left to send readings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { goeSuite, get, shot, shotView, skipReason } from './support.mjs';
import { openTab } from './settings.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme, watchDialogs } from './pages.mjs';
import { autostartOff, live, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'sessions-test-pw';
const skip = skipReason() || false;
const ui = goeSuite({
  skip,
  password: PASSWORD,
  // A dear static rate: a few seconds of charging cost whole cents.
  config: 'pricing:\n  static_rate_eur_per_kwh: 20.0\n  currency_symbol: "€"\n',
});

// Manual mode, start: the vehicle charges until some energy is counted.
// Autostart goes off first, so that only the owner's click starts charging
// (at a plug-in, Autostart would start it too, and the click meant as a
// start could meet that start and stop it).
async function charge(page) {
  await autostartOff(page);
  await mode(page, 0);
  await startStop(page, 'Start charging');
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Charging');
  await page.waitForFunction(() => parseFloat(document.getElementById('fact-energy').textContent) >= 0.01);
}

test('a session that ends shows in Past sessions at once, its cost with the currency', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await live(page);
  await page.waitForSelector('#sessions-empty:not([hidden])');
  assert.equal(await page.textContent('#sessions-empty'), 'No charging sessions yet.');

  await charge(page);
  await page.waitForFunction(() => /^\d+:\d\d$/.test(document.getElementById('fact-session-time').textContent));
  // No GX figures of the site: no solar surplus to show, rather than 0 W.
  assert.doesNotMatch(await page.textContent('#energy-flow'), /PV excess/);
  await startStop(page, 'Stop charging');
  await page.waitForFunction(() => document.getElementById('charger-status').textContent !== 'Charging');

  // The vehicle leaves: the session ends while the owner stays on the view.
  await ui.goe.command('set car 1');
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

// Last: the reset leaves the service without a charger.
test('a reset while charging says what became of the session and the charger; another tab lists the session', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await live(page);
  await ui.goe.command('set car 3'); // plugged in again
  await charge(page);
  const rows = () => page.locator('#sessions-table tbody tr').count();
  const before = await rows();
  await ui.goe.command('clear');

  // Settings in a second tab of the same browser; the first stays on Charging.
  const settings = await page.context().newPage();
  watchDialogs(settings);
  await settings.goto(ui.base + '/#view=config');
  await settings.waitForSelector('#settings-form fieldset.settings-section');
  await settings.click('#settings-reset');
  await settings.locator('dialog.confirm-dialog #confirm-question').waitFor();
  assert.match(await settings.textContent('#confirm-question'), /start over, and the time zone goes back to UTC; your web sign-in is kept\.$/);
  await settings.click('#confirm-ok');
  await settings.waitForFunction(() => /^Settings reset\./.test(document.getElementById('settings-message').textContent));
  assert.equal(await settings.textContent('#settings-message'),
    'Settings reset. The charging session ended and is listed under Past sessions on the Charging view. ' +
    `The charger (go-e local HTTP at ${ui.goeUrl}) was handed back to its own control. ` +
    // The built-in web address is not this test's.
    'Restart Corvane to apply: Bind address, Port. To restart Corvane, restart its service or the device it runs on.');
  // Handed back: the charger is no longer forced on.
  assert.ok((await ui.goe.command('requests')).includes('/api/set?frc=0'));
  await settings.locator('#settings-message').scrollIntoViewIfNeeded();
  await shot(settings, 'sessions-reset-message');
  await settings.setViewportSize(PHONE);
  for (const theme of ['light', 'dark']) {
    await setTheme(settings, theme);
    await assertFitsWidth(settings, 'reset message ' + theme, ['#settings-message']);
    await settings.locator('#settings-message').scrollIntoViewIfNeeded();
    await shot(settings, 'sessions-reset-message-phone-' + theme);
  }

  // The usage report names no charger, as every view does after the reset.
  await settings.setViewportSize({ width: 1280, height: 900 });
  await openTab(settings, 'corvane');
  const charger = settings.locator('#product-metrics dl dt:text-is("Charger") + dd');
  await charger.waitFor();
  assert.equal(await charger.textContent(), 'None set up (reported as Alfen)');
  for (const [size, name] of [[{ width: 1280, height: 900 }, 'sessions-reset-usage-report'], [PHONE, 'sessions-reset-usage-report-phone']]) {
    await settings.setViewportSize(size);
    for (const theme of ['light', 'dark']) {
      await setTheme(settings, theme);
      await charger.scrollIntoViewIfNeeded();
      await shotView(settings, name + '-' + theme);
    }
    await assertFitsWidth(settings, 'usage report after the reset', ['#product-metrics']);
  }

  // The Charging tab, never reloaded, lists the session that the reset ended.
  await page.bringToFront();
  await page.waitForFunction((n) => document.querySelectorAll('#sessions-table tbody tr').length === n + 1, before);
  const answer = JSON.parse((await get(ui.port, '/api/sessions', await sessionCookie(ui.chromium, ui.base, PASSWORD))).body);
  assert.equal(answer.sessions.length, before + 1);
  const first = await page.locator('#sessions-table tbody tr').first().locator('td').allTextContents();
  assert.equal(first[2], answer.sessions[0].energy_delivered_kwh.toFixed(2) + ' kWh');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger not set up yet');
  assertNoDialogs(settings, 'reset');
  await page.context().close();
});
