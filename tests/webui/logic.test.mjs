// The page logic, run in node against the real scripts: health acceptance,
// the dashboard state with its recovery gate, safe redirects, the API client
// and the panel action runner, each page's scripts in page order, the
// wizard's rules and bodies, the schedule key, the revision-checked save and
// moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { load, plain, FakeTimers, flush, repoRoot } from './load.mjs';

function timersOf(fake) {
  return {
    setTimeout: (fn, ms) => fake.setTimeout(fn, ms),
    clearTimeout: (id) => fake.clearTimeout(id),
    setInterval: (fn, ms) => fake.setInterval(fn, ms),
    clearInterval: (id) => fake.clearInterval(id),
    now: () => fake.now(),
  };
}

function appContext(fake, fetchImpl) {
  const ctx = load([], {});
  ctx.Corvane = { timers: timersOf(fake), fetch: fetchImpl };
  return load(['js/helpers.js', 'js/safe-redirect.js', 'js/dashboard-state.js', 'js/chart_core.js', 'js/shared-stream.js', 'js/status.js', 'js/planner.js'], {
    Corvane: ctx.Corvane,
  });
}

const okHealth = (over = {}) => ({
  config_recovery_stage: null,
  driver_state: 'Running',
  gx_connected: true,
  gx_control_link: null,
  live: true,
  modbus_connected: true,
  poll_interval_ms: 1000,
  ready: true,
  snapshot_age_ms: 800,
  stale_after_ms: 5000,
  status: 'ok',
  ...over,
});

const goodSnapshot = (over = {}) => ({
  driver_state: 'Running',
  modbus_connected: true,
  mode: 0,
  start_stop: 1,
  set_current: 10,
  station_max_current: 32,
  active_phases: 3,
  status: 2,
  ac_current: 9.8,
  ac_power: 6700,
  applied_current: 10,
  excess_pv_power_w: 0,
  timestamp: '2026-01-01T00:00:00Z',
  charger_telemetry: { status: true, currents: true, powers: true },
  charger_capabilities: { required_telemetry: { status: true, currents: true, powers: false } },
  ...over,
});

test('health acceptance and combinations', () => {
  const { Corvane } = load(['js/dashboard-state.js']);
  const ds = Corvane.dashboardState;
  const without = (k) => {
    const h = okHealth();
    delete h[k];
    return h;
  };
  const cases = [
    ['ok', okHealth(), true, true],
    ['modbus_connected missing', without('modbus_connected'), false],
    ['modbus_connected null', okHealth({ modbus_connected: null }), true, true],
    ['modbus_connected text', okHealth({ modbus_connected: 'yes' }), false],
    ['status empty', okHealth({ status: '' }), false],
    ['live not boolean', okHealth({ live: 1 }), false],
    ['negative age', okHealth({ snapshot_age_ms: -1 }), false],
    ['fractional interval', okHealth({ poll_interval_ms: 1000.5 }), false],
    ['unsafe integer', okHealth({ stale_after_ms: 2 ** 60 }), false],
    ['driver_state missing', without('driver_state'), false],
    ['recovery stage number', okHealth({ config_recovery_stage: 3 }), false],
    ['stale_after not max(3x, 5000)', okHealth({ poll_interval_ms: 2000, stale_after_ms: 5000 }), true, false],
    ['stale_after 3x interval', okHealth({ poll_interval_ms: 2000, stale_after_ms: 6000 }), true, true],
    ['ready while Initializing', okHealth({ driver_state: 'Initializing', status: 'starting', ready: true }), true, false],
    ['starting', okHealth({ driver_state: 'Initializing', status: 'starting', ready: false }), true, true],
    ['unknown driver state', okHealth({ driver_state: 'Dreaming', status: 'degraded', ready: false }), true, false],
    ['not live but not ShuttingDown', okHealth({ live: false, status: 'shutting_down', ready: false }), true, false],
    ['shutting down', okHealth({ driver_state: 'ShuttingDown', live: false, ready: false, status: 'shutting_down' }), true, true],
    ['degraded when old', okHealth({ snapshot_age_ms: 5001, ready: false, status: 'degraded' }), true, true],
    ['ready although old', okHealth({ snapshot_age_ms: 5001 }), true, false],
    ['setup', okHealth({ driver_state: 'SetupRequired', ready: false, status: 'setup_required' }), true, true],
    ['array', [], false],
  ];
  for (const [name, h, accepted, consistent] of cases) {
    const r = ds.acceptHealth(h);
    assert.equal(r !== null, accepted, name);
    if (accepted) assert.equal(r.consistent, consistent, name);
  }
});

test('state precedence and the recovery gate', () => {
  const { Corvane } = load(['js/dashboard-state.js']);
  const ds = Corvane.dashboardState;
  const now = 1_000_000;
  const base = {
    health: okHealth(),
    consistent: true,
    failures: 0,
    snapshot: goodSnapshot(),
    snapshotReceivedAt: now - 500,
    lastRefused: false,
    everReceived: true,
    now,
  };
  const h = (over) => okHealth(over);
  const cases = [
    ['fresh', {}, 'fresh'],
    ['setup wins over everything', { health: h({ driver_state: 'SetupRequired', status: 'setup_required', ready: false, modbus_connected: false }), lastRefused: true }, 'setup_required'],
    ['recovery', { health: h({ driver_state: 'ConfigRecovery', status: 'config_recovery', ready: false }) }, 'config_recovery'],
    ['starting', { health: h({ driver_state: 'Initializing', status: 'starting', ready: false }) }, 'starting'],
    ['no health yet', { health: null, failures: 0 }, 'health_checking'],
    ['two failures', { health: null, failures: 2 }, 'health_checking'],
    ['three failures', { health: null, failures: 3 }, 'driver_unavailable'],
    ['invalid combination', { consistent: false }, 'driver_unavailable'],
    ['link down before refused snapshot', { health: h({ modbus_connected: false }), lastRefused: true }, 'link_disconnected'],
    ['the charger refused the sign-in', { health: h({ modbus_connected: false, charger_credentials_refused: true }) }, 'link_refused'],
    ['a refusal only while the link is down', { health: h({ charger_credentials_refused: true }) }, 'fresh'],
    ['refused snapshot', { lastRefused: true }, 'snapshot_invalid'],
    ['no snapshot yet', { snapshot: null, snapshotReceivedAt: null, everReceived: false }, 'loading'],
    ['link unknown', { health: h({ modbus_connected: null }) }, 'link_unknown'],
    ['server age above stale', { health: h({ snapshot_age_ms: 6000, ready: false, status: 'degraded' }) }, 'stale'],
    ['receipt age above stale', { snapshotReceivedAt: now - 5001 }, 'stale'],
    ['running but error driver', { health: h({ driver_state: 'Error', status: 'degraded', ready: false }) }, 'driver_degraded'],
    ['no charger set up, before the link states', { chargerNotSetUp: true, snapshot: null, lastRefused: true, health: h({ modbus_connected: null }) }, 'charger_not_set_up'],
    ['setup still wins over no charger', { chargerNotSetUp: true, health: h({ driver_state: 'SetupRequired', status: 'setup_required', ready: false }) }, 'setup_required'],
  ];
  for (const [name, over, want] of cases) {
    const d = ds.deriveState({ ...base, ...over });
    assert.equal(d.state, want, name);
    assert.equal(d.locked, want !== 'fresh', name);
  }
  // What else the charger refuses comes in the service's own words: a go-e
  // with its API closed, a cloud that holds no such charger.
  const closed = { code: 'charger_api_closed', title: 'Charger API switched off', detail: 'Turn on its API.' };
  const unknown = { code: 'charger_not_in_account', title: 'No such charger in the account', detail: 'Check the ID.' };
  for (const [refusal, action] of [[closed, 'Open Health'], [unknown, 'Open Settings']]) {
    const d = ds.deriveState({ ...base, health: h({ modbus_connected: false }), refusal });
    assert.deepEqual([d.state, d.title, d.detail, d.tone, d.action.label], ['link_refused', refusal.title, refusal.detail, 'error', action]);
    assert.equal(ds.deriveState({ ...base, refusal }).state, 'fresh', 'only while the link is down');
  }
  const invalid = ds.deriveState({ ...base, consistent: false, health: h({ ready: true, driver_state: 'Initializing' }) });
  assert.equal(invalid.detail, 'Corvane reported a status that does not make sense (ok while Initializing). Charging controls stay locked.');
  assert.equal(invalid.action.label, 'Open Logs');

  // The gate: after a locked state, fresh shows recovery_pending until both
  // a newer snapshot and a newer health answer arrived, whichever comes last.
  const gate = new ds.RecoveryGate();
  const fresh = ds.deriveState(base);
  const locked = ds.deriveState({ ...base, health: null, failures: 3 });
  assert.equal(gate.apply(fresh, 1, 1).state, 'fresh'); // first page load: both arrived
  assert.equal(gate.apply(locked, 5, 7).state, 'driver_unavailable');
  assert.equal(gate.apply(fresh, 5, 8).state, 'recovery_pending'); // health only
  assert.equal(gate.apply(fresh, 5, 9).state, 'recovery_pending');
  assert.equal(gate.apply(fresh, 6, 9).state, 'fresh'); // and now a snapshot
  assert.equal(gate.apply(fresh, 6, 9).state, 'fresh');
});

test('snapshots qualify only with fresh required telemetry', () => {
  const { Corvane } = load(['js/dashboard-state.js']);
  const q = Corvane.dashboardState.qualifies;
  const cases = [
    ['good', goodSnapshot(), true],
    ['not running', goodSnapshot({ driver_state: 'Initializing' }), false],
    ['link down', goodSnapshot({ modbus_connected: false }), false],
    ['link unknown', goodSnapshot({ modbus_connected: null }), true],
    ['no telemetry record', goodSnapshot({ charger_telemetry: undefined }), true],
    ['status reading missing', goodSnapshot({ status: null }), false],
    ['required current not delivered', goodSnapshot({ charger_telemetry: { status: true, currents: false } }), false],
    ['power not required', goodSnapshot({ ac_power: null }), true],
    ['power required', goodSnapshot({ ac_power: null, charger_capabilities: { required_telemetry: { powers: true } } }), false],
    ['set current null', goodSnapshot({ set_current: null }), false],
  ];
  for (const [name, s, want] of cases) assert.equal(q(s), want, name);
});

// A live view on a fake stream, started, with every badge it shows and when.
function startBadgeLive(fake, fetchImpl) {
  const ctx = appContext(fake, fetchImpl);
  ctx.EventSource = FakeEventSource;
  const live = ctx.Corvane.createLive();
  const seen = [];
  live.on('badge', (b) => seen.push([fake.now(), b]));
  live.start();
  return { live, seen };
}

test('health answers after a pause are dropped and three failures lock', async () => {
  const fake = new FakeTimers();
  let answer = () => ({ status: 200, body: okHealth() });
  const pending = [];
  const fetchImpl = (url) =>
    new Promise((resolve) => {
      pending.push(() => {
        const a = answer(url);
        resolve({ status: a.status, text: async () => JSON.stringify(a.body), headers: { get: () => null } });
      });
    });
  const ctx = appContext(fake, fetchImpl);
  const live = ctx.Corvane.createLive();
  const states = [];
  live.on('state', (s) => states.push(s.state));
  live.checkHealth();
  live.pause(); // the answer now arrives after the pause
  pending.shift()();
  await flush();
  assert.equal(live.st.healths, 0);

  // Failed checks count; the third makes the service unavailable.
  for (let i = 0; i < 3; i++) {
    answer = () => ({ status: 200, body: { status: 'ok' } });
    live.checkHealth();
    pending.shift()();
    await flush();
  }
  assert.equal(states.at(-1), 'driver_unavailable');
});

