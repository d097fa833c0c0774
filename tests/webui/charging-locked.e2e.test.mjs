// The locked charging controls show the values in force: a go-e
// (tools/goe_sim) charges in Manual mode with Autostart on and a current of
// 10 A; it stops answering, and a reload of the Charging view shows the
// controls locked as they are in force (Manual, "Stop charging", Autostart
// on, 10 A), as the service reports them, never the page's defaults, and no
// "Charging" explanation of the readings kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { get, goeSuite, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme } from './pages.mjs';
import { live, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'charging-locked-pw';
const DESKTOP = { width: 1280, height: 900 };
const skip = skipReason() || false;
const ui = goeSuite({ skip, password: PASSWORD });

// What the controls show: the pressed mode, the start/stop text, Autostart,
// the current, and whether each is locked.
const controls = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const pressed = document.querySelector('.mode-button[aria-pressed="true"]');
  return {
    mode: pressed ? pressed.textContent : null,
    startstop: $('startstop').textContent,
    autostart: $('autostart').checked,
    current: $('current-value').textContent,
    slider: $('current-slider').value,
    locked: [...document.querySelectorAll('.mode-button'), $('startstop'), $('autostart'), $('current-slider')]
      .every((el) => el.disabled || el.getAttribute('aria-disabled') === 'true'),
  };
});

// The current slider moved by keys to `amps` (from its lowest, 6 A), until
// a snapshot reports it: a change that met the controls locked (a reading
// late on a loaded machine) was not sent, and is made again.
async function setCurrent(page, amps) {
  for (;;) {
    await live(page);
    await page.waitForFunction(() => !document.getElementById('current-slider').disabled);
    await page.focus('#current-slider');
    await page.keyboard.press('Home');
    for (let a = 6; a < amps; a++) await page.keyboard.press('ArrowRight');
    await page.waitForFunction((want) => window.Corvane.app.live.st.snapshot.set_current === want ||
      /^Current change to \d+ A was not|^The current change to \d+ A was not sent/.test(document.getElementById('command-message').textContent), amps);
    if ((await page.evaluate(() => window.Corvane.app.live.st.snapshot.set_current)) === amps) return;
    await page.waitForFunction(() => document.getElementById('command-message').textContent === '');
  }
}

test('after a reload with the charger unreachable, the locked controls show the values in force', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: DESKTOP });
  await live(page);
  await mode(page, 0);
  // Autostart on, as built in; 10 A, moved by keys; charging started.
  await page.waitForFunction(() => window.Corvane.app.live.st.snapshot.auto_start === 1 &&
    document.getElementById('autostart').checked);
  await setCurrent(page, 10);
  await startStop(page, 'Start charging');
  const before = await controls(page);
  assert.deepEqual({ ...before, locked: false }, { mode: 'Manual', startstop: 'Stop charging', autostart: true, current: '10 A',
    slider: '10', locked: false });

  await page.waitForSelector('#status-notes .status-note[data-code="charging"]');

  // The go-e stops answering: the state panel says so, and no explanation of
  // the readings before stays under it; the view is loaded again.
  await ui.goe.command('hang on');
  try {
    await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger link disconnected');
    await page.waitForFunction(() => window.Corvane.app.live.st.latest.modbus_connected === false);
    assert.equal(await page.locator('#status-notes .status-note[data-tone="info"]').count(), 0);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger link disconnected');
    await page.waitForFunction(() => window.Corvane.app.live.st.latest !== null);
    const auth = await sessionCookie(ui.chromium, ui.base, PASSWORD);
    assert.equal(JSON.parse((await get(ui.port, '/api/autostart', auth)).body).value, 1);
    const status = JSON.parse((await get(ui.port, '/api/status', auth)).body);
    assert.equal(status.start_stop, 1);
    assert.equal(status.modbus_connected, false);
    assert.deepEqual(await controls(page), { mode: 'Manual', startstop: 'Stop charging', autostart: true, current: '10 A',
      slider: '10', locked: true });

    for (const [viewport, size] of [[DESKTOP, 'desktop'], [PHONE, 'phone']]) {
      await page.setViewportSize(viewport);
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme);
        await assertFitsWidth(page, `locked controls ${size} ${theme}`, ['#controls', '#state-panel']);
        await shot(page, `charging-locked-${size}-${theme}`);
      }
    }
  } finally {
    await ui.goe.command('normal');
  }
  assertNoDialogs(page, 'locked controls');
  await page.context().close();
});
