// Runs corvane for the browser tests: a data directory of its own, a free
// loopback port, and headless Debian chromium through playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, afterEach, before, beforeEach } from 'node:test';
import { repoRoot } from './load.mjs';
import { signedInPage } from './pages.mjs';

// The program that the environment variable `variable` names (ctest sets
// them): one it names that does not exist fails the file at once, never a
// skip. Without the variable, `fallback`, whose absence a file may skip for.
export function programFrom(variable, fallback) {
  const named = process.env[variable];
  if (named && !fs.existsSync(named)) throw new Error(`${variable} names ${named}, which does not exist`);
  return named || fallback;
}

export const BIN = programFrom('CORVANE_BIN', path.join(repoRoot, 'build/test/src/corvane'));
export const SHOTS = process.env.CORVANE_SCREENSHOTS || path.join(repoRoot, 'build/test/webui-screenshots');
export const CHROMIUM = programFrom('CORVANE_CHROMIUM', '/usr/bin/chromium');

// Why this machine cannot run a browser test file, or null. Under
// `make test` (CORVANE_ALL_TESTS_REQUIRED set) a reason fails the file
// instead, saying why: node's test runner exits 0 for a skip, so ctest would
// count it as passed, and a green `make test` must have run every test.
export function cannotRunHere(reason) {
  if (reason && process.env.CORVANE_ALL_TESTS_REQUIRED) {
    throw new Error('this machine cannot run this test: ' + reason + '; make test runs every test');
  }
  return reason || null;
}

function machineReason() {
  if (!fs.existsSync(BIN)) return 'no corvane binary at ' + BIN;
  if (!fs.existsSync(CHROMIUM)) return 'no chromium at ' + CHROMIUM;
  const ifaces = Object.keys(os.networkInterfaces());
  if (ifaces.some((n) => n !== 'lo')) return 'not inside a private network namespace (run through tools/private_net.py)';
  return null;
}

export function skipReason() {
  return cannotRunHere(machineReason());
}

// A new directory under the system's temporary directory, removed with
// everything in it when the test file's process ends (a test that fails
// has printed what it needs by then).
const scratchDirs = [];
process.on('exit', () => {
  for (const d of scratchDirs) fs.rmSync(d, { recursive: true, force: true });
});
export function scratchDir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratchDirs.push(d);
  return d;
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

// A PUT of `body` as JSON, as another browser or a script sends it: the
// status, headers and text of the answer.
export function put(port, p, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = https.request({ host: '127.0.0.1', port, path: p, method: 'PUT', rejectUnauthorized: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data), ...headers } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, what, ms = PATIENCE) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(what + ' not reached');
    await sleep(200);
  }
}

// Every service a browser test file started, in order, stopped or not: a
// failed test keeps the output of those it started (`keepFailure`).
const servicesStarted = [];

