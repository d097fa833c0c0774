// The GX pairing and VRM panels of the settings view in chromium, against
// the project's simulators: the GX token API (tools/gx_token_api_sim) with
// mosquitto over TLS on an extra loopback address that plays the GX, and the
// VRM API (tools/vrm_sim) that the service reaches through the service
// harness. Pairing is tried while the GX's pairing window is closed and
// succeeds once it opens; VRM asks for the Portal ID when discovery fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PY, Service, Sim, browserSuite, cannotRunHere, get, programFrom, scratchDir, shot, skipReason, waitFor } from './support.mjs';
import { repoRoot } from './load.mjs';

const PASSWORD = 'settings-gx-pw';
const GX = '192.0.2.10';
const DEVICE = 'CV_WEBUI';
const HARNESS = programFrom('CORVANE_SERVICE_HARNESS', path.join(repoRoot, 'build/test/tools/corvane_service_harness'));
const has = (tool) => spawnSync('sh', ['-c', 'command -v ' + tool]).status === 0;
const missing = ['mosquitto', 'mosquitto_passwd', 'openssl', 'ip'].find((t) => !has(t));
const skip =
  skipReason() || cannotRunHere(!fs.existsSync(HARNESS) ? 'no service harness at ' + HARNESS : missing ? missing + ' is not installed' : null) || false;

class HarnessService extends Service {
  constructor(args) {
    super();
    this.args = args;
  }
  async start(port) {
    this.proc = spawn(HARNESS, [...this.args, '--'], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    await waitFor(async () => (await get(port, '/api/health'))?.status === 200, 'corvane health');
  }
}

let broker, tokenApi, vrm, work;

const ui = browserSuite({
  skip,
  password: PASSWORD,
  config: `victron_mqtt:\n  enabled: true\n  broker_host: "${GX}"\n  broker_port: 1883\n` +
    `  client_id: corvane-webui\n  device_id: ${DEVICE}\n  management_ip: 127.0.0.1\n`,
  setUp: async (s) => {
    work = scratchDir('corvane-settings-gx-');
    const run = (cmd, args) => {
      const r = spawnSync(cmd, args, { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(cmd + ' failed: ' + r.stderr);
    };
    // The GX: an address of its own, mosquitto over TLS, the token API on 443.
    run('ip', ['addr', 'replace', GX + '/32', 'dev', 'lo']);
    const cert = path.join(work, 'gx.crt');
    const key = path.join(work, 'gx.key');
    run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
      '-subj', '/CN=venus.local', '-keyout', key, '-out', cert]);
    const passwd = path.join(work, 'passwd');
    run('mosquitto_passwd', ['-b', '-c', passwd, 'someone', 'else']);
    fs.writeFileSync(path.join(work, 'mosquitto.conf'),
      `listener 8883 ${GX}\ncertfile ${cert}\nkeyfile ${key}\npassword_file ${passwd}\n` +
      'allow_anonymous false\npersistence false\nuser root\n');
    broker = spawn('mosquitto', ['-c', path.join(work, 'mosquitto.conf')], { stdio: 'ignore' });
    tokenApi = new Sim([path.join(repoRoot, 'tools/gx_token_api_sim/gx_token_api_sim.py'), '--cert', cert, '--key', key,
      '--passwd', passwd, '--host', GX, '--port', '443', '--mosquitto-pid', String(broker.pid), '--mode', '403']);
    await tokenApi.listening();
    // VRM, with a test CA the service is told to trust.
    run(PY, [path.join(repoRoot, 'tests/e2e/cloud_ns.py'), 'certs', work, '127.0.0.1']);
    vrm = new Sim([path.join(repoRoot, 'tools/vrm_sim/vrm_sim.py'), '--cert', path.join(work, 'server.pem'),
      '--key', path.join(work, 'server.key')]);
    const vrmPort = await vrm.listening();
    s.svc = new HarnessService(['--vrm-api-base', `https://127.0.0.1:${vrmPort}/v2`,
      '--extra-ca-file', path.join(work, 'ca.pem')]);
  },
  tearDown: () => {
    if (broker) broker.kill('SIGTERM');
    const failed = [];
    for (const sim of [tokenApi, vrm]) {
      try {
        sim?.stop();
      } catch (e) {
        failed.push(e);
      }
    }
    if (failed.length) throw failed[0];
  },
});

async function settingsPage(tab) {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } },
    '/#view=config&config-tab=' + tab);
  await page.waitForSelector('#settings-form fieldset.settings-section');
  return page;
}