// Readings of a charger that is no longer the one set up are never shown:
// a document naming another charger drops the kept readings, and until one
// comes from the new charger the view says none has. A service that was
// away may come back onto another charger: from its first status answer
// until a snapshot names the charger, the kept readings are not shown, and
// they come back if the snapshot names the same one.
test('readings of another charger go, and after an outage wait for a snapshot to name the charger', async () => {
  const fake = new FakeTimers();
  FakeEventSource.all = [];
  let health = okHealth();
  let up = true;
  const fetchImpl = async (url) => {
    if (!up) throw new TypeError('Failed to fetch');
    if (url.startsWith('/api/health')) return { status: 200, text: async () => JSON.stringify(health), headers: { get: () => null } };
    return new Promise(() => {}); // the fallback poll stays unanswered: the stream decides
  };
  const ctx = appContext(fake, fetchImpl);
  ctx.EventSource = FakeEventSource;
  const live = ctx.Corvane.createLive();
  const seen = [];
  live.on('snapshot', (s) => seen.push(['snapshot', s.ac_power]));
  live.on('cleared', () => seen.push(['cleared']));
  live.on('restored', (s) => seen.push(['restored', s.ac_power]));
  live.start();
  await flush();
  const es = () => FakeEventSource.latest();
  const send = (s) => es().fire('status', { data: JSON.stringify(s) });
  es().fire('open');
  const bender = { charger_key: 'b'.repeat(32), ac_power: 11040 };
  send(goodSnapshot(bender));
  await fake.advance(2000);
  assert.equal(live.shown().state, 'fresh');

  // Another tab sets up a go-e that does not answer.
  const goe = goodSnapshot({ charger_key: 'g'.repeat(32), modbus_connected: false, ac_power: 0 });
  health = okHealth({ modbus_connected: false });
  send(goe);
  await fake.advance(2000);
  assert.equal(live.st.snapshot, null);
  assert.equal(live.readingAge(), null);
  assert.equal(live.shown().state, 'link_disconnected');
  assert.equal(live.shown().detail, 'Corvane cannot reach the charger. No readings have come from the new charger yet.');
  // Then a WARP that refuses its password: still none from the charger set up.
  health = okHealth({ modbus_connected: false, charger_credentials_refused: true });
  send(goodSnapshot({ charger_key: 'w'.repeat(32), modbus_connected: false }));
  await fake.advance(2000);
  assert.equal(live.shown().state, 'link_refused');
  assert.match(live.shown().detail, / No readings have come from the new charger yet\.$/);
  assert.deepEqual(seen, [['snapshot', 11040], ['cleared']]);

  // The WARP answers: its readings are shown, and the words go.
  health = okHealth();
  send(goodSnapshot({ charger_key: 'w'.repeat(32), ac_power: 4140 }));
  await fake.advance(2000);
  send(goodSnapshot({ charger_key: 'w'.repeat(32), ac_power: 4140 }));
  await fake.advance(2000);
  assert.equal(live.shown().state, 'fresh');
  assert.equal(live.st.newCharger, false);

  // The service goes away (a restart): the kept readings stand while it
  // does not answer, and go from its first answer until a snapshot names
  // the charger.
  up = false;
  es().fire('error');
  await fake.advance(7000);
  assert.equal(live.shown().state, 'driver_unavailable');
  assert.equal(live.readingAge() !== null, true);
  up = true;
  health = okHealth({ modbus_connected: false });
  await fake.advance(2000);
  assert.equal(live.shown().state, 'link_disconnected');
  assert.equal(live.shown().detail, 'Corvane cannot reach the charger. No current charger readings are available.');
  assert.equal(live.readingAge(), null);
  assert.deepEqual(seen.slice(-2), [['snapshot', 4140], ['cleared']]);
  // The same charger: the kept readings are back as the last known.
  send(goodSnapshot({ charger_key: 'w'.repeat(32), modbus_connected: false }));
  assert.deepEqual(seen.at(-1), ['restored', 4140]);
  assert.equal(live.shown().detail, 'Corvane cannot reach the charger. The values below are the last known charger readings.');

  // Away again, and back onto another charger: none is shown at any time.
  up = false;
  es().fire('error');
  await fake.advance(3000);
  up = true;
  health = okHealth({ driver_state: 'Initializing', status: 'starting', ready: false, modbus_connected: null });
  await fake.advance(2000);
  assert.equal(live.shown().detail, 'Corvane is starting up. Charger readings are not available yet.');
  send(goodSnapshot({ charger_key: 'k'.repeat(32), driver_state: 'Initializing', modbus_connected: null }));
  assert.equal(live.shown().detail, 'Corvane is starting up. No readings have come from the new charger yet.');
  assert.deepEqual(seen.slice(-2), [['restored', 4140], ['cleared']]);
  live.pause();

  // Every state that says whether readings are there says that none came
  // from the new charger; one with readings of it says nothing of the sort.
  const ds = ctx.Corvane.dashboardState;
  const base = { health: okHealth(), consistent: true, failures: 0, snapshot: null, snapshotReceivedAt: null,
    lastRefused: false, everReceived: true, now: 1_000_000, newCharger: true };
  const words = [
    [{ lastRefused: true }, 'The latest charger reading was incomplete. No complete readings have come from the new charger yet.'],
    [{}, 'Corvane is reachable. No readings have come from the new charger yet. Waiting for the first one before enabling controls.'],
    [{ snapshot: goodSnapshot(), snapshotReceivedAt: 1_000_000 - 500 }, 'Charger readings are live and current.'],
  ];
  for (const [over, detail] of words) assert.equal(ds.deriveState({ ...base, ...over }).detail, detail);
});

// A stand-in for the browser's EventSource: the test opens, feeds and
// breaks each stream the page creates.
class FakeEventSource {
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.handlers = {};
    FakeEventSource.all.push(this);
  }
  addEventListener(name, fn) {
    (this.handlers[name] = this.handlers[name] || []).push(fn);
  }
  fire(name, ev = {}) {
    for (const fn of this.handlers[name] || []) fn(ev);
  }
  close() {
    this.readyState = 2;
  }
  static latest() {
    return FakeEventSource.all.at(-1);
  }
}

test('the connection badge stays offline from the first lost answer until the service answers again', async () => {
  const fake = new FakeTimers();
  FakeEventSource.all = [];
  let up = true;
  const fetchImpl = async (url) => {
    if (!up) throw new TypeError('Failed to fetch');
    const body = url.startsWith('/api/health') ? okHealth() : goodSnapshot({ poll_interval_ms: 2500 });
    return { status: 200, text: async () => JSON.stringify(body), headers: { get: () => null } };
  };
  const { live, seen } = startBadgeLive(fake, fetchImpl);
  const stream = FakeEventSource.latest();
  stream.fire('open');
  // A poll interval of 2.5 s: a snapshot counts as recent for 15 s.
  stream.fire('status', { data: JSON.stringify(goodSnapshot({ poll_interval_ms: 2500 })) });
  await fake.advance(3000);
  assert.equal(seen.at(-1)[1], 'online');

  // The service goes away: the stream breaks, health checks and polls fail,
  // and every reopened stream breaks again, for 20 s.
  up = false;
  const downAt = fake.now();
  const breakStreams = () => {
    const es = FakeEventSource.latest();
    if (es.readyState !== 2) es.fire('error');
  };
  breakStreams();
  for (let t = 0; t < 20000; t += 250) {
    await fake.advance(250);
    breakStreams();
  }
  const whileDown = seen.filter(([t]) => t >= downAt).map(([, b]) => b);
  assert.deepEqual(whileDown, ['offline'], 'the badge while the service is down: ' + whileDown.join(' '));

  // Back: the first answer (here a health check) brings it online again.
  up = true;
  await fake.advance(2000);
  assert.equal(seen.at(-1)[1], 'online');
  assert.equal(live.st.unanswered, false);

  // A single lost health check says offline too, until the next answer.
  up = false;
  await live.checkHealth();
  assert.equal(seen.at(-1)[1], 'offline');
  await fake.advance(1500);
  assert.equal(seen.at(-1)[1], 'offline', 'the snapshot is recent, but the service did not answer');
  up = true;
  FakeEventSource.latest().fire('status', { data: JSON.stringify(goodSnapshot({ poll_interval_ms: 2500 })) });
  assert.equal(seen.at(-1)[1], 'online');
  live.pause();
});

// Online means that the service answers. A service that restarted into
// settings recovery, or whose charger went silent, sends snapshots that do
// not count for the controls, and answers every check: the badge stays
// online however old the last snapshot that counted is.
test('the connection badge stays online while the service answers with readings that do not count', async () => {
  const fake = new FakeTimers();
  FakeEventSource.all = [];
  const cases = [
    ['settings recovery', goodSnapshot({ driver_state: 'ConfigRecovery' }), okHealth({ driver_state: 'ConfigRecovery', status: 'config_recovery', ready: false })],
    ['charger silent', goodSnapshot({ modbus_connected: false }), okHealth({ modbus_connected: false })],
  ];
  for (const [name, refused, health] of cases) {
    const fetchImpl = async (url) => {
      const body = url.startsWith('/api/health') ? health : refused;
      return { status: 200, text: async () => JSON.stringify(body), headers: { get: () => null } };
    };
    const { live, seen } = startBadgeLive(fake, fetchImpl);
    FakeEventSource.latest().fire('open');
    FakeEventSource.latest().fire('status', { data: JSON.stringify(goodSnapshot({ poll_interval_ms: 2000 })) });
    for (let t = 0; t < 30000; t += 2000) {
      await fake.advance(2000);
      FakeEventSource.latest().fire('status', { data: JSON.stringify(refused) });
    }
    assert.deepEqual([...new Set(seen.map(([, b]) => b))], ['online'], name);
    assert.equal(live.st.lastRefused, true, name);
    live.pause();
  }
});

// A loaded machine answers late, or refuses: the badge stays online. Only a
// service that answers nothing at all for 10 s is offline.
test('the connection badge says offline for silence, never for a slow or refused answer', async () => {
  const fake = new FakeTimers();
  FakeEventSource.all = [];
  let health = 'slow'; // slow | refused | silent
  let polls = 0;
  const fetchImpl = (url, init) =>
    new Promise((resolve, reject) => {
      const answer = (status, body) => resolve({ status, text: async () => JSON.stringify(body), headers: { get: () => null } });
      if (init && init.signal) init.signal.addEventListener('abort', () => reject(new Error('The operation was aborted.')));
      if (!url.startsWith('/api/health')) {
        polls += 1;
        if (health !== 'silent') fake.setTimeout(() => answer(200, goodSnapshot({ poll_interval_ms: 2500 })), 3000);
      } else if (health === 'slow') fake.setTimeout(() => answer(200, okHealth()), 2500);
      else if (health === 'refused') answer(503, okHealth({ ready: false, status: 'degraded' }));
    });
  const { live, seen } = startBadgeLive(fake, fetchImpl);
  FakeEventSource.latest().fire('open');
  const snapshot = () => FakeEventSource.latest().fire('status', { data: JSON.stringify(goodSnapshot({ poll_interval_ms: 2500 })) });

  // 20 s of health checks that outlast their own 1.5 s limit, then of
  // refusals, while the stream goes on: online throughout.
  snapshot();
  for (const kind of ['slow', 'refused']) {
    health = kind;
    for (let t = 0; t < 10000; t += 2500) {
      await fake.advance(2500);
      snapshot();
    }
  }
  assert.deepEqual(seen.map(([, b]) => b), ['online'], 'slow and refused answers');
  assert.ok(live.st.failures > 0, 'the checks still count as failed for the controls');

  // The stream breaks and the service then answers nothing: status polls
  // and health checks hang. Offline once 10 s pass in silence, not before.
  health = 'silent';
  const silentFrom = fake.now();
  FakeEventSource.latest().fire('error');
  await fake.advance(8000);
  assert.equal(seen.at(-1)[1], 'online', 'a status poll is under way');
  await fake.advance(4000);
  assert.equal(seen.at(-1)[1], 'offline');
  assert.ok(seen.at(-1)[0] - silentFrom >= 10000, `offline after ${seen.at(-1)[0] - silentFrom} ms`);
  assert.ok(polls > 1);
  live.pause();
});