export class Service {
  constructor(dataDir) {
    this.dataDir = dataDir || scratchDir('corvane-webui-');
    this.proc = null;
    this.output = '';
    this.bin = BIN;
    this.args = [];
    // The log file's colour codes, as a service started without NO_COLOR writes them.
    this.colour = false;
    // How long `stop` waits for the end after SIGTERM.
    this.stopLimit = 60000;
  }
  env() {
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('CORVANE_')));
    env.CORVANE_DATA_DIR = this.dataDir;
    if (this.colour) delete env.NO_COLOR;
    else env.NO_COLOR = '1';
    env.ASAN_OPTIONS = env.ASAN_OPTIONS || 'detect_leaks=0';
    return env;
  }
  // "config.yaml" with `charger` (the demo charger by default), the web
  // interface on `port` for "admin" with `password`, no EVCS server, then `extra`.
  configure(port, password, extra = '', charger = 'charger_integration:\n  type: dummy\n') {
    fs.mkdirSync(this.dataDir, { recursive: true });
    fs.writeFileSync(path.join(this.dataDir, 'config.yaml'), charger +
      `web:\n  host: 127.0.0.1\n  port: ${port}\n  auth_enabled: true\n  username: admin\n  password: ${password}\n` +
      'modbus_server:\n  enabled: false\n' + extra);
  }
  async start(port) {
    this.proc = spawn(this.bin, this.args, { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    servicesStarted.push(this);
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    try {
      await waitFor(async () => (await get(port, '/api/health'))?.status === 200, 'corvane health');
    } catch (e) {
      e.message += '; its last output:\n' + this.output.slice(-4000);
      throw e;
    }
  }
  // Stops the service (once; again does nothing) with SIGTERM and waits for
  // its end. One that had ended by itself, maybe after the test's last
  // check, fails the test; so does one whose stop crashes, ends with an
  // exit status other than 0, or takes longer than a minute (it is killed).
  async stop() {
    const p = this.proc;
    if (!p || this.stoppedProc === p) return;
    this.stoppedProc = p;
    const name = `${path.basename(String(p.spawnfile))} (pid ${p.pid})`;
    const how = () => (p.signalCode ? 'signal ' + p.signalCode : 'exit status ' + p.exitCode);
    const last = () => '; its last output:\n' + this.output.slice(-4000);
    if (p.exitCode !== null || p.signalCode !== null)
      throw new Error(`${name} ended by itself (${how()}) before the test stopped it` + last());
    const done = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    let killed = false;
    const t = setTimeout(() => {
      killed = true;
      p.kill('SIGKILL');
    }, this.stopLimit);
    await done;
    clearTimeout(t);
    if (killed) throw new Error(`${name} did not end within ${this.stopLimit / 1000} s of SIGTERM, and was killed` + last());
    if (p.exitCode !== 0 && p.signalCode !== 'SIGTERM') throw new Error(`${name} ended with ${how()} when stopped` + last());
  }
  demoState(state) {
    const r = spawnSync(BIN, ['--demo-state', state], { env: this.env(), encoding: 'utf8', timeout: 30000 });
    if (r.status !== 0) throw new Error('--demo-state failed: ' + r.stderr);
  }
  readState() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'state.json'), 'utf8'));
  }
}

// A service on a GX ("/etc/venus/machine" exists), made for it alone: a
// mount namespace whose root is a tmpfs with the host's directories bound
// in, "/etc" an overlay that adds "venus/machine", "/run" a fresh tmpfs and
// "/data" a temporary directory (`work`/data) holding "corvane/config.yaml"
// and a copy of the program as "corvane/corvane". Nothing outside the
// temporary directory changes.
export function gxMachineSkipReason() {
  return cannotRunHere(spawnSync('unshare', ['-m', 'true']).status !== 0 ? 'no mount namespace can be made here' : null);
}

// Run as `sh -c GX_ROOT sh WORK PROGRAM`: the GX paths, then the program.
const GX_ROOT = `set -e
W=$1; shift
R=$W/root
mkdir -p $R $W/etc-upper $W/etc-work
mount -t tmpfs -o mode=755 tmpfs $R
for d in /*; do
  n=\${d#/}
  case $n in data|run|etc|lost+found) continue;; esac
  if [ -L "$d" ]; then ln -s "$(readlink "$d")" "$R/$n"
  elif [ -d "$d" ]; then mkdir "$R/$n"; mount --rbind "$d" "$R/$n"
  fi
done
mkdir $R/etc $R/run $R/data
mount -t overlay overlay -o lowerdir=/etc,upperdir=$W/etc-upper,workdir=$W/etc-work $R/etc
mkdir -p $R/etc/venus
echo einstein > $R/etc/venus/machine
mount -t tmpfs -o mode=755 tmpfs $R/run
mount --bind $W/data $R/data
exec chroot $R "$@"`;

