// Auto under the GX over MQTT with the GX's broker out of reach: the
// Charging view gives the status reason's words (the GX link lost since
// when, Auto waiting for the GX), and the Health view says the same on its
// status and GX control link rows, in the installation's time. With the
// broker there (mosquitto on loopback), entering Auto under the GX is said
// as a registration with the GX, never as a lost link, until the broker
// stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Service, browserSuite, cannotRunHere, freePort, get, scratchDir, shot, skipReason, waitFor, withService } from './support.mjs';
import { DESKTOP, healthRow, shotsAtBothSizes, signedInPage, watchDialogs, assertNoDialogs, waiter } from './pages.mjs';
import { live, mode } from './charging-actions.mjs';

const PASSWORD = 'gx-link-lost-pw';
const hasMosquitto = spawnSync('sh', ['-c', 'command -v mosquitto']).status === 0;
const skip = skipReason() || cannotRunHere(hasMosquitto ? null : 'mosquitto is not installed') || false;
// A broker port where nothing listens: the producer's every attempt fails.
const ui = browserSuite({
  skip,
  password: PASSWORD,
  setUp: async (ui) => {
    // The demo charger with a vehicle waiting.
    ui.svc = new Service();
    fs.writeFileSync(path.join(ui.svc.dataDir, 'demo-state.json'), '"ready"');
    return {
      config: `timezone: Europe/Amsterdam\nevcs:\n  auto_mode_type: gx_controlled\n` +
        `victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: ${await freePort()}\n` +
        '  client_id: corvane-webui\n  device_id: CV_LINK_LOST\n  management_ip: 127.0.0.1\n',
    };
  },
});

// 19:36 from "2026-12-25T18:36:10Z" in the installation's zone.
const clock = (iso) => new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Amsterdam', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(iso));

test('a lost GX link is said on the Charging and Health views, with its time', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  watchDialogs(page);
  await page.click('.mode-button[data-mode="1"]');
  await page.waitForSelector('.mode-button[data-mode="1"][aria-pressed="true"]');

  // The status the page's own session reads.
  const status = await waitFor(async () => {
    const doc = await page.evaluate(() => fetch('/api/status', { cache: 'no-store' }).then((r) => r.json()));
    return doc && doc.status_reason && doc.status_reason.code === 'gx_link_lost' && doc;
  }, 'the GX link lost in the status');
  const since = status.gx_control_link_down_since;
  assert.match(status.status_reason.detail, new RegExp(`has been lost since ${clock(since)}\\. Auto mode waits for the GX`));

  // The Charging view: the status reason as the status gives it.
  const note = page.locator('#status-notes .status-note[data-code="gx_link_lost"]');
  await note.waitFor();
  assert.equal(await note.locator('.status-note-title').textContent(), 'GX link lost');
  assert.equal(await note.locator('.status-note-detail').textContent(), status.status_reason.detail);
  await shotsAtBothSizes(page, shot, 'gx-link-lost-charging', ['#status-notes']);

  // The Health view: the status row and the GX control link row.
  await page.goto(ui.base + '/#view=status');
  const row = (label) => page.locator(`#health-list dt:text-is("${label}") + dd`);
  await row('GX control link').waitFor();
  await waitFor(async () => (await row('GX control link').textContent()).startsWith('Lost'), 'the link row');
  assert.equal(await row('GX control link').textContent(), `Lost since ${clock(since)}: Auto waits for the GX`);
  assert.equal(await row('GX control link').getAttribute('data-tone'), 'error');
  assert.equal(await row('Status').textContent(), `GX link lost since ${clock(since)}`);
  assert.equal((await get(ui.port, '/api/health')).status, 200);
  await shotsAtBothSizes(page, shot, 'gx-link-lost-health', ['#health-list']);
  assertNoDialogs(page, 'the GX link lost');
});