test('safe redirect', () => {
  const { Corvane } = load(['js/safe-redirect.js']);
  const origin = 'https://gx.local:8088';
  const cases = [
    ['/', '/'],
    ['/#view=logs', '/#view=logs'],
    ['/index.html?x=1#view=planner', '/index.html?x=1#view=planner'],
    ['//evil.example/', '/'],
    ['/\\evil.example', '/'],
    ['/a\u0000b', '/'],
    ['/a\tb', '/'],
    ['/a\u007fb', '/'],
    ['https://evil.example/', '/'],
    ['javascript:alert(1)', '/'],
    ['relative/path', '/'],
    ['/./a', '/a'],
    ['/.//evil.example', '/'],
    ['', '/'],
    [null, '/'],
  ];
  for (const [next, want] of cases) assert.equal(Corvane.safeRedirect(next, origin), want, String(next));
  const login = load(['js/safe-redirect.js', 'js/login.js']).Corvane.login;
  assert.equal(login.destination('?next=%2F%23view%3Dlogs', origin), '/#view=logs');
  assert.equal(login.destination('?next=%2F%2Fevil.example', origin), '/');
  assert.equal(login.destination('', origin), '/');
  assert.equal(login.reasonText('?reason=password_changed&next=%2F'), 'The password was changed. Sign in with the new password.');
  assert.equal(login.reasonText('?reason=logout&next=%2F'), 'You signed out in another tab. Sign in again to go on.');
  assert.equal(login.reasonText('?reason=replaced'), 'Your sign-in ended. Sign in again to go on.');
  assert.equal(login.reasonText('?reason=expired'), 'Your sign-in ended. Sign in again to go on.');
  assert.equal(login.reasonText('?reason=%3Cb%3Ehi'), '', 'only known reasons, never the parameter');
  assert.equal(login.reasonText(''), '');
  assert.deepEqual([401, 429, 500, undefined].map(login.failureText), [
    'Username or password is incorrect.',
    'Too many sign-in attempts. Wait a moment and try again.',
    'Sign-in failed. Try again.',
    'Cannot reach Corvane. Check the device connection and try again.',
  ]);
});

test('the API client sends a 401 to sign-in with the whole address', async () => {
  const fake = new FakeTimers();
  const ctx = appContext(fake, async () => ({ status: 401, text: async () => '{"error":"unauthorized"}' }));
  let replaced = null;
  ctx.location = { pathname: '/', search: '?a=1', hash: '#view=logs', replace: (u) => (replaced = u) };
  await assert.rejects(ctx.Corvane.api.getJson('/api/status'), (e) => e.status === 401 && e.message === 'unauthorized');
  assert.equal(replaced, '/login.html?next=%2F%3Fa%3D1%23view%3Dlogs');
  ctx.location.pathname = '/login.html';
  replaced = null;
  await assert.rejects(ctx.Corvane.api.getJson('/api/status'));
  assert.equal(replaced, null);
  assert.equal(ctx.Corvane.api.errorMessage('POST', '/api/mode', { error: '' }), 'POST /api/mode failed');
});

// A leave for sign-in that does not happen (the owner answered "Stay" to
// the browser's question) leaves the page free: the next refusal leads
// there again, with the reason the service gave.
test('a sign-in page the page did not reach is gone to again', async () => {
  const fake = new FakeTimers();
  let answer = '{"error":"unauthorized"}';
  const ctx = appContext(fake, async () => ({ status: 401, text: async () => answer }));
  const replaced = [];
  ctx.location = { pathname: '/', search: '', hash: '#view=config', replace: (u) => replaced.push(u) };
  await assert.rejects(ctx.Corvane.api.getJson('/api/config'));
  await assert.rejects(ctx.Corvane.api.getJson('/api/status'));
  assert.deepEqual(replaced, ['/login.html?next=%2F%23view%3Dconfig'], 'one navigation for refusals together');
  await fake.advance(3000);
  answer = '{"error":"unauthorized","login":"/login.html","reason":"logout"}';
  await assert.rejects(ctx.Corvane.api.sendJson('PUT', '/api/config', {}));
  assert.deepEqual(replaced.slice(1), ['/login.html?reason=logout&next=%2F%23view%3Dconfig']);
  await fake.advance(3000);
  answer = '{"error":"unauthorized","reason":"<b>"}';
  await ctx.Corvane.api.rawFetch('/api/logs/tail').then((r) => r.text());
  assert.deepEqual(replaced.slice(2), ['/login.html?next=%2F%23view%3Dconfig'], 'no reason but the known ones');
});

// A sign-out takes the cookie away: a request of another tab that goes
// after it is refused without a reason. The tab that signs out says so on
// the sign-in channel first, so the other tabs still say why.
test('a refusal after a sign-out in another tab says it was a sign-out', async () => {
  const channels = [];
  class Channel {
    constructor(name) {
      this.name = name;
      this.onmessage = null;
      channels.push(this);
    }
    postMessage(data) {
      for (const c of channels) if (c !== this && c.name === this.name && c.onmessage) c.onmessage({ data });
    }
  }
  const fake = new FakeTimers();
  const tab = () => {
    const ctx = load(['js/helpers.js'], {
      BroadcastChannel: Channel,
      Corvane: { timers: timersOf(fake), fetch: async () => ({ status: 401, text: async () => '{"error":"unauthorized"}' }) },
    });
    const replaced = [];
    ctx.location = { pathname: '/', search: '', hash: '#view=logs', replace: (u) => replaced.push(u) };
    return { api: ctx.Corvane.api, replaced };
  };
  const leaving = tab();
  const other = tab();
  leaving.api.announceSignOut();
  await assert.rejects(other.api.getJson('/api/status'));
  await assert.rejects(leaving.api.getJson('/api/status'));
  assert.deepEqual(other.replaced, ['/login.html?reason=logout&next=%2F%23view%3Dlogs']);
  assert.deepEqual(leaving.replaced, ['/login.html?next=%2F%23view%3Dlogs'], 'the tab that signed out says nothing');

  // A sign-in heard since: a refusal without a reason says nothing again.
  new Channel('corvane-sign-in').postMessage('signed_in');
  await fake.advance(3000);
  await assert.rejects(other.api.getJson('/api/status'));
  assert.deepEqual(other.replaced.slice(1), ['/login.html?next=%2F%23view%3Dlogs']);
});

// The service ends a live stream with "signed_out" when its sign-in ends:
// every tab goes to the sign-in page with the reason, the tab holding the
// stream passing it on; a save whose answer decides where the page goes
// is waited for.
test('a stream that says its sign-in ended leads every tab to sign-in', async () => {
  const fake = new FakeTimers();
  FakeEventSource.all = [];
  const ctx = appContext(fake, async () => ({ status: 200, text: async () => '{}' }));
  ctx.EventSource = FakeEventSource;
  const replaced = [];
  ctx.location = { pathname: '/', search: '', hash: '', replace: (u) => replaced.push(u) };
  const seen = [];
  const stream = ctx.Corvane.sharedStream.open('/api/events', ['status'], { event: () => {}, error: () => seen.push('error') });
  const es = FakeEventSource.latest();
  es.fire('open');
  const release = ctx.Corvane.api.holdSignInEnd();
  es.fire('signed_out', { data: '{"reason":"password_changed"}' });
  assert.equal(es.readyState, 2, 'closed: asking again would only be refused');
  assert.deepEqual(replaced, [], 'a save under way decides first');
  release();
  assert.deepEqual(replaced, ['/login.html?reason=password_changed&next=%2F']);
  assert.deepEqual(seen, []);
  stream.close();

  // Without a reason it knows, the page still goes, saying the sign-in ended.
  const other = appContext(fake, async () => ({ status: 200, text: async () => '{}' }));
  other.EventSource = FakeEventSource;
  const gone = [];
  other.location = { pathname: '/', search: '', hash: '#view=logs', replace: (u) => gone.push(u) };
  other.Corvane.sharedStream.open('/api/logs/stream', ['log'], { event: () => {} });
  FakeEventSource.latest().fire('signed_out', { data: 'nonsense' });
  assert.deepEqual(gone, ['/login.html?reason=expired&next=%2F%23view%3Dlogs']);
});

test('an attempt answers how a request ended instead of throwing', async () => {
  const answers = {
    '/ok': async () => ({ status: 200, text: async () => '{"paired":true}' }),
    '/refused': async () => ({ status: 409, text: async () => '{"error":"busy","message":"Another pairing runs."}' }),
    '/down': async () => {
      throw new TypeError('Failed to fetch');
    },
  };
  const seen = [];
  const ctx = appContext(new FakeTimers(), (url, init) => (seen.push([url, init.cache, init.body]), answers[url]()));
  const { attempt } = ctx.Corvane.api;
  const cases = [
    ['/ok', { reached: true, ok: true, status: 200, payload: { paired: true }, error: '' }],
    ['/refused', { reached: true, ok: false, status: 409, payload: { error: 'busy', message: 'Another pairing runs.' }, error: 'Another pairing runs.' }],
    ['/down', { reached: false, ok: false, status: 0, payload: null, error: 'Failed to fetch' }],
  ];
  for (const [url, want] of cases) assert.deepEqual(plain(await attempt('POST', url, { a: 1 }, { cache: 'no-store' })), want, url);
  assert.deepEqual(seen[0], ['/ok', 'no-store', '{"a":1}']);
});

test('a panel action: busy while it runs, then its answer or its refusal', async () => {
  const C = appContext(new FakeTimers(), async () => ({ status: 200, text: async () => '' })).Corvane;
  const drawn = [];
  const st = { busy: false, error: 'old problem', note: 'old note', status: 'old' };
  const render = () => drawn.push({ ...st });
  const settled = [];
  const ok = await C.runAction(st, render, { working: 'Working\u2026', call: async () => ({ connected: true }), done: 'Done.',
    settle: (e) => settled.push(e) });
  assert.equal(ok, true);
  assert.deepEqual(drawn, [
    { busy: true, error: '', note: 'Working\u2026', status: 'old' },
    { busy: false, error: '', note: 'Done.', status: { connected: true } },
  ]);
  assert.deepEqual(settled, [null]);

  const refusal = new C.api.ApiError('No VRM token.', 400, { portal_id_required: true });
  drawn.length = 0;
  const failed = await C.runAction(st, render, { working: 'Working\u2026', call: async () => {
    throw refusal;
  }, done: 'Done.', settle: (e) => settled.push(e && e.payload.portal_id_required) });
  assert.equal(failed, false);
  assert.deepEqual(drawn[1], { busy: false, error: 'No VRM token.', note: '', status: { connected: true } });
  assert.deepEqual(settled, [null, true]);

  // Without a working note, the note before the action stays beside the error.
  st.note = 'Paired with the GX.';
  await C.runAction(st, render, { call: async () => {
    throw refusal;
  }, done: 'Removed.' });
  assert.deepEqual(drawn.at(-1), { busy: false, error: 'No VRM token.', note: 'Paired with the GX.', status: { connected: true } });
});

// Each page's scripts in the page's order, as the browser runs them; the
// script that starts the page finds every Corvane member it uses.
test('each page loads its scripts and finds every shared piece its start-up uses', () => {
  const pages = [
    ['index.html', 'app.js'],
    ['wizard.html', 'js/wizard.js'],
    ['chargers.html', 'js/gx-chargers.js'],
    ['login.html', 'js/login.js'],
  ];
  for (const [page, starter] of pages) {
    const html = fs.readFileSync(path.join(repoRoot, 'webui', page), 'utf8');
    const scripts = [...html.matchAll(/<script src="\/([^"?]+)(?:\?[^"]*)?"><\/script>/g)].map((m) => m[1]);
    assert.equal(scripts.length, html.split('<script').length - 1, page + ': a script tag of another form');
    assert.equal(scripts.at(-1), starter, page);
    assert.equal(new Set(scripts).size, scripts.length, page + ' loads a script twice');
    const document = { readyState: 'loading', documentElement: { setAttribute() {} }, addEventListener() {}, getElementById: () => null };
    const { Corvane } = load(scripts, { document, localStorage: { getItem: () => null } });
    const text = fs.readFileSync(path.join(repoRoot, 'webui', starter), 'utf8').replace(/^\s*\/\/.*$/gm, '');
    // C.x.y and C.x.y(...), but not what the script assigns (C.app = ...).
    const uses = [...text.matchAll(/\bC\.([\w$]+(?:\.[\w$]+)*)(?![\w$.])(\s*=(?!=))?(\s*\()?/g)].filter((m) => !m[2]);
    assert.ok(uses.length > 0, starter);
    for (const [, chain, , call] of uses) {
      const value = chain.split('.').reduce((o, k) => (o === undefined || o === null ? undefined : o[k]), Corvane);
      assert.notEqual(value, undefined, page + ': C.' + chain);
      if (call) assert.equal(typeof value, 'function', page + ': C.' + chain + '()');
    }
  }
});

test('wizard default password matches the service default', () => {
  const { Corvane } = load(['js/wizard.js']);
  const header = fs.readFileSync(path.join(repoRoot, 'src/config/model.hpp'), 'utf8');
  const m = /DEFAULT_WEB_PASSWORD\s*=\s*"([^"]*)"/.exec(header);
  assert.ok(m);
  assert.equal(Corvane.wizard.DEFAULT_PASSWORD, m[1]);
});