export class GxMachineService extends Service {
  constructor() {
    const work = scratchDir('corvane-gx-');
    super(path.join(work, 'data', 'corvane'));
    this.work = work;
  }
  async start(port) {
    const program = path.join(this.dataDir, 'corvane');
    try {
      fs.linkSync(BIN, program);
    } catch (_) {
      fs.copyFileSync(BIN, program);
    }
    const env = this.env();
    env.CORVANE_DATA_DIR = '/data/corvane';
    this.proc = spawn('unshare', ['-m', 'sh', '-c', GX_ROOT, 'sh', this.work, '/data/corvane/corvane'],
      { env, cwd: '/', stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    await waitFor(async () => {
      if (this.proc.exitCode !== null) throw new Error('corvane on the GX ended:\n' + this.output.slice(-4000));
      return (await get(port, '/api/health'))?.status === 200;
    }, 'corvane health on the GX');
  }
}

// How long a page may take to show what a step waits for. Playwright's own
// 30 s is for a machine of its own; in the suite on two cores four browser
// tests share them with their services and with the other tests, and a step
// that takes a second alone (a sign-in's password check, a charger list the
// GX's manager program answers) has taken more than 30. Every wait of a page
// and of a navigation has this patience unless a step names a longer one;
// a wait that ends early is never a failure, so nothing checked is weaker.
export const PATIENCE = 180000;

export async function browser() {
  const { chromium } = await import(path.join(repoRoot, 'node_modules/playwright-core/index.mjs'));
  const b = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  const newContext = b.newContext.bind(b);
  b.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(PATIENCE);
    context.setDefaultNavigationTimeout(PATIENCE);
    return context;
  };
  return b;
}

// A service of its own for one test: "config.yaml" written as `configure`
// does, started on a free port, given to `use` with its `port` and `base`,
// and stopped after it however it ends.
export async function withService({ password, config = '', charger, svc = new Service() }, use) {
  const port = await freePort();
  svc.configure(port, password, config, charger);
  try {
    await svc.start(port);
    return await use({ svc, port, base: `https://127.0.0.1:${port}` });
  } finally {
    await svc.stop();
  }
}

// The frame of a browser test file, as hooks of node:test: before its tests
// a service of its own and headless chromium, after them both stopped, and
// then what the file started besides. The fields of the object it gives are
// set by the time the tests run: `svc`, `port`, `base` (the service's https
// address) and `chromium`. Options:
//   skip      the file's reason to skip, or false; with a reason nothing starts
//   password  writes "config.yaml" as `Service.configure` does, with `config`
//             and `charger`; without one the service starts on its data
//             directory as it finds it (a first run)
//   config    more settings, as YAML
//   charger   the charger's settings, as YAML (the demo charger by default)
//   port      a fixed port instead of a free one (a first run listens on 8088)
//   service   false: none before the tests; the file starts its own (on
//             `port`, if one is given), and what it leaves in `svc` is stopped
//             after them
//   setUp     (ui) before the service starts: simulators, files of the data
//             directory, or `svc` set to a service of another kind; it may
//             give `config` and `charger` that depend on what it started
//   started   (ui) once the service answers, before the browser starts
//   tearDown  (ui) after the browser and the service have stopped
export function browserSuite(options = {}) {
  const { skip = false, password, port, service = true, setUp, started, tearDown } = options;
  const ui = {
    svc: null,
    port: null,
    base: null,
    chromium: null,
    // A page of a context of its own, not signed in.
    async newPage(contextOptions = {}) {
      const context = await ui.chromium.newContext({ ignoreHTTPSErrors: true, ...contextOptions });
      return context.newPage();
    },
    // A page signed in as admin with the suite's password (see pages.mjs).
    signedInPage: (contextOptions, at) => signedInPage(ui.chromium, ui.base, password, contextOptions, at),
  };
  before(async () => {
    if (skip) return;
    if (service || port) {
      ui.port = port || (await freePort());
      ui.base = `https://127.0.0.1:${ui.port}`;
    }
    const given = (setUp && (await setUp(ui))) || {};
    if (service) {
      const { config = '', charger } = { ...options, ...given };
      ui.svc = ui.svc || new Service();
      if (password) ui.svc.configure(ui.port, password, config, charger);
      await ui.svc.start(ui.port);
      if (started) await started(ui);
    }
    ui.chromium = await browser();
  });
  // A test that fails leaves what it saw: a screenshot of every page still
  // open and the whole output of each service it started or shared.
  let firstService = 0;
  beforeEach(() => {
    firstService = servicesStarted.length;
  });
  afterEach(async (t) => {
    if (skip || t.passed) return;
    const services = [ui.svc, ...servicesStarted.slice(firstService)].filter((v, i, a) => v && a.indexOf(v) === i);
    await keepFailure(t.name, ui.chromium, services);
  });
  after(async () => {
    if (ui.chromium) await ui.chromium.close();
    try {
      if (ui.svc) await ui.svc.stop();
    } finally {
      if (tearDown) await tearDown(ui);
    }
  });
  return ui;
}

// A browser suite whose service drives a go-e (tools/goe_sim): `ui.goe` is
// the simulator and `ui.goeUrl` its address once the suite has set up.
export function goeSuite(options = {}) {
  return browserSuite({
    ...options,
    setUp: async (ui) => {
      ui.goe = new Sim([path.join(repoRoot, 'tools/goe_sim/goe_sim.py')]);
      ui.goeUrl = `http://127.0.0.1:${await ui.goe.listening()}`;
      return { charger: `charger_integration:\n  type: goe_http\n  url: ${ui.goeUrl}\n` };
    },
    tearDown: (ui) => ui.goe?.stop(),
  });
}

// Where a failed test of this file keeps what it saw: a directory of the
// screenshots directory named for the file and the test.
export function failureDir(testName) {
  const file = path.basename(process.argv[1] || 'webui', '.e2e.test.mjs');
  const slug = (v) => String(v).replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 80) || 'test';
  return path.join(SHOTS, 'failed', slug(file), slug(testName));
}

