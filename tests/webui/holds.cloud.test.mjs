// Chargers held back as an owner meets them, in chromium with real clicks
// and keys: a Zaptec that the service holds stopped with a vehicle waiting
// shows the mode's own reason, never "Charger refused the current"; a
// Peblar in its start-up hold says on Charging and Health why and until
// when, in the installation's time, and a current, a stop or a start set
// during the hold says that it applies when the hold ends. Run by
// tests/webui/cloud_ns_browser.py inside a namespace where api.zaptec.com is
// the Zaptec simulator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, programFrom, shot, skipReason, withService } from './support.mjs';
import { DESKTOP, assertNoDialogs, healthRow, shotsAtBothSizes, signedInPage, waiter } from './pages.mjs';
import { autostartOff, live, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'holds-pw';
const ZAPTEC_USER = 'service@example.com';
const ZAPTEC_PASSWORD = 'the zaptec password';
const ZAPTEC_ID = 'c0ffee00-0000-4000-8000-00000000000a';
const PEBLAR_SIM = programFrom('CORVANE_PEBLAR_SIM', path.join(repoRoot, 'build/gxx/tools/corvane_peblar_sim'));
const cloudFiles = () => [process.env.CLOUD_NS_CERT, process.env.CLOUD_NS_KEY];
const skip = skipReason() || (!cloudFiles()[0] ? 'not inside a cloud namespace (run through tests/webui/cloud_ns_browser.py)' : false);
const ui = browserSuite({ skip, service: false });

const NO_AUTOSTART = 'controls:\n  autostart: false\n';
// A zone whose clock is never UTC's.
const ZONE = 'Asia/Kolkata';
const HOLD_WHY = 'its charger allows only 3 pauses in 10 minutes, and those before Corvane started are not known';

// Waits for a state of the page; when it does not come, fails with what
// the page showed, a screenshot and the service's output.
const until = waiter(shot, 'holds-failed-', ['state-title', 'charger-status', 'startstop', 'command-message', 'status-notes']);

// Every status-note code the page shows from now on, in window.__codes.
const watchNotes = (page) => page.evaluate(() => {
  window.__codes = new Set();
  const box = document.getElementById('status-notes');
  const note = () => box.querySelectorAll('.status-note').forEach((n) => window.__codes.add(n.dataset.code));
  note();
  new MutationObserver(note).observe(box, { childList: true, subtree: true });
});

test('a Zaptec held stopped with a vehicle waiting shows the mode\'s reason, not a refusal', { skip }, async () => {
  const [cert, key] = cloudFiles();
  const zaptec = new Sim([path.join(repoRoot, 'tools/zaptec_sim/zaptec_sim.py'), '--cert', cert, '--key', key,
    '--port', '443', '--username', ZAPTEC_USER, '--password', ZAPTEC_PASSWORD]);
  try {
    await zaptec.listening();
    const charger = 'charger_integration:\n  type: zaptec_cloud\n' +
      `  username: ${ZAPTEC_USER}\n  password: "${ZAPTEC_PASSWORD}"\n  charger_id: ${ZAPTEC_ID}\n`;
    await withService({ password: PASSWORD, charger, config: NO_AUTOSTART }, async ({ base, svc }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await watchNotes(page);
      await until(page, svc, () => document.getElementById('state-title').textContent === 'Live', 'live');
      await autostartOff(page);
      await mode(page, 0);
      await startStop(page, 'Stop charging');
      // The stop taken as it is: confirmed by the state the cloud reports.
      await until(page, svc, () => {
        const c = window.Corvane.app.live.st.snapshot?.charger_command;
        return c && c.status === 'confirmed' && c.command.kind === 'enabled' && c.command.value === false;
      }, 'the stop confirmed');
      await until(page, svc, () => !!document.querySelector('.status-note[data-code="manual"]'), 'the mode\'s reason');
      assert.equal(await page.textContent('#charger-status'), 'Charging stopped');
      const codes = await page.evaluate(() => [...window.__codes]);
      assert.ok(!codes.includes('charger_refused_current'), codes.join(', '));
      assert.doesNotMatch(svc.output, /Failed to write charger current limit/);
      await shotsAtBothSizes(page, shot, 'holds-zaptec-waiting', ['#status-notes']);

      await page.click('a[data-nav="status"]');
      await page.waitForSelector('#view-status:not([hidden])');
      await until(page, svc, () => !!document.querySelector('#health-list dt'), 'health shown');
      assert.equal(await healthRow(page, 'Status'), 'OK');
      assert.equal(await healthRow(page, 'Charging held'), null);
      assertNoDialogs(page, 'a Zaptec held stopped');
      await page.context().close();
    });
  } finally {
    zaptec.stop();
  }
});

test('a Peblar in its start-up hold says why and until when, and what is set applies when it ends', { skip }, async () => {
  const peblar = new Sim(['--vehicle', 'on', '--relays', 'on'], { program: PEBLAR_SIM });
  try {
    const port = await peblar.listening();
    const charger = `charger_integration:\n  type: peblar_modbus\n  host: 127.0.0.1\n  port: ${port}\n  unit_id: 255\n`;
    const config = NO_AUTOSTART + 'defaults:\n  intended_set_current: 10.0\n  station_max_current: 16.0\n' +
      `timezone: ${ZONE}\n`;
    await withService({ password: PASSWORD, charger, config }, async ({ base, svc }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await until(page, svc, () => document.getElementById('state-title').textContent === 'Live', 'live');
      await autostartOff(page);
      await mode(page, 0);
      await startStop(page, 'Start charging');
      const note = '.status-note[data-code="charger_resume_wait"]';
      await until(page, svc, (n) => !!document.querySelector(n), 'the hold explained', note);
      // The hold's end in the installation's zone, rounded up to its minute.
      const held = await page.evaluate(() => window.Corvane.app.live.st.latest.charging_held);
      const clock = held.clock;
      assert.equal(clock, new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
        .format(new Date(Date.parse(held.until) + 59000)));
      assert.equal(await page.textContent(note + ' .status-note-title'), `Resuming at ${clock}`);
      assert.equal(await page.textContent(note + ' .status-note-detail'),
        `Peblar: resuming at ${clock} — ${HOLD_WHY}. Charging stays paused until then; a current or start set now ` +
        'applies then.');
      assert.equal(await page.locator('.status-note[data-code="manual"]').count(), 0);

      // A current moved by keys during the hold.
      await live(page);
      await page.waitForFunction(() => !document.getElementById('current-slider').disabled);
      await page.focus('#current-slider');
      await page.keyboard.press('ArrowRight');
      await until(page, svc, (c) => document.getElementById('command-message').textContent ===
        `Current change to 11 A accepted; it applies when the hold ends at ${c}.`, 'the current said to wait', clock);
      await shotsAtBothSizes(page, shot, 'holds-peblar-current', ['#status-notes', '#command-message']);
      await until(page, svc, () => window.Corvane.app.live.st.snapshot.set_current === 11, 'the current in force');

      // Stop and start during the hold.
      await until(page, svc, () => document.getElementById('command-message').textContent === '', 'the message cleared');
      await page.click('#startstop');
      await until(page, svc, (c) => document.getElementById('command-message').textContent ===
        `Stop charging accepted; charging stays stopped when the hold ends at ${c}.`, 'the stop said to wait', clock);
      await until(page, svc, () => window.Corvane.app.live.st.snapshot.start_stop === 0, 'stopped');
      // Stopped: nothing is held back, the mode's own reason.
      await until(page, svc, () => !!document.querySelector('.status-note[data-code="manual"]'), 'the mode\'s reason');
      await startStop(page, 'Start charging');
      await until(page, svc, (c) => document.getElementById('command-message').textContent ===
        `Start charging accepted; charging starts when the hold ends at ${c}.`, 'the start said to wait', clock);
      await until(page, svc, (n) => !!document.querySelector(n), 'the hold explained again', note);

      await page.click('a[data-nav="status"]');
      await page.waitForSelector('#view-status:not([hidden])');
      await until(page, svc, () => [...document.querySelectorAll('#health-list dt')].some((dt) => dt.textContent === 'Charging held'),
        'the hold on Health');
      assert.equal(await healthRow(page, 'Status'), `OK, charging paused until ${clock}`);
      assert.equal(await healthRow(page, 'Charging held'), `Peblar: resuming at ${clock} — ${HOLD_WHY}`);
      await shotsAtBothSizes(page, shot, 'holds-peblar-health', ['#health-list']);
      assertNoDialogs(page, 'a Peblar in its hold');
      await page.context().close();
    });
  } finally {
    peblar.stop();
  }
});