test('wizard rules and bodies', () => {
  const { Corvane } = load(['js/helpers.js', 'js/wizard.js']);
  const w = Corvane.wizard;
  const msgs = (list) => plain(list).map((p) => p.message);

  const step1 = [
    [{ username: 'ab', password: '1234567', confirm_password: 'x', timezone: 'UTC' }, [
      'Username must be between 3 and 64 characters.', 'Password must be at least 8 characters.', 'Passwords do not match.']],
    [{ username: 'admin', password: 'MIRABEL!'.slice(0, 7) + 'x', confirm_password: 'MIRABELx', timezone: 'UTC' }, []],
    [{ username: 'admin', password: w.DEFAULT_PASSWORD.toUpperCase() + '', confirm_password: w.DEFAULT_PASSWORD.toUpperCase(), timezone: 'UTC' },
      w.DEFAULT_PASSWORD.length >= 8 ? ['Pick a password other than the legacy default.'] : ['Password must be at least 8 characters.']],
    [{ username: 'my admin', password: 'longenough', confirm_password: 'longenough', timezone: '' }, [
      'Username may only contain printable ASCII characters (no spaces).', 'Choose the timezone Corvane should use for charging windows.']],
  ];
  for (const [f, want] of step1) assert.deepEqual(msgs(w.step1Problems(f)), want, JSON.stringify(f));
  assert.equal(w.stepLine([{}, {}, {}]), '3 fields need changes; see the message under each.');

  const UNREADABLE = "Enter the charger's address as http:// and its IP address or host name, such as http://192.168.1.50";
  const NOT_IPV4 = "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host name";
  const PATH = "Remove what follows the host and port in the charger's address (a path, ? or #), such as http://192.168.1.50";
  const SCHEME = "Start the charger's address with http://, such as http://192.168.1.50: the charger is reached over plain HTTP";
  const USER = "Leave the user name and password out of the charger's address (the part before @)";
  const URL_PORT = "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80";
  const step2 = [
    [{ type: 'later' }, 'setup', []],
    [{ type: 'dummy', single_phase_only: true }, 'setup', []],
    [{ type: 'keba_modbus', host: '' }, 'setup', ['Enter the charger IP address, or choose Skip for now under Charger integration.']],
    [{ type: 'alfen', host: '' }, 'edit', ['Enter the charger IP address.']],
    [{ type: 'bender_modbus', host: '10.0.0.2', port: '70000' }, 'setup', ['Must be a port from 1 to 65535']],
    [{ type: 'bender_modbus', host: '10.0.0.2', port: '0' }, 'setup', ['Must be a port from 1 to 65535']],
    [{ type: 'peblar_modbus', host: '10.0.0.3', port: '', unit_id: '256' }, 'setup', [
      'Enter a Modbus unit ID from 0 to 255.', 'Enter the confirmed Peblar TCP port.']],
    [{ type: 'goe_http', url: 'http://10.0.0.4/api' }, 'setup', [PATH]],
    [{ type: 'goe_http', url: 'https://10.0.0.4' }, 'setup', [SCHEME]],
    [{ type: 'goe_http', url: 'http://u:p@10.0.0.4' }, 'setup', [USER]],
    [{ type: 'goe_http', url: 'http://10.0.0.4/?q' }, 'setup', [PATH]],
    [{ type: 'goe_http', url: 'http://10.0.0.4:0' }, 'setup', [URL_PORT]],
    [{ type: 'warp_http', url: 'http://w.local:65536' }, 'setup', [URL_PORT]],
    [{ type: 'goe_http', url: 'http://10.0.0.4:' }, 'setup', [URL_PORT]],
    [{ type: 'goe_http', url: 'not a url' }, 'setup', [UNREADABLE]],
    [{ type: 'goe_http', url: 'http://b\u00fccher.local' }, 'setup', [UNREADABLE]],
    [{ type: 'goe_http', url: '' }, 'setup', ["Enter the charger's local HTTP address, such as http://192.168.1.50"]],
    [{ type: 'goe_http', url: 'http://192.168.1.300' }, 'setup', [NOT_IPV4]],
    [{ type: 'goe_http', url: 'http://10.0.0.4:8080' }, 'setup', []],
    [{ type: 'goe_http', url: 'http://10.0.0.4:65535/' }, 'setup', []],
    // An address as owners type it is taken as http://.
    [{ type: 'goe_http', url: '192.168.1.50' }, 'setup', []],
    [{ type: 'warp_http', url: ' 192.168.1.50:8080 ' }, 'setup', []],
    [{ type: 'goe_http', url: '192.168.1.50/api' }, 'setup', [PATH]],
    [{ type: 'goe_http', url: '192.168.1.50:0' }, 'setup', [URL_PORT]],
    [{ type: '' }, 'edit', ['Choose a charger.']],
    [{ type: 'zaptec_cloud', cloud_user: 'a', cloud_password: 'b', charger_id: 'nope' }, 'setup', ['Enter the Zaptec charger UUID.']],
    [{ type: 'easee_cloud', cloud_user: 'a', cloud_password: 'b', charger_id: 'eh123456', model: 'home', single_phase_only: true }, 'setup', [
      'Enter the charger\'s serial number as the Easee app shows it: 6 to 32 capital letters and digits, such as EH123456',
      'Easee phase switching is unavailable.']],
    [{ type: 'warp_http', url: 'http://w.local', single_phase_only: true }, 'setup', [
      'This integration cannot enforce single-phase-only charging. Review the installation setting.']],
  ];
  for (const [f, mode, want] of step2) assert.deepEqual(msgs(w.step2Problems(f, mode)), want, JSON.stringify(f));

  const step3 = [
    [{ auto_mode_type: 'gx_controlled', control_host: '', control_port: '' }, ['Enter a GX control host or IP, or choose another Auto mode.']],
    [{ auto_mode_type: 'gx_controlled', control_host: 'gx', control_port: '0' }, ['Must be a port from 1 to 65535']],
    [{ auto_mode_type: 'battery_powered', gx_enabled: true, gx_host: '' }, ['Enter a GX host or IP, or disable GX data readings to skip.']],
    [{ auto_mode_type: 'gx_controlled', control_host: 'gx', gx_enabled: true, gx_host: '' }, []], // data over MQTT
  ];
  for (const [f, want] of step3) assert.deepEqual(msgs(w.step3Problems(f)), want, JSON.stringify(f));

  // Addresses, as the settings editor checks them (wizard.html loads its checks).
  const checked = load(['js/helpers.js', 'js/config-fields.js', 'js/wizard.js']).Corvane.wizard;
  const HOST = 'Must be an IP address or a host name, such as 192.168.1.10 or venus.local';
  // Alfen's address is an IPv4 address, the other Modbus chargers' an IP
  // address: the service's rules, in its words.
  const addresses = [
    [checked.step2Problems({ type: 'alfen', host: '300.1.1.1' }, 'edit'), ['Must be an IPv4 address, such as 192.168.1.100']],
    [checked.step2Problems({ type: 'alfen', host: 'alfen.local' }, 'edit'), ['Must be an IPv4 address, such as 192.168.1.100']],
    [checked.step2Problems({ type: 'alfen', host: '192.168.1.100' }, 'edit'), []],
    [checked.step2Problems({ type: 'keba_modbus', host: '10.0.0.256' }, 'edit'), ['Must be an IP address, such as 192.168.1.100']],
    [checked.step2Problems({ type: 'keba_modbus', host: 'keba.local' }, 'edit'), ['Must be an IP address, such as 192.168.1.100']],
    [checked.step2Problems({ type: 'keba_modbus', host: 'fd00::5' }, 'edit'), []],
    [checked.step3Problems({ auto_mode_type: 'battery_powered', gx_enabled: true, gx_host: '300.1.1.1' }), [HOST]],
    [checked.step3Problems({ auto_mode_type: 'gx_controlled', control_host: '192.168.1', control_port: '' }), [HOST]],
    [checked.step3Problems({ auto_mode_type: 'gx_controlled', control_host: 'venus.local', control_port: '' }), []],
  ];
  for (const [got, want] of addresses) assert.deepEqual(msgs(got), want);

  // "Cancel" of "Change charger": back to the application page it came
  // from, else to its start; never back to the sign-in page.
  const origin = 'https://gx.local:8088';
  const cancels = [
    [{ url: null }, 2, 'back'], // an entry of this origin, its URL hidden by the no-referrer policy
    [{ url: origin + '/#view=config&config-tab=charger' }, 3, 'back'],
    [{ url: origin + '/login.html?next=%2Fwizard.html' }, 3, '/'],
    [{ url: 'https://elsewhere.example/' }, 3, '/'],
    [null, 3, '/'], // no earlier entry of this origin
    [undefined, 2, 'back'], // a browser without the navigation API
    [undefined, 1, '/'],
  ];
  for (const [previous, length, want] of cancels)
    assert.equal(w.cancelTarget(previous, length, origin), want, JSON.stringify(previous));

  const form = (over) => ({
    username: ' admin ', password: 'longenough', confirm_password: 'longenough', timezone: '', metrics: false,
    counters: [1, 2, 3, 4, 5, 6], single_phase_only: false, gx_enabled: false, gx_host: '', gx_port: '',
    auto_mode_type: 'battery_powered', ...over,
  });
  const keba = plain(w.buildBody(form({ type: 'keba_modbus', host: '10.0.0.9', port: '' }), 'setup'));
  assert.deepEqual(keba.charger_integration, { type: 'keba_modbus', host: '10.0.0.9', port: 502, timeout_ms: 3000, stale_after_ms: 30000 });
  assert.equal(keba.username, 'admin');
  assert.equal(keba.timezone, 'UTC');
  assert.deepEqual(keba.setup_metrics, [0, 0, 0, 0, 0, 0]);
  const bender = plain(w.buildBody(form({ type: 'bender_modbus', host: 'b', port: '1502' }), 'setup'));
  assert.deepEqual(bender.charger_integration, { type: 'bender_modbus', host: 'b', port: 1502, timeout_ms: 3000, stale_after_ms: 15000 });
  const skip = plain(w.buildBody(form({ type: 'later', host: '10.0.0.1', metrics: true }), 'setup'));
  assert.deepEqual(skip.charger_integration, { type: 'alfen' });
  assert.equal('modbus' in skip, false);
  assert.deepEqual(skip.setup_metrics, [1, 2, 3, 4, 5, 6]);
  const alfen = plain(w.buildBody(form({ type: 'alfen', host: '10.0.0.1', port: '' }), 'setup'));
  assert.deepEqual(alfen.modbus, { ip: '10.0.0.1' });
  const gx = plain(w.buildBody(form({ type: 'dummy', auto_mode_type: 'gx_controlled', control_host: 'venus', control_port: '' }), 'setup'));
  assert.deepEqual(gx.gx_control, { host: 'venus', port: 1883 });
  // The go-e address is sent as confirmed (a stored "http://…/" stays so,
  // and counts as the same charger); a bare one with its http://.
  for (const [typed, sent] of [['http://10.0.0.4/', 'http://10.0.0.4/'], ['192.168.1.50:8080', 'http://192.168.1.50:8080'], ['http://10.0.0.4', 'http://10.0.0.4']])
    assert.equal(w.buildBody(form({ type: 'goe_http', url: typed }), 'setup').charger_integration.url, sent, typed);
  assert.equal(w.buildBody(form({ type: 'warp_http', url: 'warp.local' }), 'setup').charger_integration.url, 'http://warp.local');
  // "Change charger" preselects no make while no charger is set up.
  for (const [cfg, want] of [[{ charger_integration: { type: 'alfen' } }, false], [{ charger_integration: { type: 'alfen' }, modbus: { ip: ' ' } }, false],
    [{ charger_integration: { type: 'alfen' }, modbus: { ip: '10.0.0.1' } }, true], [{ charger_integration: { type: 'dummy' } }, true], [{}, false]])
    assert.equal(w.chargerSetUp(cfg), want, JSON.stringify(cfg));
  const edit = plain(w.buildBody(form({ type: 'keba_modbus', host: 'k' }), 'edit', { type: 'keba_modbus', timeout_ms: 4500, stale_after_ms: 20000 }));
  assert.equal(edit.charger_integration.timeout_ms, 4500);
  assert.equal('username' in edit, false);

  const fields = [['username', 1], ['timezone', 1], ['modbus.ip', 2], ['alfen_x', 2], ['charger_integration', 2],
    ['victron_gx.ip', 3], ['gx_control.host', 3], ['auto_mode_type', 3], ['product_metrics_enabled', 4], ['', 4]];
  for (const [f, step] of fields) assert.equal(w.stepForField(f), step, f);

  // The charger's HTTP address as owners type it: a bare address or host,
  // with or without a port, is taken as http://; anything with a scheme,
  // or no address at all, is left (trimmed) for the checks.
  for (const [typed, taken] of [['192.168.1.50', 'http://192.168.1.50'], ['192.168.1.50:8080', 'http://192.168.1.50:8080'],
    [' goe.local ', 'http://goe.local'], ['fd00::50', 'http://[fd00::50]'], ['[fd00::50]:8080', 'http://[fd00::50]:8080'],
    ['192.168.1.50/', 'http://192.168.1.50/'], ['10.0.0.4/api', 'http://10.0.0.4/api'], ['http://10.0.0.4', 'http://10.0.0.4'],
    ['HTTP://10.0.0.4/', 'HTTP://10.0.0.4/'], ['https://10.0.0.4', 'https://10.0.0.4'], ['u:p@10.0.0.4', 'u:p@10.0.0.4'],
    ['not an address', 'not an address'], ['', ''], [null, ''],
    // A mistyped scheme is left for the check to name, never taken as a host.
    ['http//192.168.1.50', 'http//192.168.1.50'], ['http:/192.168.1.50', 'http:/192.168.1.50'], ['HTTP:192.168.1.50', 'HTTP:192.168.1.50']])
    assert.equal(Corvane.fmt.chargerUrl(typed), taken, String(typed));
  for (const [host, port, shown] of [['10.0.0.1', 502, '10.0.0.1:502'], ['fd00::1', 502, '[fd00::1]:502'],
    ['[fd00::1]', '502', '[fd00::1]:502'], ['venus.local', null, 'venus.local'], ['fd00::1', '', 'fd00::1']])
    assert.equal(Corvane.fmt.hostPort(host, port), shown, host + ' ' + port);

  // Enter: Continue once per key press, never on the review step.
  const ev = (over) => ({ key: 'Enter', repeat: false, target: { tagName: 'INPUT', type: 'text' }, preventDefault() { this.prevented = true; }, ...over });
  const press = ev();
  assert.equal(w.enterActsAsContinue(press, 1), true);
  assert.equal(press.prevented, true);
  assert.equal(w.enterActsAsContinue(ev({ repeat: true }), 1), false);
  const review = ev();
  assert.equal(w.enterActsAsContinue(review, 4), false);
  assert.equal(review.prevented, true);
});

