// The Charging page in headless chromium: the demo-charger buttons change the
// charger state the page shows (the card saying that its power stays 0 W), the charts' time axis is the chosen range in
// the installation's time zone, the page fits a phone, the service's
// explanation of the state and its warnings are shown (Auto's note names a
// setting that Settings has), the schedule line
// reads in the installation's zone, and a zone saved in Settings is taken up
// without a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, freePort, shot, skipReason, waitFor, withService } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, signedInPage } from './pages.mjs';

const PASSWORD = 'charging-test-pw';
// Fourteen hours ahead of UTC: no browser here runs in it by chance.
const ZONE = 'Pacific/Kiritimati';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  // Single-phase: the demo charger then never starts a phase switch, whose
  // status would stand for the vehicle's state.
  // A daily window from 03:00 to 04:00 for the schedule line.
  config: `timezone: ${ZONE}\ncontrols:\n  single_phase_only: true\n` +
    'schedule:\n  items:\n    - active: true\n      days: []\n      start_time: "03:00"\n      end_time: "04:00"\n',
});

test('each demo-charger button changes the charger state on the page', { skip }, async () => {
  const page = await ui.signedInPage();
  await page.waitForSelector('#demo-card:not([hidden]) button[data-state="ready"]');
  // Its readings are no charger's: the card says so before anyone wonders.
  assert.equal(await page.textContent('#demo-controls .demo-note'),
    'The demo charger simulates the vehicle only and never charges it: it shows the vehicle connected at most, its ' +
    'power stays at 0 W and no energy is counted.');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  const puts = [];
  page.on('request', (r) => r.url().endsWith('/api/dummy/state') && r.method() === 'PUT' && puts.push(r.postData()));
  // What the page shows once the state has been taken up: a plugged-in
  // vehicle is "Connected", "Charging stopped" while charging is stopped, or
  // "Waiting to start" while the mode holds it.
  const SHOWN = {
    connected: ['Connected', 'Charging stopped', 'Waiting to start'],
    disconnected: ['Disconnected'],
    ready: ['Connected', 'Charging stopped', 'Waiting to start', 'Charging', 'Starting to charge'],
  };
  for (const state of ['connected', 'disconnected', 'ready', 'disconnected']) {
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/dummy/state') && r.request().method() === 'PUT');
    await page.click(`#demo-controls button[data-state="${state}"]`);
    assert.equal((await answered).status(), 200, 'PUT for ' + state);
    await page.waitForFunction((want) => want.includes(document.getElementById('charger-status').textContent), SHOWN[state]).catch(async (e) => {
      throw new Error(`after "${state}" the page shows "${await page.textContent('#charger-status')}": ${e.message}`);
    });
    assert.equal(await page.getAttribute(`#demo-controls button[data-state="${state}"]`, 'aria-pressed'), 'true');
  }
  assert.deepEqual(puts, ['"connected"', '"disconnected"', '"ready"', '"disconnected"']);
  // Without a vehicle the card names the vehicle's state, as the service's
  // explanation below it does, not a charger that would be gone.
  assert.equal(await page.textContent('.status-card .charger-status'), 'Vehicle Disconnected');
  await page.waitForSelector('#status-notes .status-note[data-code="ev_disconnected"]');
  assert.equal(await page.textContent('#status-notes .status-note[data-code="ev_disconnected"] .status-note-title'), 'No EV connected');
  await shot(page, 'charging-demo');

  // "Charger offline": the readings stop being fresh and the controls lock.
  await page.click('#demo-controls button[data-state="offline"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent !== 'Live');
  assert.equal(await page.isDisabled('#startstop'), true);
  await page.click('#demo-controls button[data-state="disconnected"]');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  await page.context().close();
});

test('the demo-charger card is not shown for another charger', { skip }, async () => {
  // A KEBA that is not there: the service runs, the charger stays away.
  const charger = `charger_integration:\n  type: keba_modbus\n  host: 127.0.0.1\n  port: ${await freePort()}\n`;
  await withService({ password: PASSWORD, charger }, async ({ base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, {});
    assert.deepEqual(await page.evaluate(() => fetch('/api/dummy/state').then((r) => r.json())), { enabled: false, state: null });
    // Once the page has read the same answer, the card stays hidden.
    await page.waitForSelector('#demo-card[data-enabled="false"]', { state: 'attached' });
    assert.equal(await page.isHidden('#demo-card'), true);
    await page.context().close();
  });
});

// The installation's clock at `t` (Unix seconds), as the axis labels it.
const zoneClock = (t) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
  .format(new Date(t * 1000));
const zoneDay = (t) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, weekday: 'short', day: 'numeric', month: 'short' })
  .format(new Date(t * 1000));
const SPAN = { 300: 'last 5 minutes', 3600: 'last hour', 21600: 'last 6 hours', 86400: 'last 24 hours' };

