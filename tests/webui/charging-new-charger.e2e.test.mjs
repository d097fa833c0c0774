// After "Change charger" in another tab, the Charging view that stays open
// never shows the readings of the charger that is gone, not even as the
// last known ones: a go-e (tools/goe_sim) charges, another tab of the
// browser changes the charger to a go-e where nothing answers, and the view
// says that no readings have come from the new charger yet; then to a WARP
// (tools/warp_sim) that refuses the password Corvane signs in with. Last,
// the demo charger's readings after a change that restarts Corvane onto a
// go-e: from the first answer of the restarted service they are gone too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, freePort, shot, skipReason, withService } from './support.mjs';
import { DESKTOP, assertNoDialogs, finishWizard, shotsAtBothSizes, signedInPage, watchDialogs } from './pages.mjs';
import { autostartOff, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'charging-new-charger-pw';
const WARP_PASSWORD = 'the-warp-password';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  setUp: async (ui) => {
    ui.goe = new Sim([path.join(repoRoot, 'tools/goe_sim/goe_sim.py')]);
    ui.goeUrl = `http://127.0.0.1:${await ui.goe.listening()}`;
    ui.warp = new Sim([path.join(repoRoot, 'tools/warp_sim/warp_sim.py'), '--username', 'admin', '--password', WARP_PASSWORD]);
    ui.warpUrl = `http://127.0.0.1:${await ui.warp.listening()}`;
    // A loopback port where nothing listens.
    ui.deadUrl = `http://127.0.0.1:${await freePort()}`;
    return { charger: `charger_integration:\n  type: goe_http\n  url: ${ui.goeUrl}\n` };
  },
  tearDown: (ui) => {
    try {
      ui.goe?.stop();
    } finally {
      ui.warp?.stop();
    }
  },
});

const NONE_FROM_NEW = 'No readings have come from the new charger yet.';
const FACTS = ['charger-status', 'fact-power', 'fact-current', 'fact-phases', 'fact-energy', 'fact-session-time'];

// Manual mode, started, the vehicle charging with power shown.
async function charging(page) {
  await autostartOff(page);
  await mode(page, 0);
  await startStop(page, 'Start charging');
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Charging' &&
    parseFloat(document.getElementById('fact-power').textContent) > 0);
}

// From now on, what the view shows at every change of its state or of the
// page, with the charger the latest status document names.
async function watchReadings(page) {
  await page.evaluate((facts) => {
    const L = window.Corvane.app.live;
    const seen = (window.corvaneSeen = []);
    const text = (id) => document.getElementById(id).textContent;
    const note = () => seen.push({
      key: L.st.latest ? L.st.latest.charger_key : null,
      state: L.shown() ? L.shown().state : null,
      unsure: L.st.chargerUnsure,
      detail: text('state-detail'),
      age: !document.getElementById('state-age').hidden,
      facts: facts.map(text),
      phases: [...document.querySelectorAll('.phase-button[aria-pressed="true"]')].map((b) => b.textContent),
    });
    L.on('state', note);
    new MutationObserver(note).observe(document.getElementById('view-dashboard'),
      { subtree: true, childList: true, characterData: true, attributes: true });
  }, FACTS);
}
const seen = (page) => page.evaluate(() => window.corvaneSeen);

// Nothing of the readings shown while `shownOld` says the view was past the
// point where the old charger's readings must be gone.
function assertNoOldReadings(notes, shownOld, what) {
  const past = notes.filter(shownOld);
  assert.ok(past.length > 0, what + ': the view never got past the change');
  for (const n of past) {
    assert.deepEqual(n.facts, ['\u2014', '\u2014', '\u2014', '\u2014', '\u2014', '\u2014'], `${what}: ${JSON.stringify(n)}`);
    assert.equal(n.age, false, `${what}: a reading age is shown: ${JSON.stringify(n)}`);
    assert.deepEqual(n.phases, [], `${what}: the phases in use are shown: ${JSON.stringify(n)}`);
    assert.doesNotMatch(n.detail, /last known|last complete/, `${what}: ${JSON.stringify(n)}`);
  }
}

// "Change charger" in `tab`, to the charger `entries` give, finished from
// the review.
async function changeCharger(tab, base, entries) {
  await tab.goto(base + '/wizard.html');
  await tab.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await tab.waitForSelector('section[data-step="2"]:not([hidden])');
  await tab.selectOption('#w-type', entries.type);
  await tab.fill('#w-url', entries.url);
  if (entries.user !== undefined) {
    await tab.fill('#w-cloud-user', entries.user);
    await tab.fill('#w-cloud-password', entries.password);
  }
  await finishWizard(tab);
}