// Mosquitto of its own on a free loopback port, once it takes connections.
async function startBroker() {
  const port = await freePort();
  const conf = path.join(scratchDir('corvane-gx-broker-'), 'mosquitto.conf');
  fs.writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n`);
  const proc = spawn('mosquitto', ['-c', conf], { stdio: 'ignore' });
  await waitFor(() => new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => c.end(() => resolve(true)));
    c.on('error', () => resolve(false));
  }), 'mosquitto listening', 10000);
  return { port, proc };
}

// Every status note of the Charging view ("notes": "code: text"), or every
// Status and GX control link row of the Health view ("health": "label:
// text"), that the page shows from now on, in window.__texts.
const recordTexts = (page, what) => page.evaluate((what) => {
  window.__texts = new Set();
  const box = document.getElementById(what === 'notes' ? 'status-notes' : 'health-list');
  const read = what === 'notes'
    ? () => [...box.querySelectorAll('.status-note')].map((n) => n.dataset.code + ': ' + n.textContent)
    : () => [...box.querySelectorAll('dt')].filter((d) => ['Status', 'GX control link'].includes(d.textContent))
      .map((d) => d.textContent + ': ' + d.nextElementSibling.textContent);
  const take = () => read().forEach((t) => window.__texts.add(t));
  take();
  new MutationObserver(take).observe(box, { childList: true, subtree: true, characterData: true });
}, what);
const recorded = (page) => page.evaluate(() => [...window.__texts]);
const LOST_WORDS = /gx_link_lost|GX link lost|Lost|Check the GX and its network connection/;

test('entering Auto under the GX is a registration with it, not a lost link; a stopped broker is lost', { skip }, async () => {
  const broker = await startBroker();
  try {
    const config = `timezone: Europe/Amsterdam\ncontrols:\n  autostart: false\nevcs:\n  auto_mode_type: gx_controlled\n` +
      `victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: ${broker.port}\n` +
      '  client_id: corvane-webui-entry\n  device_id: CV_ENTRY\n  management_ip: 127.0.0.1\n';
    const svc = new Service();
    fs.writeFileSync(path.join(svc.dataDir, 'demo-state.json'), '"ready"');
    await withService({ password: PASSWORD, config, svc }, async ({ base }) => {
      const until = waiter(shot, 'gx-entry-failed-', ['state-title', 'status-notes', 'health-list']);
      const charging = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      watchDialogs(charging);
      await live(charging);
      await mode(charging, 0);
      // The producer's session is up (it connects 17 s after the start).
      await waitFor(() => charging.evaluate(() => fetch('/api/health', { cache: 'no-store' }).then((r) => r.json())
        .then((h) => h.gx_control_link === 'up')), 'the GX control link up');
      const health = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP }, '/#view=status');
      await until(health, svc, () => [...document.querySelectorAll('#health-list dt')].some((d) => d.textContent === 'GX control link'),
        'the GX control link row');
      await recordTexts(health, 'health');
      await recordTexts(charging, 'notes');

      await mode(charging, 1);
      await until(charging, svc, () => !!document.querySelector('.status-note[data-code="gx_registering"]'), 'the registration said');
      await until(health, svc, () => [...document.querySelectorAll('#health-list dt')]
        .some((d) => d.textContent === 'GX control link' && d.nextElementSibling.textContent === 'Registering with the GX'),
      'the registration on Health');
      assert.equal(await charging.textContent('.status-note[data-code="gx_registering"] .status-note-title'), 'Registering with the GX');
      await shotsAtBothSizes(charging, shot, 'gx-entry-registering-charging', ['#status-notes']);
      await shotsAtBothSizes(health, shot, 'gx-entry-registering-health', ['#health-list']);
      // Registered, with no GX to take control: Auto waits for it.
      await until(charging, svc, () => !!document.querySelector('.status-note[data-code="gx_awaiting_control"]'), 'Auto waiting for the GX');
      assert.equal(await charging.textContent('.status-note[data-code="gx_awaiting_control"] .status-note-title'), 'Waiting for the GX');
      await until(health, svc, () => [...document.querySelectorAll('#health-list dt')]
        .some((d) => d.textContent === 'GX control link' && d.nextElementSibling.textContent === 'Up'), 'the link up again');
      await shotsAtBothSizes(charging, shot, 'gx-entry-awaiting-charging', ['#status-notes']);
      const notes = await recorded(charging);
      const rows = await recorded(health);
      assert.ok(notes.some((t) => t.startsWith('gx_registering: ')), notes.join('\n'));
      assert.deepEqual(notes.filter((t) => LOST_WORDS.test(t)), [], notes.join('\n'));
      assert.ok(rows.includes('GX control link: Registering with the GX'), rows.join('\n'));
      assert.deepEqual(rows.filter((t) => LOST_WORDS.test(t)), [], rows.join('\n'));
      assert.equal(await healthRow(health, 'Status'), 'OK');

      // The broker stops: that link is lost, and said so.
      broker.proc.kill('SIGTERM');
      await until(charging, svc, () => !!document.querySelector('.status-note[data-code="gx_link_lost"]'), 'the loss said');
      assert.match(await charging.textContent('.status-note[data-code="gx_link_lost"] .status-note-detail'),
        /^The MQTT link to the Victron GX has been lost since \d\d:\d\d\. .*Check the GX and its network connection\.$/);
      await until(health, svc, () => [...document.querySelectorAll('#health-list dt')]
        .some((d) => d.textContent === 'GX control link' && /^Lost since \d\d:\d\d: Auto waits for the GX$/.test(d.nextElementSibling.textContent)),
      'the loss on Health');
      assertNoDialogs(charging, 'entering Auto under the GX');
      await charging.context().close();
      await health.context().close();
    });
  } finally {
    broker.proc.kill('SIGTERM');
  }
});