async function axisOf(page, id) {
  return page.evaluate((i) => {
    const c = document.getElementById(i);
    return { from: Number(c.dataset.from), to: Number(c.dataset.to), ticks: (c.dataset.ticks || '').split(','),
      times: (c.dataset.tickTimes || '').split(',').map(Number), label: c.getAttribute('aria-label') };
  }, id);
}

test('the charts have a time axis in the installation time zone and follow the chosen range', { skip }, async () => {
  const page = await ui.signedInPage();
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
    }, [range, ZONE]);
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
      // The label names the span, and the days when its ends fall on two
      // ("... last 24 hours, Tue 16 Dec, 10:12 to Wed 17 Dec, 10:12").
      const end = (t) => (zoneDay(a.from) === zoneDay(a.to) ? '' : zoneDay(t) + ', ') + zoneClock(t);
      const name = id === 'chart-power' ? 'Power chart' : 'Current chart';
      assert.equal(a.label, `${name}, ${SPAN[range]}, ${end(a.from)} to ${end(a.to)}`);
    }
  }
  await shot(page, 'charging-chart-24h');
  await page.context().close();
});

test('the Charging page fits a phone, Sign out included', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: PHONE });
  await page.waitForSelector('#demo-card:not([hidden])');
  await page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await assertFitsWidth(page, 'Charging ' + theme, ['#sign-out', '#theme-toggle', '#connection-badge', '#demo-controls', '#chart-power']);
    await shot(page, 'charging-phone-' + theme);
  }
  // The header is one row: the name, the badge, Theme and Sign out side by
  // side (the version under the name), none wrapped below the others.
  for (const badge of ['Online', 'Connecting']) {
    await page.evaluate((t) => { document.getElementById('connection-badge').textContent = t; }, badge);
    const boxes = await page.evaluate(() => ['.topbar .brand', '#connection-badge', '#theme-toggle', '#sign-out'].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { s, top: r.top, bottom: r.bottom };
    }));
    assert.ok(Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom)),
      `the header wraps with "${badge}": ` + JSON.stringify(boxes));
  }
  await page.context().close();
});

const live = (page) =>
  page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');

async function chooseMode(page, label) {
  await live(page);
  await page.click(`.mode-button:text-is("${label}")`);
  await page.waitForFunction((l) => document.querySelector(`.mode-button[aria-pressed="true"]`)?.textContent === l, label);
}

test('the Charging view shows why the charger waits and the service warnings, on both widths', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await chooseMode(page, 'Auto');
  // The explanation shown is the service's own, title and detail.
  const shown = () => page.evaluate(() => {
    const n = document.querySelector('#status-notes .status-note[data-tone="info"]');
    return n && { title: n.querySelector('.status-note-title').textContent, detail: n.querySelector('.status-note-detail')?.textContent ?? '' };
  });
  await waitFor(async () => {
    const s = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
    const r = s.status_reason;
    const p = await shown();
    return r && s.mode === 1 && p && p.title === r.title && p.detail === r.detail;
  }, 'the status reason of Auto mode on the page');
  assert.equal(await page.isVisible('#status-notes'), true);

  // A warning of the service (here: no GX data) as the status answers it.
  const snapshot = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
  snapshot.config_warnings = [{ code: 'gx_communication_lost', title: 'No data from the Victron GX',
    detail: 'Corvane has received no solar, grid and battery data from the GX for more than two minutes. Check the network connection to the GX.' }];
  await page.route('**/api/events', (r) => r.fulfill({ status: 200, contentType: 'text/event-stream',
    body: 'event: status\ndata: ' + JSON.stringify(snapshot) + '\n\n' }));
  await page.route('**/api/status', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(snapshot) }));
  for (const viewport of [{ width: 1280, height: 900 }, PHONE]) {
    await page.setViewportSize(viewport);
    await page.reload();
    const warning = page.locator('#status-notes .status-note[data-tone="warning"]');
    await warning.waitFor();
    assert.equal(await warning.locator('.status-note-title').textContent(), 'Warning: No data from the Victron GX');
    assert.match(await warning.textContent(), /for more than two minutes\. Check the network connection to the GX\.$/);
    assert.equal(await page.locator('#status-notes .status-note[data-tone="info"] .status-note-title').textContent(), snapshot.status_reason.title);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (viewport.width < 500) await assertFitsWidth(page, 'status notes ' + theme, ['#status-notes']);
      await page.locator('#status-notes').scrollIntoViewIfNeeded();
      await shot(page, `charging-status-notes-${viewport.width}-${theme}`);
    }
  }
  await page.unrouteAll();
  await page.reload();
  await chooseMode(page, 'Manual');
  await page.context().close();
});