const detailIs = (page, text) =>
  page.waitForFunction((t) => document.getElementById('state-detail').textContent === t, text);
// Three more polls of the service, whatever the charger answers.
async function polls(page, n = 3) {
  const from = await page.evaluate(() => window.Corvane.app.live.st.latest.total_polls);
  await page.waitForFunction(([f, k]) => window.Corvane.app.live.st.latest.total_polls >= f + k, [from, n]);
}

test('Change charger in another tab to a go-e that does not answer: none of the old readings, none yet from it', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: DESKTOP });
  await charging(page);
  const oldKey = await page.evaluate(() => window.Corvane.app.live.st.snapshot.charger_key);
  assert.match(oldKey, /^[0-9a-f]{32}$/);
  await watchReadings(page);

  const tab = await page.context().newPage();
  watchDialogs(tab);
  await changeCharger(tab, ui.base, { type: 'goe_http', url: ui.deadUrl });

  await detailIs(page, `Corvane cannot reach the charger. ${NONE_FROM_NEW}`);
  assert.equal(await page.textContent('#state-title'), 'Charger link disconnected');
  await polls(page);
  assert.equal(await page.textContent('#state-detail'), `Corvane cannot reach the charger. ${NONE_FROM_NEW}`);
  assertNoOldReadings(await seen(page), (n) => n.key !== oldKey, 'after the change to the go-e');
  // The session of the old charger is listed as ended.
  await page.waitForSelector('#sessions-table tbody tr');
  await shotsAtBothSizes(page, shot, 'charging-new-charger-unreachable', ['#state-panel', '.status-card']);
  for (const p of [page, tab]) assertNoDialogs(p, 'change to a go-e that does not answer');
  await page.context().close();
});

test('Change charger to a WARP that refuses the password: the view says so, with none of the go-e readings', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: DESKTOP });
  const tab = await page.context().newPage();
  watchDialogs(tab);
  // Back to the go-e that answers: its readings come, and are shown.
  await changeCharger(tab, ui.base, { type: 'goe_http', url: ui.goeUrl });
  await charging(page);
  const goeKey = await page.evaluate(() => window.Corvane.app.live.st.snapshot.charger_key);
  await watchReadings(page);

  await changeCharger(tab, ui.base, { type: 'warp_http', url: ui.warpUrl, user: 'admin', password: 'not-the-warp-password' });
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger refused the sign-in');
  await detailIs(page, 'The charger refused the user name or password Corvane signs in with, so Corvane cannot read or ' +
    `control it. Enter the ones the charger uses in Settings. ${NONE_FROM_NEW}`);
  await polls(page);
  assertNoOldReadings(await seen(page), (n) => n.key !== goeKey, 'after the change to the WARP');
  await shotsAtBothSizes(page, shot, 'charging-new-charger-refused', ['#state-panel', '.status-card']);
  for (const p of [page, tab]) assertNoDialogs(p, 'change to a WARP that refuses the password');
  await page.context().close();
});

test('a change that restarts Corvane onto a go-e: from its first answer, none of the demo charger readings', { skip }, async () => {
  await withService({ password: PASSWORD }, async ({ base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
    await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
    await page.waitForFunction((facts) => facts.every((id) => document.getElementById(id).textContent !== '\u2014'),
      ['charger-status', 'fact-power', 'fact-current']);
    const demoKey = await page.evaluate(() => window.Corvane.app.live.st.snapshot.charger_key);
    await watchReadings(page);

    // From the demo charger to a real one: Corvane restarts for it.
    const tab = await page.context().newPage();
    watchDialogs(tab);
    await changeCharger(tab, base, { type: 'goe_http', url: ui.deadUrl });
    assert.match(await tab.textContent('#w-done-text'), /Corvane is restarting\./);

    await detailIs(page, `Corvane cannot reach the charger. ${NONE_FROM_NEW}`);
    await polls(page);
    const notes = await seen(page);
    assert.ok(notes.some((n) => n.unsure !== null), 'the view never saw the service go');
    // While the service did not answer, the view kept the readings it had
    // as the last known; from its first answer on they are gone.
    assertNoOldReadings(notes, (n) => n.key !== demoKey || n.unsure === 'back', 'after the restart');
    await shotsAtBothSizes(page, shot, 'charging-new-charger-restarted', ['#state-panel', '.status-card']);
    for (const p of [page, tab]) assertNoDialogs(p, 'change that restarts');
    await page.context().close();
  });
});
