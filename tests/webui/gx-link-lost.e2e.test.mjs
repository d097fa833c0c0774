// Auto under the GX over MQTT with the GX's broker out of reach: the
// Charging view gives the status reason's words (the GX link lost since
// when, Auto waiting for the GX), and the Health view says the same on its
// status and GX control link rows, in the installation's time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, freePort, get, shot, skipReason, waitFor } from './support.mjs';
import { shotsAtBothSizes, watchDialogs, assertNoDialogs } from './pages.mjs';

const PASSWORD = 'gx-link-lost-pw';
const skip = skipReason() || false;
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
