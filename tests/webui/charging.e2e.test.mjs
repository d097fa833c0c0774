// The Charging page in headless chromium: the demo-charger buttons change the
// charger state the page shows, the charts' time axis is the chosen range in
// the installation's time zone, and the page fits a phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browser, freePort, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, setTheme, signedInPage } from './pages.mjs';

const PASSWORD = 'charging-test-pw';
// Fourteen hours ahead of UTC: no browser here runs in it by chance.
const ZONE = 'Pacific/Kiritimati';
const skip = skipReason() || false;
let svc;
let chromium;
let base;

before(async () => {
  if (skip) return;
  const port = await freePort();
  base = `https://127.0.0.1:${port}`;
  svc = new Service();
  // Single-phase: the demo charger then never starts a phase switch, whose
  // status would stand for the vehicle's state.
  svc.configure(port, PASSWORD, `timezone: ${ZONE}\ncontrols:\n  single_phase_only: true\n`);
  await svc.start(port);
  chromium = await browser();
});

after(async () => {
  if (chromium) await chromium.close();
  if (svc) await svc.stop();
});

test('each demo-charger button changes the charger state on the page', { skip }, async () => {
  const page = await signedInPage(chromium, base, PASSWORD);
  await page.waitForSelector('#demo-card:not([hidden]) button[data-state="ready"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live', null, { timeout: 30000 });
  const puts = [];
  page.on('request', (r) => r.url().endsWith('/api/dummy/state') && r.method() === 'PUT' && puts.push(r.postData()));
  // What the page shows once the state has been taken up: a plugged-in
  // vehicle is "Connected" or, charging stopped, "Waiting to start".
  const SHOWN = {
    connected: ['Connected', 'Waiting to start'],
    disconnected: ['Disconnected'],
    ready: ['Connected', 'Waiting to start', 'Charging', 'Starting to charge'],
  };
  for (const state of ['connected', 'disconnected', 'ready', 'disconnected']) {
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/dummy/state') && r.request().method() === 'PUT');
    await page.click(`#demo-controls button[data-state="${state}"]`);
    assert.equal((await answered).status(), 200, 'PUT for ' + state);
    await page.waitForFunction((want) => want.includes(document.getElementById('charger-status').textContent), SHOWN[state],
      { timeout: 20000 }).catch(async (e) => {
      throw new Error(`after "${state}" the page shows "${await page.textContent('#charger-status')}": ${e.message}`);
    });
    assert.equal(await page.getAttribute(`#demo-controls button[data-state="${state}"]`, 'aria-pressed'), 'true');
  }
  assert.deepEqual(puts, ['"connected"', '"disconnected"', '"ready"', '"disconnected"']);
  await shot(page, 'charging-demo');

  // "Charger offline": the readings stop being fresh and the controls lock.
  await page.click('#demo-controls button[data-state="offline"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent !== 'Live', null, { timeout: 30000 });
  assert.equal(await page.isDisabled('#startstop'), true);
  await page.click('#demo-controls button[data-state="disconnected"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live', null, { timeout: 30000 });
  await page.context().close();
});

test('the demo-charger card is not shown for another charger', { skip }, async () => {
  const port = await freePort();
  const other = new Service();
  fs.mkdirSync(other.dataDir, { recursive: true });
  // A KEBA that is not there: the service runs, the charger stays away.
  fs.writeFileSync(path.join(other.dataDir, 'config.yaml'),
    `charger_integration:\n  type: keba_modbus\n  host: 127.0.0.1\n  port: ${await freePort()}\n` +
    `web:\n  host: 127.0.0.1\n  port: ${port}\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n` +
    'modbus_server:\n  enabled: false\n');
  await other.start(port);
  try {
    const page = await signedInPage(chromium, `https://127.0.0.1:${port}`, PASSWORD, {});
    assert.deepEqual(await page.evaluate(() => fetch('/api/dummy/state').then((r) => r.json())), { enabled: false, state: null });
    // Once the page has read the same answer, the card stays hidden.
    await page.waitForSelector('#demo-card[data-enabled="false"]', { state: 'attached' });
    assert.equal(await page.isHidden('#demo-card'), true);
    await page.context().close();
  } finally {
    await other.stop();
  }
});

// The installation's clock at `t` (Unix seconds), as the axis labels it.
const zoneClock = (t) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
  .format(new Date(t * 1000));

async function axisOf(page, id) {
  return page.evaluate((i) => {
    const c = document.getElementById(i);
    return { from: Number(c.dataset.from), to: Number(c.dataset.to), ticks: (c.dataset.ticks || '').split(','),
      times: (c.dataset.tickTimes || '').split(',').map(Number), label: c.getAttribute('aria-label') };
  }, id);
}

test('the charts have a time axis in the installation time zone and follow the chosen range', { skip }, async () => {
  const page = await signedInPage(chromium, base, PASSWORD);
  for (const [range, step] of [[3600, 600], [300, 60], [86400, 14400]]) {
    if (range !== 3600) {
      const asked = page.waitForRequest((r) => r.url().includes(`/api/history?window=${range}&max_points=5000`));
      await page.selectOption('#chart-range', String(range));
      await asked;
    }
    // The charts draw at once and again when the installation's zone has
    // been read from the configuration, which may come later on a busy host.
    await page.waitForFunction(([r, zone]) => {
      const c = document.getElementById('chart-power');
      return window.Corvane.installationTime.zone() === zone &&
        Number(c.dataset.to) - Number(c.dataset.from) === r && document.getElementById('chart-current').dataset.ticks;
    }, [range, ZONE], { timeout: 10000 });
    for (const id of ['chart-power', 'chart-current']) {
      const a = await axisOf(page, id);
      assert.equal(a.to - a.from, range, id);
      assert.ok(Math.abs(a.to - Date.now() / 1000) < 120, id + ' ends now');
      assert.ok(a.times.length >= 4 && a.times.length <= 7, `${id}: ${a.times.length} ticks`);
      for (const [i, t] of a.times.entries()) {
        assert.ok(t >= a.from && t <= a.to);
        if (i > 0) assert.equal(t - a.times[i - 1], step);
        assert.equal(a.ticks[i], zoneClock(t), 'tick label in ' + ZONE);
      }
      // Round local times: the zone's own minutes, not UTC's shifted.
      assert.ok(a.ticks.every((l) => (Number(l.slice(0, 2)) * 60 + Number(l.slice(3))) % (step / 60) === 0), a.ticks.join());
      assert.ok(a.label.endsWith(zoneClock(a.from) + ' to ' + zoneClock(a.to)), a.label);
    }
  }
  await shot(page, 'charging-chart-24h');
  await page.context().close();
});

test('the Charging page fits a phone, Sign out included', { skip }, async () => {
  const page = await signedInPage(chromium, base, PASSWORD, { viewport: PHONE });
  await page.waitForSelector('#demo-card:not([hidden])');
  await page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await assertFitsWidth(page, 'Charging ' + theme, ['#sign-out', '#theme-toggle', '#connection-badge', '#demo-controls', '#chart-power']);
    await shot(page, 'charging-phone-' + theme);
  }
  await page.context().close();
});