test('VRM: Portal ID asked for when discovery fails, connect, refresh, disconnect', { skip }, async () => {
  const page = await settingsPage('corvane');
  await page.waitForSelector('#vrm-state p');
  assert.equal(await page.textContent('#vrm-state'), 'Not connected to VRM. Session prices use the static rate.');
  assert.equal(await page.isVisible('#vrm-portal'), false);

  await page.click('#vrm-token');
  await page.keyboard.type('vrm-test-token');
  await page.click('#vrm-connect');
  await page.waitForSelector('#vrm-portal', { state: 'visible' });
  assert.match(await page.textContent('#vrm-message'), /Portal ID/);
  assert.equal(await page.inputValue('#vrm-token'), '', 'the token field is emptied');

  await page.click('#vrm-token');
  await page.keyboard.type('vrm-test-token');
  await page.click('#vrm-portal');
  await page.keyboard.type(' c0619ab1b2c3 ');
  await page.click('#vrm-connect');
  // A failed connect shows its reason in the message line: name it if the
  // connection never comes.
  await page.waitForFunction(() => document.getElementById('vrm-connect').textContent === 'Replace VRM connection')
    .catch(async (e) => {
      throw new Error(`${e.message}; the page says: ${await page.textContent('#vrm-message')}`);
    });
  assert.match(await page.textContent('#vrm-state'), /Connected to VRM installation c0619ab1b2c3 \(site 151734\)\./);
  assert.equal(await page.inputValue('#vrm-token'), '');
  const sent = (await vrm.command('requests')).map((l) => JSON.parse(l));
  assert.ok(sent.some((r) => r.path.endsWith('/get-site-id') && JSON.stringify(r.body).includes('c0619ab1b2c3')));
  await page.click('#vrm-refresh');
  await page.waitForSelector('#vrm-state p');
  await shot(page, 'settings-vrm-connected');

  await page.click('#vrm-disconnect');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('vrm-connect').textContent === 'Connect to VRM');
  assert.equal(await page.textContent('#vrm-state'), 'Not connected to VRM. Session prices use the static rate.');
  await page.context().close();
});

test('GX pairing: retried while the window is closed, paired once it opens, forgotten', { skip }, async () => {
  const page = await settingsPage('victron_gx');
  await page.waitForSelector('#gx-pairing-state');
  assert.equal(await page.textContent('#gx-pairing-state'), `Not paired with the GX at ${GX}.`);
  await page.click('#gx-pair');
  await page.waitForSelector('#gx-pairing-error');
  assert.match(await page.textContent('#gx-pairing-error'), /^The GX is not in pairing mode\./);
  await shot(page, 'settings-gx-pairing-waiting');
  // The page tries again on its own; the operator opens the window meanwhile.
  await waitFor(async () => Number((await tokenApi.command('count'))[0]) >= 2, 'a second pairing attempt');
  await tokenApi.command('mode ok');
  await page.waitForFunction((gx) => document.getElementById('gx-pairing-state').textContent === `Paired with the GX at ${gx}.`, GX);
  assert.match(await page.textContent('#gx-pairing'), new RegExp(`token/evcharger/${DEVICE}`));
  await shot(page, 'settings-gx-paired');

  await page.click('#gx-forget');
  await page.click('#confirm-ok');
  await page.waitForFunction((gx) => document.getElementById('gx-pairing-state').textContent === `Not paired with the GX at ${gx}.`, GX);

  // Shown only while the form has MQTT control on with a broker elsewhere.
  await page.check('#settings-advanced');
  await page.locator('[data-path="victron_mqtt.enabled"] input').click();
  assert.equal(await page.isVisible('#gx-pairing'), false);
  await page.locator('[data-path="victron_mqtt.enabled"] input').click();
  await page.waitForSelector('#gx-pairing', { state: 'visible' });
  await page.context().close();
});