// The installation's "Wed 17 Dec, 14:05" of an instant, as the page writes it.
const zoneDayClock = (iso, zone) => new Intl.DateTimeFormat('en-GB', { timeZone: zone, weekday: 'short', day: 'numeric',
  month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(iso));

// The window in local time. While it is under way (03:00 to 04:00 in the zone
// of the moment), the next eligible period starts now, at 03:xx.
const WINDOW = /, 03:\d\d \u2013 \w{3} \d{1,2} \w{3}, 04:00\./;

// The preview answers the page gets, as they come. While the window is under
// way its next eligible period starts "now": an answer asked for later than
// the page's own may name a later minute than the line the page shows.
function previewAnswers(page) {
  const answers = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/schedule/preview') answers.push(r.json().catch(() => null));
  });
  return answers;
}

// The line once it reads one of the page's preview answers in `zone`.
async function scheduleLine(page, zone, answers) {
  let preview = null;
  await waitFor(async () => {
    const line = await page.textContent('#schedule-context');
    for (const p of await Promise.all(answers)) {
      if (typeof p?.next_start === 'string' && line.includes('Next eligible period: ' + zoneDayClock(p.next_start, zone) + ' \u2013 ')) {
        preview = p;
        return true;
      }
    }
    return false;
  }, 'the schedule line in ' + zone);
  return { line: await page.textContent('#schedule-context'), preview };
}

// Last: the installation's zone changes.
test('the schedule line reads in the installation zone, and a zone saved in Settings is taken up at once', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  const answers = previewAnswers(page);
  await chooseMode(page, 'Scheduled');
  await page.waitForSelector('#schedule-context:not([hidden])');
  const first = await scheduleLine(page, ZONE, answers);
  assert.doesNotMatch(first.line, /\d{4}-\d\d-\d\dT/, 'no raw ISO times');
  assert.match(first.line, WINDOW, 'the window in local time');
  await shot(page, 'charging-schedule-line');

  // Another zone, saved on the Settings view of the same page.
  const OTHER = 'Asia/Kolkata';
  await page.click('a[data-nav="config"]');
  await page.waitForSelector('#settings-form [data-path="timezone"] select');
  await page.selectOption('#settings-form [data-path="timezone"] select', OTHER);
  await page.click('#settings-save');
  await page.waitForFunction(() => document.getElementById('settings-message').textContent === 'Settings saved.');
  await page.click('a[data-nav="dashboard"]');
  await page.waitForFunction((zone) => window.Corvane.installationTime.zone() === zone, OTHER);
  const again = await scheduleLine(page, OTHER, answers);
  assert.match(again.line, WINDOW, 'the window in the new zone');
  // The chart's axis follows too, without a reload.
  await page.waitForFunction((zone) => {
    const c = document.getElementById('chart-power');
    const f = (t) => new Intl.DateTimeFormat('en-GB', { timeZone: zone, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
      .format(new Date(t * 1000));
    const times = (c.dataset.tickTimes || '').split(',').map(Number);
    return times.length > 0 && c.dataset.ticks === times.map(f).join(',');
  }, OTHER);
  await chooseMode(page, 'Manual');
  assertNoDialogs(page, 'zone change');
  await page.context().close();
});

// Auto without GX readings: the note says which setting to turn on, and
// Settings has a setting of that very name.
test("Auto's note names the setting as Settings shows it", { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await page.click('#demo-controls button[data-state="connected"]');
  await chooseMode(page, 'Auto');
  const note = page.locator('#status-notes .status-note[data-code="auto_gx_data_off"]');
  await note.waitFor();
  const detail = await note.locator('.status-note-detail').textContent();
  const named = /Turn on (.+) in Settings\./.exec(detail);
  assert.ok(named, detail);
  await shot(page, 'charging-auto-gx-readings-off');

  await page.click('a[data-nav="config"]');
  await page.click('#settings-tab-victron_gx');
  const setting = page.getByLabel(named[1], { exact: true });
  await setting.waitFor();
  assert.equal(await setting.getAttribute('type'), 'checkbox');
  assert.equal(await setting.isChecked(), false);
  await setting.scrollIntoViewIfNeeded();
  await shot(page, 'settings-gx-readings');

  await page.click('a[data-nav="dashboard"]');
  await chooseMode(page, 'Manual');
  await page.context().close();
});

// Setup finished with "Skip for now" leaves the Alfen charger without an
// address: the page says that no charger is set up and its link opens the
// wizard to choose one.
test('without a charger the page says so and leads to the wizard', { skip }, async () => {
  const charger = 'charger_integration:\n  type: alfen\nmodbus:\n  ip: ""\n  port: 502\n  socket_id: 1\n  station_id: 200\n';
  await withService({ password: PASSWORD, charger }, async ({ svc: other, base: otherBase }) => {
    for (const [viewport, name] of [[{ width: 1280, height: 900 }, 'desktop'], [PHONE, 'phone']]) {
      const page = await signedInPage(ui.chromium, otherBase, PASSWORD, { viewport });
      await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger not set up yet');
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
        await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
      }
      await page.context().close();
    }
    assert.doesNotMatch(other.output, /Failed to write charger current limit/);
  });
});
