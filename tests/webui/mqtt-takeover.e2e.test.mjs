// Another client on the GX broker connecting with this station's MQTT client
// id (mosquitto and a paho-mqtt client, tests/webui/mqtt_rival.py): the
// Health view says so in the owner's words, with the id and what to do, and
// the row goes once the rival is gone and a session stands again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Sim, browserSuite, cannotRunHere, shot, skipReason } from './support.mjs';
import { assertNoDialogs, healthRow, shotsAtBothSizes, waiter, watchDialogs } from './pages.mjs';
import { repoRoot } from './load.mjs';

const PASSWORD = 'mqtt-takeover-pw';
// The file keeps the built-in client id: the station connects as the
// built-in id with its device id.
const OWN_ID = 'corvane-victron-mqtt-CV_TAKEOVER';
const has = (tool) => spawnSync('sh', ['-c', 'command -v ' + tool]).status === 0;
const skip = skipReason() || cannotRunHere(has('mosquitto') ? null : 'mosquitto is not installed') || false;
const until = waiter(shot, 'mqtt-takeover-failed-', ['health-list']);

let rival;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  setUp: async () => {
    rival = new Sim([path.join(repoRoot, 'tests/webui/mqtt_rival.py')]);
    const port = await rival.listening();
    return {
      config: `victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: ${port}\n` +
        '  device_id: CV_TAKEOVER\n  management_ip: 127.0.0.1\n',
    };
  },
  tearDown: () => rival?.stop(),
});

test('a session taken over on the GX broker is said on Health until the link stands again', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=status');
  watchDialogs(page);
  await page.waitForSelector('#health-list dt');
  assert.equal(await healthRow(page, 'GX broker session'), null);

  await rival.command('take ' + OWN_ID);
  const taken = (l) => {
    const dt = [...document.querySelectorAll('#health-list dt')].find((d) => d.textContent === l);
    return dt && dt.nextElementSibling.textContent.startsWith('Taken over');
  };
  await until(page, ui.svc, taken, 'the takeover on Health', 'GX broker session');
  assert.equal(await healthRow(page, 'GX broker session'),
    `Taken over: another client connects as ${OWN_ID}, and the GX broker drops this station. ` +
    'Give each installation its own MQTT client ID in Settings (Advanced GX MQTT control).');
  const tone = await page.evaluate(() => [...document.querySelectorAll('#health-list dt')]
    .find((d) => d.textContent === 'GX broker session').nextElementSibling.dataset.tone);
  assert.equal(tone, 'error');
  await shotsAtBothSizes(page, shot, 'mqtt-takeover-health', ['#health-list']);

  // The rival goes: once a session has stood, the row goes too.
  await rival.command('release');
  const gone = (l) => ![...document.querySelectorAll('#health-list dt')].some((d) => d.textContent === l);
  await until(page, ui.svc, gone, 'the takeover gone from Health', 'GX broker session');
  assert.match(ui.svc.output, /Victron MQTT transport restored/);
  assertNoDialogs(page, 'the MQTT takeover');
});