test('schedule key: sorted members, max_current as stored', () => {
  const { Corvane } = load(['js/planner.js']);
  const p = Corvane.planner;
  const a = [{ start_time: '22:00', end_time: '06:00', max_current: 10.1, days: [0] }];
  const b = [{ days: [0], max_current: 10.100000381469727, end_time: '06:00', start_time: '22:00' }];
  assert.equal(p.scheduleKey(a), p.scheduleKey(b));
  assert.notEqual(p.scheduleKey(a), p.scheduleKey([{ ...b[0], max_current: 10.2 }]));
  assert.notEqual(p.scheduleKey(a), p.scheduleKey([...a, ...a]));
});

test('moving a window by days', () => {
  const { Corvane } = load(['js/planner.js']);
  const p = Corvane.planner;
  const sunday = p.makeWindow({ days: [6], start_time: '23:00', end_time: '01:00' });
  assert.deepEqual(plain(p.moveWindow(sunday, 1, 0).days), [0]);
  assert.deepEqual(plain(p.moveWindow(sunday, -1, 0).days), [5]);
  const late = p.moveWindow(sunday, 0, 60); // 00:00 next day
  assert.equal(late.start_time, '00:00');
  assert.deepEqual(plain(late.days), [0]);
  const daily = p.makeWindow({ days: [0, 1, 2, 3, 4, 5, 6], start_time: '01:00', end_time: '02:00' });
  assert.deepEqual(plain(p.moveWindow(daily, 1, 0).days), [0, 1, 2, 3, 4, 5, 6]);
  assert.deepEqual(Object.keys(sunday), ['active', 'days', 'start_time', 'end_time', 'max_current', 'max_price_per_kwh',
    'min_battery_soc', 'enabled', 'days_mask', 'start', 'end']);
});

test('editor rules in order', () => {
  const { Corvane } = load(['js/planner.js']);
  const v = (f) => Corvane.planner.validateWindow({ start: '01:00', end: '02:00', repeat: 'daily', days: [], ...f }, { min_set_current: 6, max_set_current: 16 });
  const cases = [
    [{}, null],
    [{ priceOn: true, price: 'x' }, 'Enter a finite maximum price per kWh. Zero and negative prices are allowed.'],
    [{ priceOn: true, price: '-0.05' }, null],
    [{ soc: '101' }, 'Minimum home battery must be empty or between 0 and 100%.'],
    [{ end: '01:00' }, 'Choose different start and end times.'],
    [{ repeat: 'custom' }, 'Choose at least one day.'],
    [{ current: '0' }, 'Max current must be empty or greater than 0 A.'],
    [{ current: '20' }, 'Max current must be between 6 A and 16 A.'],
    [{ priceOn: true, price: '', soc: '200', end: '01:00' }, 'Enter a finite maximum price per kWh. Zero and negative prices are allowed.'],
  ];
  for (const [f, want] of cases) assert.equal(v(f), want, JSON.stringify(f));
});

test('revision-checked save', async () => {
  const fake = new FakeTimers();
  const ctx = appContext(fake, null);
  const p = ctx.Corvane.planner;
  const win = (start) => ({ active: true, days: [0], start_time: start, end_time: '06:00', max_current: 10.1,
    max_price_per_kwh: null, min_battery_soc: null, enabled: 1, days_mask: 0, start: '', end: '' });
  const config = (items) => ({ web: { port: 8088 }, schedule: { items } });
  const shownItems = [win('22:00')];
  const shown = { revision: 'r1', key: p.scheduleKey(shownItems) };
  const newItems = [win('21:00')];

  const io = (gets, put) => {
    const calls = { gets: 0, puts: [] };
    return {
      calls,
      getConfig: async () => gets[Math.min(calls.gets++, gets.length - 1)],
      putConfig: (body, rev) => {
        calls.puts.push({ body: plain(body), rev });
        return put(body, rev);
      },
    };
  };

  const cases = [
    ['writes with the latest revision', io([{ status: 200, payload: config(shownItems), revision: 'r1' }],
      async () => ({ status: 200, payload: { ok: true, schedule_revision: 'r2' } })), 'saved', 1],
    ['changed elsewhere writes nothing', io([{ status: 200, payload: config([win('20:00')]), revision: 'r9' }],
      async () => ({ status: 200, payload: {} })), 'changed', 0],
    ['already equal adopts', io([{ status: 200, payload: config(newItems), revision: 'r5' }],
      async () => ({ status: 200, payload: {} })), 'saved', 0],
    ['10.1 read back as stored is no change', io([{ status: 200, payload: config([{ ...win('22:00'), max_current: 10.100000381469727 }]), revision: null }],
      async () => ({ status: 200, payload: { ok: true } })), 'saved', 1],
    ['schedule_changed with an equal stored schedule succeeds', io([
      { status: 200, payload: config(shownItems), revision: 'r1' },
      { status: 200, payload: config(newItems), revision: 'r3' }],
      async () => ({ status: 409, payload: { ok: false, reason: 'schedule_changed' } })), 'saved', 1],
    ['schedule_changed with another schedule', io([
      { status: 200, payload: config(shownItems), revision: 'r1' },
      { status: 200, payload: config([win('19:00')]), revision: 'r3' }],
      async () => ({ status: 409, payload: { ok: false, reason: 'schedule_changed' } })), 'changed', 1],
    ['gateway error without a body', io([{ status: 200, payload: config(shownItems), revision: 'r1' }],
      async () => ({ status: 502, payload: null })), 'unknown', 1],
    ['other refusal', io([{ status: 200, payload: config(shownItems), revision: 'r1' }],
      async () => ({ status: 400, payload: { error: 'bad schedule' } })), 'failed', 1],
    ['not a whole configuration', io([{ status: 200, payload: { error: 'x' }, revision: 'r1' }],
      async () => ({ status: 200, payload: {} })), 'failed', 0],
  ];
  for (const [name, fakeIo, want, puts] of cases) {
    const r = await p.saveSchedule(fakeIo, shown, newItems, timersOf(fake));
    assert.equal(r.outcome, want, name);
    assert.equal(fakeIo.calls.puts.length, puts, name);
    if (puts) {
      assert.equal(fakeIo.calls.puts[0].rev, fakeIo.calls.gets && name.startsWith('10.1') ? 'r1' : 'r1', name);
      assert.deepEqual(fakeIo.calls.puts[0].body.web, { port: 8088 }, name); // other settings kept
      assert.deepEqual(fakeIo.calls.puts[0].body.schedule.items, plain(newItems), name);
    }
  }
  const failed = await p.saveSchedule(cases[7][1], shown, newItems, timersOf(fake));
  assert.equal(failed.message, 'Schedule was not saved. bad schedule');

  // The deadline gives "outcome unknown"; the PUT itself is never aborted.
  let putSettled = false;
  const slow = io([{ status: 200, payload: config(shownItems), revision: 'r1' }], () => new Promise((resolve) => {
    fake.setTimeout(() => {
      putSettled = true;
      resolve({ status: 200, payload: { ok: true } });
    }, 45000);
  }));
  const pending = p.saveSchedule(slow, shown, newItems, timersOf(fake));
  await fake.advance(30000);
  assert.equal((await pending).outcome, 'unknown');
  await fake.advance(20000);
  assert.equal(putSettled, true);
});

test('the preview is asked for only with a price-limited window', () => {
  const { Corvane } = load(['js/planner.js']);
  const p = Corvane.planner;
  assert.equal(p.hasPriceLimit([{ max_price_per_kwh: null }]), false);
  assert.equal(p.hasPriceLimit([{ max_price_per_kwh: 0 }]), true);
});