// Setup finished with "Skip for now" leaves the Alfen charger without an
// address: the page says that no charger is set up and its link opens the
// wizard to choose one.
test('without a charger the page says so and leads to the wizard', { skip }, async () => {
  const port = await freePort();
  const other = new Service();
  fs.mkdirSync(other.dataDir, { recursive: true });
  fs.writeFileSync(path.join(other.dataDir, 'config.yaml'),
    'charger_integration:\n  type: alfen\nmodbus:\n  ip: ""\n  port: 502\n  socket_id: 1\n  station_id: 200\n' +
    `web:\n  host: 127.0.0.1\n  port: ${port}\n  auth_enabled: true\n  username: admin\n  password: ${PASSWORD}\n` +
    'modbus_server:\n  enabled: false\n');
  await other.start(port);
  try {
    const otherBase = `https://127.0.0.1:${port}`;
    for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
      const page = await signedInPage(chromium, otherBase, PASSWORD, { viewport });
      await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger not set up yet',
        null, { timeout: 30000 });
      assert.match(await page.textContent('#state-detail'), /not connected to a charger/);
      assert.equal(await page.textContent('#state-action'), 'Set up the charger');
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme);
        if (name === 'phone') await assertFitsWidth(page, 'no charger ' + theme, ['#state-action']);
        await shot(page, `charging-no-charger-${name}-${theme}`);
      }
      if (name === 'phone') {
        await page.click('#state-action');
        await page.waitForURL(otherBase + '/wizard.html');
        await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger',
          null, { timeout: 30000 });
      }
      await page.context().close();
    }
    assert.doesNotMatch(other.output, /Failed to write charger current limit/);
  } finally {
    await other.stop();
  }
});
