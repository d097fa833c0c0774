// Runs corvane for the browser tests: a data directory of its own, a free
// loopback port, and headless Debian chromium through playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { repoRoot } from './load.mjs';

export const BIN = process.env.CORVANE_BIN || path.join(repoRoot, 'build/test/src/corvane');
export const SHOTS = process.env.CORVANE_SCREENSHOTS || path.join(repoRoot, 'build/test/webui-screenshots');
export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

export function skipReason() {
  if (!fs.existsSync(BIN)) return 'no corvane binary at ' + BIN;
  if (!fs.existsSync(CHROMIUM)) return 'no chromium at ' + CHROMIUM;
  const ifaces = Object.keys(os.networkInterfaces());
  if (ifaces.some((n) => n !== 'lo')) return 'not inside a private network namespace (run through tools/private_net.py)';
  return null;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// A GET that gives null when the service stays silent for `timeout` ms. The
// health polls want a quick no; a signed request waits long, as its password
// check takes seconds on a loaded machine under the sanitizers (and one with
// a session cookie may queue behind such a check).
export function get(port, p, headers = {}, timeout = headers.authorization || headers.cookie ? 60000 : 3000) {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port, path: p, rejectUnauthorized: false, headers, timeout }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(what + ' not reached');
    await sleep(200);
  }
}

export class Service {
  constructor(dataDir) {
    this.dataDir = dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-webui-'));
    this.proc = null;
    this.output = '';
    this.bin = BIN;
    this.args = [];
    // The log file's colour codes, as a service started without NO_COLOR writes them.
    this.colour = false;
  }
  env() {
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('CORVANE_')));
    env.CORVANE_DATA_DIR = this.dataDir;
    if (this.colour) delete env.NO_COLOR;
    else env.NO_COLOR = '1';
    env.ASAN_OPTIONS = env.ASAN_OPTIONS || 'detect_leaks=0';
    return env;
  }
  configure(port, password, extra = '') {
    fs.mkdirSync(this.dataDir, { recursive: true });
    fs.writeFileSync(path.join(this.dataDir, 'config.yaml'),
      'charger_integration:\n  type: dummy\n' +
      `web:\n  host: 127.0.0.1\n  port: ${port}\n  auth_enabled: true\n  username: admin\n  password: ${password}\n` +
      'modbus_server:\n  enabled: false\n' + extra);
  }
  async start(port) {
    this.proc = spawn(this.bin, this.args, { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    await waitFor(async () => (await get(port, '/api/health'))?.status === 200, 60000, 'corvane health');
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const p = this.proc;
    const done = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    const t = setTimeout(() => p.kill('SIGKILL'), 15000);
    await done;
    clearTimeout(t);
  }
  demoState(state) {
    const r = spawnSync(BIN, ['--demo-state', state], { env: this.env(), encoding: 'utf8', timeout: 30000 });
    if (r.status !== 0) throw new Error('--demo-state failed: ' + r.stderr);
  }
  readState() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'state.json'), 'utf8'));
  }
}

export async function browser() {
  const { chromium } = await import(path.join(repoRoot, 'node_modules/playwright-core/index.mjs'));
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
  if (process.env.CORVANE_SCREENSHOTS_ALL) await shotEveryForm(page, name);
}

// For looking at a page in every form it must work in: the shot also at
// desktop and phone size, in both themes, as <name>-<width>-<theme>.png. A
// page that moves on meanwhile (a restart wait reloading) keeps the shots
// taken so far; the test goes on as without them.
async function shotEveryForm(page, name) {
  try {
    const vp = page.viewportSize();
    const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    for (const [w, h] of [[1280, 900], [390, 844]]) for (const t of ['light', 'dark']) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), t);
      await page.screenshot({ path: path.join(SHOTS, `${name}-${w}-${t}.png`), fullPage: true });
    }
    if (vp) await page.setViewportSize(vp);
    if (theme) await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), theme);
  } catch (e) {
    console.error(`screenshots of ${name} in every form stopped: ${e.message}`);
  }
}

// What the viewport shows, for a part of a long page scrolled into view.
export async function shotView(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// The system's python, which has the simulators' modules (aiohttp).
export const PY = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// A simulator of tools/ speaking the "listening PORT" and command-line
// protocol: `command` sends one line and gives the lines before its "ok".
export class Sim {
  constructor(args) {
    this.proc = spawn(PY, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
  }
  async listening() {
    const { value } = await this.lines.next();
    if (!/^listening \d+/.test(value || '')) throw new Error('the simulator said ' + value);
    return Number(value.split(' ')[1]);
  }
  async command(text) {
    this.proc.stdin.write(text + '\n');
    const out = [];
    for (;;) {
      const { value, done } = await this.lines.next();
      if (done) throw new Error('the simulator ended during ' + text);
      if (value === 'ok') return out;
      out.push(value);
    }
  }
  stop() {
    this.proc.kill('SIGTERM');
  }
}