test('the price status reads the preview answer', () => {
  const p = load(['js/helpers.js', 'js/planner.js']).Corvane.planner;
  const TAIL = ' Preview follows saved time and price rules; charging also depends on Start/Stop, the vehicle and any battery minimum.';
  const current = (over) => ({ window_index: null, allowed: false, max_current: 0, reason: 'outside_window', current_price: null,
    max_price_per_kwh: null, min_battery_soc: null, ...over });
  const answer = (over) => ({ current: current(), currency: '€', next_start: null, next_end: null,
    horizon_end: '2026-12-18T12:00:00Z', awaiting_prices: false, rates: [], ...over });
  const rate = (start, end) => ({ start, end, price: 0.2, allowed: false });
  const cases = [
    [answer({ current: current({ window_index: 0, allowed: true, reason: 'price_allowed', current_price: 0.21, max_price_per_kwh: 0.25 }),
      next_start: '2026-12-15T12:00:00.5Z', next_end: '2026-12-15T14:00:00Z', rates: [rate('2026-12-15T12:00:00Z', '2026-12-15T12:15:00Z')] }),
    'Current VRM price: €0.2100/kWh. Window limit: €0.2500/kWh. Price allows charging now. Next eligible period: 2026-12-15T12:00:00.5Z \u2013 2026-12-15T14:00:00Z.'],
    [answer({ next_start: '2026-12-16T01:00:00Z' }),
      'Current VRM price: unavailable. Outside scheduled windows. Next eligible period: 2026-12-16T01:00:00Z \u2013 (end not yet known).'],
    [answer({ awaiting_prices: true }),
      'Current VRM price: unavailable. Outside scheduled windows. No eligible period found; no upcoming VRM prices are available.'],
    [answer({ awaiting_prices: true, rates: [rate('2026-12-16T22:45:00Z', '2026-12-16T23:00:00Z'), rate('2026-12-16T12:00:00Z', '2026-12-16T12:15:00Z')] }),
      'Current VRM price: unavailable. Outside scheduled windows. No eligible period found before 2026-12-16T23:00:00.000Z, when the known VRM prices end.'],
    [answer({ current: current({ reason: 'price_too_high', current_price: 0.4, max_price_per_kwh: 0.25, window_index: 0 }) }),
      'Current VRM price: €0.4000/kWh. Window limit: €0.2500/kWh. Waiting for lower price. No eligible period found in the next 3 days.'],
  ];
  for (const [preview, want] of cases) assert.equal(p.priceStatusText(preview, null), want + TAIL);
  // Without any VRM price the static rate is said not to stand in for one.
  assert.match(p.priceSourceNote(answer()), /^Price limits use VRM prices only; the static rate in Settings/);
  assert.equal(p.priceSourceNote(answer({ rates: [rate('2026-12-16T22:45:00Z', '2026-12-16T23:00:00Z')] })), '');
  assert.equal(p.priceSourceNote(answer({ current: current({ current_price: 0.3 }) })), '');
  assert.equal(p.priceSourceNote({ error: 'x' }), '');
  assert.equal(p.priceStatusText({ error: 'x' }, null), p.TEXTS.previewUnavailable);
  // The page's formatter is the one applied to every instant.
  assert.ok(p.priceStatusText(cases[1][0], null, (v) => '<' + v + '>').includes('<2026-12-16T01:00:00Z> \u2013 (end not yet known).'));
});

test('sign-in keeps the fragment that the browser kept on the sign-in page', () => {
  const login = load(['js/safe-redirect.js', 'js/login.js']).Corvane.login;
  const origin = 'https://gx.local';
  const cases = [
    ['?next=%2F%3Fa%3D1', '#view=logs', '/?a=1#view=logs'],
    ['?next=%2F%23view%3Dplanner', '#view=logs', '/#view=planner'],
    ['', '#view=logs', '/#view=logs'],
    ['?next=%2F', '', '/'],
    ['?next=%2F%2Fevil.example', '#view=logs', '/'],
    ['?next=https%3A%2F%2Fevil.example%2F', '#x', '/'],
  ];
  for (const [search, hash, want] of cases) assert.equal(login.destination(search, origin, hash), want, search + hash);
});

test('chart ticks fall on round times of the installation time zone', () => {
  const { Corvane } = load(['js/installation-time.js', 'js/chart_frame.js'], { Intl, Date });
  Corvane.installationTime.setZone('Asia/Kolkata'); // UTC+05:30
  const to = Date.UTC(2026, 11, 15, 10, 7, 30) / 1000;
  const hourTicks = plain(Corvane.chart.ticks(to - 21600, to));
  assert.deepEqual(hourTicks.map(Corvane.installationTime.clock), ['10:00', '11:00', '12:00', '13:00', '14:00', '15:00']);
  const fourHours = plain(Corvane.chart.ticks(to - 86400, to)).map(Corvane.installationTime.clock);
  assert.deepEqual(fourHours, ['16:00', '20:00', '00:00', '04:00', '08:00', '12:00']);

  // The label names the span, and the day where the ends fall on two days
  // (15:37 local time here).
  const label = (from) => Corvane.chart.axisLabel('Power chart', from, to);
  assert.equal(label(to - 3600), 'Power chart, last hour, 14:37 to 15:37');
  assert.equal(label(to - 86400), 'Power chart, last 24 hours, Mon 14 Dec, 15:37 to Tue 15 Dec, 15:37');
  assert.equal(Corvane.chart.axisLabel('Current chart', to - 16 * 3600 - 600, to - 15 * 3600 - 600),
    'Current chart, last hour, Mon 14 Dec, 23:27 to Tue 15 Dec, 00:27');
});

test('chart live points follow the server sampler', () => {
  const { Corvane } = load(['js/chart_core.js']);
  const c = Corvane.chart;
  const snap = (phases, applied) => goodSnapshot({ active_phases: phases, applied_current: applied, set_current: 10, mode: 0 });
  const cases = [
    [3, 10, 6900, 6900],
    [1, 10, 2300, 2300],
    [2, 10, 2300, undefined],
    [0, 10, 2300, undefined],
    [0, 0, 2300, 0],
  ];
  for (const [phases, applied, allowedPower, commandedPower] of cases) {
    const pt = plain(c.livePoint(snap(phases, applied), 0));
    assert.equal(pt.allowed_power, allowedPower, `phases ${phases}`);
    assert.equal(pt.commanded_power, commandedPower, `phases ${phases}`);
  }
  assert.equal(plain(c.livePoint(goodSnapshot({ set_current: 6.1 }), 0)).requested_current, 6.099999904632568);
});

test('log line levels as the service reads them, and the level filter', () => {
  const ctx = load(['js/helpers.js', 'js/logs.js']);
  const { lineLevel, passes } = ctx.Corvane.logs;
  const cases = [
    ['2026-12-15T00:00:00.000000Z  INFO corvane::web: started', 2],
    ['2026-12-15T00:00:00.000000Z \u001b[33m WARN\u001b[0m corvane::driver: slow poll', 3],
    ['{"timestamp":"x","level":"ERROR","target":"corvane::web","fields":{"message":"INFO "}}', 4],
    ['  DEBUG  nothing else', 1],
    ['a line without a level', null],
    ['INFO at the start has no space before it', null],
  ];
  for (const [line, level] of cases) assert.equal(lineLevel(line), level, line);
  assert.equal(passes('x WARN y', 4), false);
  assert.equal(passes('x ERROR y', 3), true);
  assert.equal(passes('no level', 4), true);
  assert.equal(passes('x TRACE y', null), true);
});

test('a log line shown: no colour codes, its level apart', () => {
  const { lineParts, plainLine } = load(['js/helpers.js', 'js/logs.js']).Corvane.logs;
  const coloured = '\u001b[2m2026-12-15T00:00:00.000000Z\u001b[0m \u001b[32m INFO\u001b[0m \u001b[2mcorvane::web:\u001b[0m started port=8088';
  assert.equal(plainLine(coloured), '2026-12-15T00:00:00.000000Z  INFO corvane::web: started port=8088');
  assert.deepEqual(plain(lineParts(coloured)),
    { time: '2026-12-15T00:00:00.000000Z', level: 'INFO', rest: 'corvane::web: started port=8088' });
  assert.equal(lineParts('2026-12-15T00:00:00Z ERROR corvane::x: a\nb').rest, 'corvane::x: a\nb');
  assert.equal(lineParts('{"timestamp":"x","level":"ERROR"}'), null);
  assert.equal(plainLine('a \u001b[31mred\u001b[0m word \u001b'), 'a red word ');
});

test('the charging view explains the state and names the warnings', () => {
  const { notesOf } = load(['js/helpers.js', 'js/status-notes.js']).Corvane.statusNotes;
  const s = {
    status_reason: { code: 'auto_waiting_for_sun', title: 'Waiting for solar surplus', detail: 'The solar surplus is 0 W.' },
    config_warnings: [{ code: 'gx_communication_lost', title: 'No data from the Victron GX', detail: 'Check the network.' }, { code: 'x', title: '' }],
  };
  assert.deepEqual(plain(notesOf(s)), [
    { tone: 'warning', code: 'gx_communication_lost', title: 'No data from the Victron GX', detail: 'Check the network.' },
    { tone: 'info', code: 'auto_waiting_for_sun', title: 'Waiting for solar surplus', detail: 'The solar surplus is 0 W.' },
  ]);
  // A document whose readings do not count keeps its warnings only.
  assert.deepEqual(plain(notesOf(s, false)), [
    { tone: 'warning', code: 'gx_communication_lost', title: 'No data from the Victron GX', detail: 'Check the network.' },
  ]);
  assert.deepEqual(plain(notesOf({ status_reason: null, config_warnings: [] })), []);
  assert.deepEqual(plain(notesOf({})), []);
});