// Keeps a failed test's screenshots of every open page of `chromium` and the
// output of `services`, and says where on standard error. It never throws:
// what it cannot keep (a page that has crashed) it says, and the test's own
// failure stays the one reported.
export async function keepFailure(testName, chromium, services) {
  const dir = failureDir(testName);
  const kept = [];
  try {
    fs.mkdirSync(dir, { recursive: true });
    const pages = chromium ? chromium.contexts().flatMap((c) => c.pages()) : [];
    for (const [i, page] of pages.entries()) {
      const file = path.join(dir, `page-${i + 1}.png`);
      try {
        await page.screenshot({ path: file, fullPage: true, timeout: 15000 });
        kept.push(file + ' (' + page.url() + ')');
      } catch (e) {
        kept.push(`page ${i + 1} (${page.url()}): no screenshot: ${e.message.split('\n')[0]}`);
      }
    }
    for (const [i, svc] of services.entries()) {
      const file = path.join(dir, `service-${i + 1}.log`);
      fs.writeFileSync(file, svc.output);
      kept.push(file);
    }
  } catch (e) {
    kept.push('not kept: ' + e.message);
  }
  console.error(`"${testName}" failed; what it saw:\n  ` + kept.join('\n  '));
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
// `args` are python's, or those of `program` (a simulator program of the
// build, such as process.env.CORVANE_ALFEN_SIM).
export class Sim {
  constructor(args, { program } = {}) {
    this.proc = spawn(program || PY, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.name = path.basename(program || args[0] || '');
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
  // Stops the simulator. One that had ended by itself fails the test, once
  // it is stopped.
  stop() {
    const p = this.proc;
    const ended = p.exitCode !== null || p.signalCode !== null;
    p.kill('SIGTERM');
    if (ended) {
      const how = p.signalCode ? 'signal ' + p.signalCode : 'exit status ' + p.exitCode;
      throw new Error(`the simulator ${this.name} (pid ${p.pid}) ended by itself (${how}) ` +
        'before the test stopped it');
    }
  }
}
