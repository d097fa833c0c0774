// The view kept for the GX across a restart, as an owner meets it: a go-e
// (tools/goe_sim) charges, "Change charger" in another tab saves the same
// go-e, which restarts Corvane in its own process, and the go-e then stops
// answering. Until its first reading the GX is shown what was read before
// the restart, and Charging and Health say so, at both sizes and in both
// themes; the charger's first reading ends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { goeSuite, shot, skipReason } from './support.mjs';
import { DESKTOP, assertNoDialogs, finishWizard, healthRow, shotsAtBothSizes, waiter, watchDialogs } from './pages.mjs';
import { autostartOff, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'gx-view-kept-pw';
const skip = skipReason() || false;
const ui = goeSuite({ skip, password: PASSWORD });

const until = waiter(shot, 'gx-view-kept-failed-', ['state-title', 'state-detail', 'charger-status', 'status-notes']);
const NOTE = '.status-note[data-code="gx_view_held"]';
const TITLE = 'The GX is shown the reading from before the restart';
const DETAIL = 'Corvane has restarted and waits for the charger\'s first reading. Until it comes, for a minute at most, ' +
  'the GX is shown what was read before the restart, so that it sees no unplug and its session goes on.';
const HEALTH = 'Reading from before the restart, until the charger\'s first reading (a minute at most)';

test('after a restart the kept GX view is said on Charging and Health until the charger\'s first reading', { skip }, async () => {
  const svc = ui.svc;
  const page = await ui.signedInPage({ viewport: DESKTOP });
  await autostartOff(page);
  await mode(page, 0);
  await startStop(page, 'Start charging');
  await until(page, svc, () => document.getElementById('charger-status').textContent === 'Charging' &&
    parseFloat(document.getElementById('fact-power').textContent) > 0, 'charging');
  // Nothing is held while the charger answers.
  assert.equal(await page.locator(NOTE).count(), 0);

  // The same go-e saved from "Change charger": Corvane restarts for it.
  const tab = await page.context().newPage();
  watchDialogs(tab);
  await tab.goto(ui.base + '/wizard.html');
  await tab.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await tab.waitForSelector('section[data-step="2"]:not([hidden])');
  assert.equal(await tab.inputValue('#w-url'), ui.goeUrl);
  await finishWizard(tab);
  assert.match(await tab.textContent('#w-done-text'), /Corvane is restarting\./);
  // The old process reads the charger no more; the new one finds it silent.
  await ui.goe.command('hang on');

  // (While the old process stops, the note says that Corvane is restarting.)
  await until(page, svc, ([n, t]) => document.querySelector(n + ' .status-note-title')?.textContent === t,
    'the kept view said', [NOTE, TITLE]);
  assert.equal(await page.textContent(NOTE + ' .status-note-detail'), DETAIL);
  const held = await page.evaluate(() => window.Corvane.app.live.st.latest.gx_view_held);
  assert.match(held.kept_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);
  assert.match(held.until, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);
  // What the GX reads: the charging car from before the restart.
  assert.equal(await page.evaluate(() => window.Corvane.app.live.st.latest.status), 2);
  await shotsAtBothSizes(page, shot, 'gx-view-kept-charging', ['#status-notes']);

  await page.click('a[data-nav="status"]');
  await page.waitForSelector('#view-status:not([hidden])');
  await until(page, svc, () => [...document.querySelectorAll('#health-list dt')].some((dt) => dt.textContent === 'GX view'),
    'the kept view on Health');
  assert.equal(await healthRow(page, 'GX view'), HEALTH);
  await shotsAtBothSizes(page, shot, 'gx-view-kept-health', ['#health-list']);

  // The charger answers: its first reading ends the kept view.
  await ui.goe.command('hang off');
  await until(page, svc, () => ![...document.querySelectorAll('#health-list dt')].some((dt) => dt.textContent === 'GX view'),
    'the kept view gone from Health');
  await page.click('a[data-nav="dashboard"]');
  await until(page, svc, (n) => !document.querySelector(n) && !window.Corvane.app.live.st.latest.gx_view_held, 'the kept view gone', NOTE);
  for (const p of [page, tab]) assertNoDialogs(p, 'a restart with the GX view kept');
  await page.context().close();
});