test('health and metrics rows carry labels and units, never raw keys or nulls', () => {
  const ctx = load(['js/helpers.js', 'js/ux/views.js', 'js/installation-time.js', 'js/status-notes.js', 'js/health.js']);
  const v = ctx.Corvane.healthView;
  const health = {
    config_recovery_stage: null, driver_state: 'SetupRequired', gx_connected: null, gx_control_link: null, live: true,
    modbus_connected: false, poll_interval_ms: 2000, ready: false, snapshot_age_ms: 6001, stale_after_ms: 6000,
    status: 'setup_required',
  };
  const metrics = {
    age_ms: 12, driver_state: 'Running', gx_connected: null, gx_control_link: 'up', modbus_connected: true,
    overrun_count: 3, poll_duration_ms: null, poll_interval_ms: 1000, total_polls: 12345,
    poll_steps_ms: { read_status_ms: 4, write_current_ms: null },
  };
  const rows = plain([...v.healthRows(health), ...v.metricsRows(metrics), ...v.stepRows(metrics)]);
  for (const [label, text] of rows) {
    assert.doesNotMatch(label + ' ' + text, /_|null|undefined|NaN|\[object/, label);
  }
  const byLabel = Object.fromEntries(rows.map(([l, t, tone]) => [l, [t, tone]]));
  assert.deepEqual(byLabel['Status'], ['Setup required', 'info']);
  // No reading comes from a charger that is not connected, whatever the
  // age of the service's last poll.
  assert.deepEqual(byLabel['Latest reading age'], ['None: the charger is not connected', 'warning']);
  assert.equal(byLabel['Charger link'][0], 'Disconnected');
  // Ready to control charging follows the charger link, and a refused sign-in
  // is named.
  const running = { ...health, driver_state: 'Running', status: 'ok', ready: true, snapshot_age_ms: 100 };
  const link = (over) => Object.fromEntries(plain(v.healthRows({ ...running, ...over })).map(([l, t, tone]) => [l, [t, tone]]));
  assert.deepEqual(link({ modbus_connected: true })['Ready to control charging'], ['Yes', 'ok']);
  const refused = link({ modbus_connected: false, charger_credentials_refused: true });
  assert.deepEqual(refused['Ready to control charging'], ['No', 'warning']);
  assert.deepEqual(refused['Charger link'], ['Refused the user name or password', 'error']);
  assert.deepEqual(link({ modbus_connected: false })['Charger link'], ['Disconnected', 'error']);
  // The service runs, but the charger is down or refuses the sign-in: that
  // is no "OK" for the owner, and there is no reading age to give.
  assert.deepEqual(link({ modbus_connected: false })['Status'], ['Charger not connected', 'error']);
  assert.deepEqual(refused['Status'], ['Charger refused the sign-in', 'error']);
  assert.deepEqual(refused['Latest reading age'], ['None: the charger is not connected', 'warning']);
  const up = link({ modbus_connected: true });
  assert.deepEqual(up['Status'], ['OK', 'ok']);
  assert.deepEqual(up['Latest reading age'], ['100 ms', '']);
  assert.deepEqual(link({ modbus_connected: true, snapshot_age_ms: 6001 })['Latest reading age'], ['6.0 s', 'warning']);
  assert.deepEqual(link({ modbus_connected: null, status: 'degraded' })['Status'], ['Degraded', 'warning']);
  // The GX that controls Auto is lost: since when, and that Auto waits for it;
  // a loss a day old or more gives its day too.
  ctx.Corvane.installationTime.setZone('Europe/Amsterdam');
  const lostAt = '2026-12-25T18:36:10Z';
  const seenAt = (ms) => {
    ctx.Corvane.timers.now = () => Date.parse(lostAt) + ms;
    return link({ modbus_connected: true, gx_control_link: 'down', gx_control_link_down_since: lostAt });
  };
  const lost = seenAt(25 * 60000);
  assert.deepEqual(lost['GX control link'], ['Lost since 19:36: Auto waits for the GX', 'error']);
  assert.deepEqual(lost['Status'], ['GX link lost since 19:36', 'warning']);
  assert.deepEqual(seenAt(86400000 - 1000)['Status'], ['GX link lost since 19:36', 'warning']);
  assert.deepEqual(seenAt(86400000)['GX control link'], ['Lost since Fri 25 Dec, 19:36: Auto waits for the GX', 'error']);
  assert.deepEqual(seenAt(3 * 86400000)['Status'], ['GX link lost since Fri 25 Dec, 19:36', 'warning']);
  assert.deepEqual(link({ modbus_connected: true, gx_control_link: 'down' })['GX control link'],
    ['Lost: Auto waits for the GX', 'error']);
  assert.deepEqual(link({ modbus_connected: false, gx_control_link: 'down' })['Status'], ['Charger not connected', 'error']);
  assert.deepEqual(link({ modbus_connected: true, gx_control_link: 'up' })['GX control link'], ['Up', 'ok']);
  const registering = link({ modbus_connected: true, gx_control_link: 'registering' });
  assert.deepEqual([registering['GX control link'], registering['Status']], [['Registering with the GX', 'muted'], ['OK', 'ok']]);
  assert.equal(byLabel['Last poll took'][0], 'Not measured');
  assert.equal(byLabel['Read status'][0], '4 ms');
  assert.equal(byLabel['Poll interval'][0], '1.0 s');
  assert.deepEqual(plain(v.stepRows({ poll_steps_ms: null })), []);
  // Steps not timed: a charger read in one exchange (go-e) times none of
  // the reads one by one, and they are not listed as missed then.
  const steps = (over) => ({ poll_steps_ms: { read_status_ms: null, read_currents_ms: null, read_voltages_ms: null,
    read_powers_ms: null, read_energy_ms: null, read_station_max_ms: null, pv_excess_ms: 1, compute_effective_ms: 1,
    write_current_ms: 2, snapshot_build_ms: 1, finalize_cycle_ms: null, ...over } });
  assert.deepEqual(plain(v.skippedSteps(steps())), ['Finish cycle']);
  assert.deepEqual(plain(v.skippedSteps(steps({ read_status_ms: 3, finalize_cycle_ms: 0 }))),
    ['Read currents', 'Read voltages', 'Read powers', 'Read energy', 'Read station maximum']);
  // In words: a poll that wrote no current missed no step.
  assert.equal(v.stepsNote(steps({ write_current_ms: null, finalize_cycle_ms: 0 })),
    'The last poll left the charging current as it was and wrote none.');
  assert.equal(v.stepsNote(steps({ write_current_ms: null })),
    'Not timed in the last poll: Finish cycle. The last poll left the charging current as it was and wrote none.');
  assert.equal(v.stepsNote(steps({ finalize_cycle_ms: 0 })), '');
});

test('the status heading names the vehicle only for a vehicle state', () => {
  const f = load(['js/helpers.js', 'js/dashboard-facts.js']).Corvane.dashboardFacts;
  for (const [code, heading] of [[0, 'Vehicle'], [2, 'Vehicle'], [3, 'Vehicle'], [4, 'Charger'], [7, 'Charger'], [21, 'Charger'], [null, 'Vehicle']])
    assert.equal(f.statusHeading(code), heading, String(code));
  assert.equal(f.statusName(7), 'Home battery low');
  // Waiting to start after a stop is said as the stop it is.
  assert.equal(f.statusText({ status: 6, start_stop: 0 }), 'Charging stopped');
  assert.equal(f.statusText({ status: 6, start_stop: 1 }), 'Waiting to start');
  assert.equal(f.statusText({ status: 1, start_stop: 0 }), 'Connected');
});

// The schedule line is read again just after the next instant its preview
// names, counted on the service's clock (its horizon less 72 h), whatever
// the browser's clock says.
test('the schedule line is read again at the next boundary', () => {
  const ctx = load(['js/helpers.js', 'js/planner.js', 'js/schedule-context.js']);
  const after = ctx.Corvane.scheduleContext.refreshAfter;
  const now = Date.parse('2026-12-15T12:07:30Z');
  const horizon = new Date(now + 72 * 3600e3).toISOString();
  const current = (over) => ({ window_index: null, allowed: false, reason: 'outside_window', current_price: null, max_price_per_kwh: null, ...over });
  const at = (iso) => Date.parse(iso) - now + 1000;
  const cases = [
    ['a window ahead', { current: current(), next_start: '2026-12-15T12:09:00Z', next_end: '2026-12-15T12:10:00Z' }, at('2026-12-15T12:09:00Z')],
    ['in a window: its end', { current: current({ allowed: true, reason: 'time_window', window_index: 0 }),
      next_start: '2026-12-15T12:07:30Z', next_end: '2026-12-15T14:00:00Z' }, at('2026-12-15T14:00:00Z')],
    ['a price shown: the next slot first', { current: current({ current_price: 0.2, max_price_per_kwh: 0.3, reason: 'price_allowed', allowed: true }),
      next_start: '2026-12-15T12:07:30Z', next_end: '2026-12-15T14:00:00Z' }, at('2026-12-15T12:15:00Z')],
    ['nothing ahead', { current: current(), next_start: null, next_end: null }, null],
    ['no answer', { error: 'x' }, null],
  ];
  for (const [name, p, want] of cases) assert.equal(after({ horizon_end: horizon, ...p }), want, name);
});

// Where the window a refused Delete meant is now: the same one unchanged,
// the one changed elsewhere, or none that can be told.
test('a refused Delete finds its window in the current schedule', () => {
  const p = load(['js/planner.js']).Corvane.planner;
  const w = (start, end) => p.makeWindow({ days: [], start_time: start, end_time: end });
  const shown = [w('01:00', '02:00'), w('12:00', '14:00'), w('20:00', '21:00')];
  const cases = [
    ['another window changed', [w('01:00', '03:00'), w('12:00', '14:00'), w('20:00', '21:00')], { kind: 'unchanged', index: 1 }],
    ['a window above it deleted', [w('12:00', '14:00'), w('20:00', '21:00')], { kind: 'unchanged', index: 0 }],
    ['a window added', [...shown, w('05:00', '06:00')], { kind: 'unchanged', index: 1 }],
    ['it changed', [w('01:00', '02:00'), w('12:00', '15:00'), w('20:00', '21:00')], { kind: 'changed', index: 1 }],
    ['it and another changed', [w('01:00', '03:00'), w('12:00', '15:00'), w('20:00', '21:00')], { kind: 'lost' }],
    ['it and another gone', [w('20:00', '21:00')], { kind: 'lost' }],
    ['it deleted', [w('01:00', '02:00'), w('20:00', '21:00')], { kind: 'deleted' }],
    ['it deleted, another added', [w('01:00', '02:00'), w('20:00', '21:00'), w('05:00', '06:00')], { kind: 'lost' }],
    ['it deleted, another changed', [w('01:00', '03:00'), w('20:00', '21:00')], { kind: 'lost' }],
  ];
  for (const [name, latest, want] of cases) assert.deepEqual({ ...p.whereNow(shown, 1, latest) }, want, name);
});

// What a refused Delete says changed in its window, member by member, the
// current as the service stores it.
test('a window changed elsewhere is said in what differs', () => {
  const ctx = load(['js/helpers.js', 'js/planner.js']);
  const p = ctx.Corvane.planner;
  const base = { active: true, days: [], start_time: '12:00', end_time: '14:00', max_current: 8 };
  const w = (over) => p.makeWindow({ ...base, ...over });
  const cases = [
    ['the current', { max_current: 11 }, 'max current 8 A \u2192 11 A'],
    ['a current stored in 32 bits', { max_current: 10.100000381469727 }, 'max current 8 A \u2192 10.1 A'],
    ['no limit', { max_current: null }, 'max current 8 A \u2192 no limit'],
    ['the times and days', { start_time: '13:00', end_time: '15:00', days: [5, 6] },
      'days daily \u2192 Sat, Sun, start 12:00 \u2192 13:00, end 14:00 \u2192 15:00'],
    ['inactive', { active: false }, 'made inactive'],
    ['a price limit with a battery minimum', { max_price_per_kwh: 0.25, min_battery_soc: 40 },
      'max price no limit \u2192 0.2500/kWh, minimum home battery none \u2192 40%'],
    ['nothing', {}, ''],
  ];
  for (const [name, over, want] of cases) assert.equal(p.windowChanges(w({}), w(over)), want, name);
});

test('update versions compare numerically and the install question names both', () => {
  const ctx = load(['js/helpers.js', 'js/ux/updates.js']);
  const u = ctx.Corvane.updates;
  assert.ok(u.compareVersions('v0.66.107', '0.66.99') > 0);
  assert.equal(u.compareVersions('v1.2.3', '1.2.3'), 0);
  assert.equal(u.compareVersions('nightly', '1.2.3'), null);
  assert.match(u.installQuestion('0.66.107', 'v0.67.0'), /^Install Corvane 0\.67\.0 in place of 0\.66\.107\?/);
  assert.match(u.installQuestion('0.66.107', 'v0.60.0'), /older than the running version/);
});

test('a refused update bundle, in words, by the kind of failure the service names', () => {
  const { bundleRefusal } = load(['js/helpers.js', 'js/ux/updates.js']).Corvane.updates;
  const wrapped = (why, failure) => ({ error: 'Validation error: update_bundle - Update error: ' + why, failure });
  const said = (status, payload) => bundleRefusal('b.corvane-update', status, payload);
  const cases = [
    [400, wrapped('Invalid signed .corvane-update bundle', { kind: 'not_a_bundle' }),
      /^Not installed: b\.corvane-update is not a Corvane update bundle: /],
    [400, wrapped('Update package does not match this platform', { kind: 'other_platform' }),
      /is a Corvane update for another kind of device\./],
    [400, wrapped('Release checksum signature verification failed', { kind: 'untrusted' }),
      /does not carry a signature that Corvane trusts/],
    [400, wrapped('Package checksum verification failed', { kind: 'damaged' }),
      /is damaged: its package does not match its checksum list/],
    [400, { error: 'Validation error: update_bundle - I/O error: No space left on device (os error 28)',
      failure: { kind: 'no_space' } },
      /^Not installed: Corvane could not install b\.corvane-update: the device has no room left for it\. /],
    // No kind: the words say only what was attempted; the service's text is
    // the detail.
    [400, wrapped('Failed to extract corvane: a checksum is odd'), /^Not installed: Corvane could not check b\.corvane-update\. /],
    [400, { error: 'missing file field' }, /^Not installed: b\.corvane-update is empty\./],
    [413, { error: 'update package too large', failure: { kind: 'too_large', limit_bytes: 104857600 } },
      /is larger than an update can be \(100 MiB\)\./],
    [413, null, /is larger than an update can be\./],
  ];
  for (const [status, payload, want] of cases) {
    const text = said(status, payload);
    assert.match(text, want, JSON.stringify(payload));
    assert.match(text, / Nothing was installed; Corvane runs on as before\.$/, JSON.stringify(payload));
  }
  // Other refusals keep the service's own words.
  assert.equal(said(409, { error: 'An earlier update is still being checked; try again in a few minutes.',
    failure: { kind: 'busy' } }), null);
  assert.equal(said(400, { error: 'Manual updates require a signed .corvane-update bundle' }), null);
});

// A release from the release source that failed to install is told in the
// words of a refused bundle, said of the release, from the kind the service
// names and its limit: never from the words of its text.
test('a failed release install, in the words of a refused bundle', () => {
  const { installFailure, bundleRefusal } = load(['js/helpers.js', 'js/ux/updates.js']).Corvane.updates;
  const release = (failure, text) => installFailure('Corvane 0.67.0', 'release', failure, text);
  const cases = [
    [{ kind: 'untrusted' }, 'Update error: Release checksum signature verification failed',
      'Corvane 0.67.0 does not carry a signature that Corvane trusts, so it cannot be shown to come from Corvane\u2019s makers.'],
    [{ kind: 'damaged' }, 'Update error: Checksum verification failed for corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz',
      'Corvane 0.67.0 is damaged: its package does not match its checksum list. Try the update again later.'],
    // A text that names a checksum is no damage when the service says what it is.
    [{ kind: 'incomplete_release' }, 'Update error: Checksum asset missing download URL',
      'Corvane 0.67.0 is incomplete: it lacks a file that an update needs (its package, checksum list or signature, ' +
      'or where to download one). Try the update again later.'],
    [{ kind: 'too_large', limit_bytes: 104857600 }, 'Update error: Download exceeds size limit',
      'Corvane 0.67.0 is larger than an update can be (100 MiB).'],
    [{ kind: 'too_large', limit_bytes: 262144 }, 'Update error: Download exceeds size limit',
      'Corvane 0.67.0 is larger than an update can be (256 KiB).'],
    [{ kind: 'not_newer' }, 'Update error: Release package version 0.66.100 is not newer than the installed version 0.66.107',
      'Corvane 0.67.0 is not newer than the running version.'],
    [{ kind: 'stalled', limit_seconds: 60 }, 'Network error: GET https://h/p.tar.gz: nothing arrived for 60 seconds',
      'Corvane 0.67.0 could not be downloaded: the download stalled, nothing arrived for 60 seconds. Try the update again later.'],
    [{ kind: 'too_slow', limit_bytes: 65536, window_seconds: 60 },
      'Network error: GET https://h/p.tar.gz: less than 65536 bytes arrived in 60 seconds',
      'Corvane 0.67.0 could not be downloaded: the download was too slow, less than 64 KiB arrived in 60 seconds. ' +
      'Try the update again later.'],
    [{ kind: 'http_status', status: 404 }, 'Update error: Download failed: 404 Not Found',
      'Corvane 0.67.0 could not be downloaded: the release source answered with an error (HTTP 404).'],
    [null, 'Network error: GET https://h/: request timed out',
      'Corvane 0.67.0 could not be downloaded: the release source did not answer in time.'],
    [{ kind: 'no_package' }, 'Update error: No matching asset for this platform', 'Corvane 0.67.0 has no package for this kind of device.'],
    [null, 'Update error: Failed to apply update: Permission denied', 'Corvane could not install Corvane 0.67.0.'],
    [{ kind: 'a_kind_this_page_does_not_know' }, 'Update error: Something new', 'Corvane could not install Corvane 0.67.0.'],
  ];
  for (const [failure, text, words] of cases) {
    assert.equal(release(failure, text), 'Not installed: ' + words + ' Nothing was installed; Corvane runs on as before.', text);
  }
  // The same fault in a bundle reads the same, said of the file.
  const signature = bundleRefusal('b.corvane-update', 400,
    { error: 'Validation error: update_bundle - Update error: Release checksum signature verification failed',
      failure: { kind: 'untrusted' } });
  assert.equal(signature, release({ kind: 'untrusted' }, 'Update error: Release checksum signature verification failed')
    .replace('Corvane 0.67.0', 'b.corvane-update'));
});

test('the download under way in binary units, with both limits that end it', () => {
  const { downloadText, size } = load(['js/helpers.js', 'js/ux/updates.js']).Corvane.updates;
  assert.equal(downloadText({ received_bytes: 2202009, total_bytes: 6081741, stalled: false }),
    'Downloading: 2.1 MiB of 5.8 MiB (36 %).');
  assert.equal(downloadText({ received_bytes: 1048576, total_bytes: null, stalled: true, idle_seconds: 12,
    stall_limit_seconds: 60, min_bytes: 131072, min_bytes_window_seconds: 120 }),
  'The download has stalled at 1.0 MiB: nothing has arrived for 12 seconds. Corvane gives up when nothing arrives ' +
    'for 60 seconds, or when less than 128 KiB arrives in 120 seconds.');
  for (const [n, want] of [[1, '1 byte'], [1023, '1023 bytes'], [1024, '1 KiB'], [1536, '1.5 KiB'],
    [104857600, '100 MiB'], [1572864, '1.5 MiB']]) assert.equal(size(n), want, String(n));
});

test('why a check of the release source failed, in words', () => {
  const { failureReason } = load(['js/helpers.js', 'js/ux/updates.js']).Corvane.updates;
  const url = 'GET https://gitlab.example/api/v4/projects/o%2Fr/releases';
  const cases = [
    [`Network error: ${url}: connection not established: name resolution failed: Host not found`,
      'the address of the release source could not be found'],
    [`Network error: ${url}: connection not established: connect timed out after 10000 ms`,
      'the release source did not answer in time'],
    [`Network error: ${url}: request timed out`, 'the release source did not answer in time'],
    [`Network error: ${url}: connection not established: connection failed: Connection refused`,
      'the release source refused the connection'],
    [`Network error: ${url}: connection not established: TLS handshake failed: certificate rejected: self-signed certificate`,
      'the certificate of the release source could not be verified'],
    [`Network error: ${url}: connection not established: connection failed: Network is unreachable`,
      'no connection to the release source could be made'],
    ['Update error: GitHub API error: 404 Not Found', 'the repository was not found (HTTP 404)'],
    ['Update error: GitLab API error: 401 Unauthorized',
      'the repository refused access (HTTP 401); check the access token in Settings'],
    ['Update error: GitHub API error: 502 Bad Gateway', 'the release source answered with an error (HTTP 502)'],
    [`Network error: ${url}: HTTP status 500 Internal Server Error`, 'the release source answered with an error (HTTP 500)'],
    ['Update error: Invalid GitLab repository URL', 'the repository address is not a valid GitLab repository address'],
    [`Network error: ${url}: response body is larger than 1048576 bytes`, 'the answer of the release source was too large'],
    ['Network error: expected value at line 1 column 1', null],
  ];
  for (const [text, want] of cases) assert.equal(failureReason(text), want, text);
});

test('settings that wait for the next start: the notice from what the service keeps', () => {
  const { restartPending: P } = load(['js/helpers.js', 'js/runtime-restart.js']).Corvane;
  const labels = { persistence_path: 'State file path', 'web.port': 'Port' };
  const addressOf = (web) => `https://h:${web.port}/`;
  const kept = (fields, more = {}) => Object.assign({ fields, on_gx: false, web_host: '', web_port: 2 }, more);
  const cases = [
    [null, null],
    [kept([]), null],
    [kept(['persistence_path'], { on_gx: true }),
      { items: [{ field: 'persistence_path', label: 'State file path' }], on_gx: true, address: null }],
    // The address after the restart only when the web address waits for it.
    [kept(['persistence_path', 'web.port']),
      { items: [{ field: 'persistence_path', label: 'State file path' }, { field: 'web.port', label: 'Port' }],
        on_gx: false, address: 'https://h:2/' }],
    // A field the page has no words for keeps its name.
    [kept(['web.host']), { items: [{ field: 'web.host', label: 'web.host' }], on_gx: false, address: 'https://h:2/' }],
  ];
  for (const [given, want] of cases) assert.deepEqual(plain(P.recordOf(given, labels, addressOf)), want, JSON.stringify(given));
  assert.match(P.howText(true), /reboot the GX/);
  assert.doesNotMatch(P.howText(false), /GX/);
});

// A save that let go of the charger says what became of it at once, and
// the page stays once Corvane is back, for the owner to read it; without
// the way to stay (or a charger let go of) the wait goes on as before.
test('a restart after letting go of the charger: what became of it, and the page stays', async () => {
  const fake = new FakeTimers();
  const ctx = load([], {});
  ctx.Corvane = { timers: timersOf(fake) };
  const { restart } = load(['js/helpers.js', 'js/runtime-restart.js'], { Corvane: ctx.Corvane }).Corvane;
  let boot = 'boot-1';
  const fetch = () => Promise.resolve({ ok: true, headers: { get: (h) => (h === 'x-corvane-boot-id' ? boot : null) } });
  const lost = 'Corvane could not reach the charger (go-e local HTTP at http://10.0.0.7) to hand it back to its own ' +
    'control: it may keep the current or charging state Corvane last set until you change it on the charger or in its app.';
  const answer = { boot_id: 'boot-1', restart_pending: true,
    charger_released: { session_ended: false, handed_back: false, charger: 'go-e local HTTP at http://10.0.0.7' } };
  // What became of the charger, by what the service says happened.
  const released = (r) => restart.releasedText({ charger_released: { session_ended: false, charger: 'X', ...r } });
  assert.equal(released({ handed_back: true, outcome: 'handed_back' }), 'The charger (X) was handed back to its own control.');
  assert.equal(released({ handed_back: false, outcome: 'not_reached' }),
    'Corvane could not reach the charger (X) to hand it back to its own control: it may keep the current or charging ' +
    'state Corvane last set until you change it on the charger or in its app.');
  assert.equal(released({ handed_back: false, outcome: 'never_reached' }),
    'Corvane never reached the charger (X): it changed nothing there, so there was nothing to hand back.');
  assert.equal(released({ handed_back: false, outcome: 'refused', refusal: 'The stop stays until you resume it.' }),
    'The charger (X) answered, but is not back under its own control. The stop stays until you resume it.');
  // A refusal without its words is said as an unreached charger.
  assert.match(released({ handed_back: false, outcome: 'refused' }), /^Corvane could not reach the charger \(X\)/);
  const cases = [
    [answer, true, `Settings saved. ${lost} Corvane is restarting.`, ['back', '/', lost]],
    [answer, false, 'Settings saved. Corvane is restarting. The page will reload when it is back.', ['go', '/']],
    [{ boot_id: 'boot-1' }, true, 'Settings saved. Corvane is restarting. The page will reload when it is back.', ['go', '/']],
  ];
  for (const [given, stays, text, end] of cases) {
    boot = 'boot-1';
    const seen = [];
    restart.waitForRestart({ answer: given, fetch, onText: (t) => seen.push(['text', t]), go: (d) => seen.push(['go', d]),
      onBack: stays ? (d, released) => seen.push(['back', d, released]) : undefined });
    assert.deepEqual(seen, [['text', text]]);
    boot = 'boot-2';
    await fake.advance(1000);
    assert.deepEqual(seen.at(-1), end, JSON.stringify(given));
  }
  assert.equal(restart.backText(lost), `Settings saved. ${lost} Corvane has restarted with the new settings: `);
  assert.deepEqual([restart.backLink('/'), restart.backLink('/login.html?next=%2F')], ['Open the Charging page', 'Sign in again']);
});

test('a restart that moves the service: the wait says where it answers once this address has gone', async () => {
  const fake = new FakeTimers();
  const ctx = load([], {});
  ctx.Corvane = { timers: timersOf(fake) };
  const { restart } = load(['js/helpers.js', 'js/runtime-restart.js'], { Corvane: ctx.Corvane }).Corvane;
  // What this address does on each poll: answer with a boot id, hang until
  // the request's time runs out, or refuse the connection.
  let now = () => ({ boot: 'boot-1' });
  const fetch = (_url, opts) => {
    const r = now();
    if (r.hang) return new Promise((_res, reject) => opts.signal.addEventListener('abort', () => reject(new Error('aborted'))));
    if (r.refused) return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve({ ok: true, headers: { get: (h) => (h === 'x-corvane-boot-id' ? r.boot : null) } });
  };
  const seen = [];
  const wait = (moved) => restart.waitForRestart({
    answer: { boot_id: 'boot-1' }, moved, fetch,
    onText: (t) => seen.push(['text', t]), onLeft: (a) => seen.push(['left', a]), go: (d) => seen.push(['go', d]),
    onGiveUp: (d) => seen.push(['give up', d]),
  });
  wait('https://192.168.1.5:8088/');
  assert.deepEqual(seen.at(-1), ['text', 'Settings saved. Corvane is restarting, and then answers at https://192.168.1.5:8088/, not at this address.']);
  await fake.advance(3000); // the old process still answers
  now = () => ({ hang: true }); // a slow answer is no proof that it has gone
  await fake.advance(6000);
  assert.equal(seen.length, 1);
  now = () => ({ refused: true });
  await fake.advance(1000);
  assert.deepEqual(seen.at(-1), ['left', 'https://192.168.1.5:8088/']);
  await fake.advance(100000);
  assert.equal(seen.length, 2, 'the wait ended');

  // Without a move a refused connection is the restart going on.
  seen.length = 0;
  wait(undefined);
  await fake.advance(5000);
  assert.deepEqual(seen.map((s) => s[0]), ['text']);
  now = () => ({ boot: 'boot-2' });
  await fake.advance(1000);
  assert.deepEqual(seen.at(-1), ['go', '/']);
});
