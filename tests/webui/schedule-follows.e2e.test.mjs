// The Schedule view follows a schedule saved elsewhere, in chromium with
// real clicks and keys: a view in another tab of the same browser reads it
// again on the settings announcement, as a clean Settings view does, and
// one with its editor open keeps the window there and says the schedule
// changed (a window changed or deleted elsewhere is said to be so); a save
// refused over a window deleted in another browser says it was deleted.
// Scheduled mode in a window says it follows the Schedule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, put, shot, shotView, skipReason } from './support.mjs';
import { DESKTOP, PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme, shotsAtBothSizes, watchDialogs } from './pages.mjs';
import { startStop } from './charging-actions.mjs';

const PASSWORD = 'schedule-follows-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD, config: 'timezone: UTC\n' });

const auth = () => sessionCookie(ui.chromium, ui.base, PASSWORD);
async function readConfig() {
  return JSON.parse((await get(ui.port, '/api/config', await auth())).body);
}
const spans = async () => (await readConfig()).schedule.items.map((w) => w.start_time + '-' + w.end_time);
// Another browser's change of the schedule: no tab of the test's browser hears of it.
async function scheduleElsewhere(list) {
  const body = await readConfig();
  body.schedule.items = list.map(([start, end]) => ({ active: true, days: [0, 1, 2, 3, 4, 5, 6], start_time: start, end_time: end }));
  assert.equal((await put(ui.port, '/api/config', body, await auth())).status, 200);
}

// Two tabs of one browser on the Schedule view, both showing `windows`.
async function twoTabs(viewport, windows) {
  const a = await ui.signedInPage({ viewport }, '/#view=planner');
  const b = await a.context().newPage();
  watchDialogs(b);
  await b.goto(ui.base + '/#view=planner');
  for (const page of [a, b]) await shows(page, windows);
  return [a, b];
}
// Until the grid shows `windows` ([start, end] pairs), in schedule order.
async function shows(page, windows) {
  await page.waitForFunction((want) => {
    const heads = [...document.querySelectorAll('#planner-week .window')].filter((el) => el.textContent !== '');
    const byIndex = new Map(heads.map((el) => [Number(el.dataset.index), el.textContent.split(' ')[0]]));
    return JSON.stringify([...byIndex.keys()].sort((x, y) => x - y).map((i) => byIndex.get(i))) === JSON.stringify(want);
  }, windows.map(([s, e]) => s + '\u2013' + e));
}
const editorOpen = (page) => page.waitForSelector('#planner-editor[open]');
const editorClosed = (page) => page.waitForSelector('#planner-editor:not([open])', { state: 'attached' });
async function openWindow(page, index) {
  await page.locator(`#planner-week .window[data-index="${index}"]`).first().click();
  await editorOpen(page);
}
// Tab `page` saves window `index` with a new end (or, without an index, a new window).
async function saveWindow(page, index, start, end) {
  if (index === null) {
    await page.click('#planner-add');
    await editorOpen(page);
    await page.fill('#pe-start', start);
  } else {
    await openWindow(page, index);
  }
  await page.fill('#pe-end', end);
  await page.click('#pe-save');
  await page.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  await editorClosed(page);
}
const editorSays = (page, text) => page.locator('#planner-editor-error', { hasText: text }).waitFor();

test('a Schedule view in another tab follows a save; with its editor open it keeps the window and says the schedule changed',
  { skip }, async () => {
    await scheduleElsewhere([['12:00', '14:00']]);
    const [a, b] = await twoTabs(DESKTOP, [['12:00', '14:00']]);
    await b.evaluate(() => (window.notReloaded = true));

    // No editor open: the view reads the schedule again, without a reload.
    await saveWindow(a, null, '20:00', '21:00');
    await shows(b, [['12:00', '14:00'], ['20:00', '21:00']]);
    assert.equal(await b.evaluate(() => window.notReloaded), true);

    // The editor open on a window that another tab changes: the entries
    // stay, and the editor says what happened to the window.
    await openWindow(b, 0);
    await b.fill('#pe-end', '15:00');
    await saveWindow(a, 0, '12:00', '16:00');
    await editorSays(b, 'while this window was open');
    assert.equal(await b.textContent('#planner-editor-error'), 'The schedule was changed elsewhere while this window was open in ' +
      'the editor, and the window you were editing changed too. It is still here: save it to add it as a new window to the ' +
      'current schedule, or review the current schedule first.');
    assert.equal(await b.inputValue('#pe-end'), '15:00', 'the entries stay');
    assert.equal(await b.isVisible('#pe-review'), true);
    assert.equal(await b.isVisible('#pe-delete'), false, 'the window edited is not in the schedule as it was');
    await shows(b, [['12:00', '16:00'], ['20:00', '21:00']]);
    await shotsAtBothSizes(b, shotView, 'schedule-follows-editor-changed');
    await b.click('#pe-save');
    await b.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
    await editorClosed(b);
    assert.deepEqual(await spans(), ['12:00-16:00', '20:00-21:00', '12:00-15:00']);
    await shows(a, [['12:00', '16:00'], ['20:00', '21:00'], ['12:00', '15:00']]);

    // A window deleted in another tab while its editor is open.
    await openWindow(b, 1);
    await openWindow(a, 1);
    await a.click('#pe-delete');
    await a.click('dialog.confirm-dialog #confirm-ok');
    await a.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
    await editorSays(b, 'was deleted there');
    assert.equal(await b.textContent('#planner-editor-error'), 'The schedule was changed elsewhere while this window was open in ' +
      'the editor, and the window you were editing was deleted there. It is still here: save it to add it as a new window to ' +
      'the current schedule, or review the current schedule first.');
    await shows(b, [['12:00', '16:00'], ['12:00', '15:00']]);
    // Reviewing the schedule puts it aside, to come back.
    await b.click('#pe-review');
    await editorClosed(b);
    await b.waitForSelector('#planner-kept:not([hidden])');
    await b.click('#planner-kept-discard');
    await b.click('dialog.confirm-dialog #confirm-ok');
    await b.waitForSelector('#planner-kept', { state: 'hidden' });

    for (const page of [a, b]) assertNoDialogs(page, 'schedule follows');
    await a.context().close();
  });

test('a save refused over a window deleted in another browser says it was deleted', { skip }, async () => {
  await scheduleElsewhere([['01:00', '02:00'], ['12:00', '14:00']]);
  const page = await ui.signedInPage({ viewport: PHONE }, '/#view=planner');
  await shows(page, [['01:00', '02:00'], ['12:00', '14:00']]);
  await openWindow(page, 1);
  await page.fill('#pe-end', '15:00');
  await scheduleElsewhere([['01:00', '02:00']]);
  await page.click('#pe-save');
  await editorSays(page, 'was deleted there');
  assert.equal(await page.textContent('#planner-editor-error'), 'The schedule was changed elsewhere, and the window you were ' +
    'editing was deleted there, so this change was not saved. It is still here: save it to add it as a new window to the ' +
    'current schedule, or review the current schedule first.');
  await shows(page, [['01:00', '02:00']]);
  await shotsAtBothSizes(page, shotView, 'schedule-follows-deleted-refused');
  await page.click('#pe-save');
  await page.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  assert.deepEqual(await spans(), ['01:00-02:00', '12:00-15:00']);
  assertNoDialogs(page, 'refused over a deleted window');
  await page.context().close();
});

test('Scheduled mode in a window says it follows the Schedule', { skip }, async () => {
  const MINUTE = 60000;
  const hhmm = (t) => new Date(t).toISOString().slice(11, 16);
  const from = Math.floor(Date.now() / (15 * MINUTE)) * 15 * MINUTE - 60 * MINUTE;
  await scheduleElsewhere([[hhmm(from), hhmm(from + 180 * MINUTE)]]);
  const page = await ui.signedInPage({ viewport: DESKTOP });
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/dummy/state') && r.request().method() === 'PUT');
  await page.click('#demo-controls button[data-state="connected"]');
  assert.equal((await answered).status(), 200);
  await page.click('.mode-button[data-mode="2"]');
  await page.waitForSelector('.mode-button[data-mode="2"][aria-pressed="true"]');
  const note = page.locator('#status-notes .status-note[data-code="scheduled_active"]');
  await note.waitFor();
  assert.equal(await note.locator('.status-note-detail').textContent(),
    'Charging follows the active Schedule window and configured current limit.');
  for (const [vp, size] of [[DESKTOP, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize(vp);
    await setTheme(page, theme);
    await shot(page, `schedule-follows-scheduled-active-${size}-${theme}`);
    await assertFitsWidth(page, 'scheduled active', ['#status-notes']);
  }
  // Stopped, no window is said to be active.
  await page.setViewportSize(DESKTOP);
  await startStop(page, 'Stop charging');
  const stopped = page.locator('#status-notes .status-note[data-code="scheduled_stopped"]');
  await stopped.waitFor();
  assert.equal(await stopped.textContent(), 'Charging stoppedStart charging to allow the configured schedule and price rules to run.');
  await shotsAtBothSizes(page, shot, 'schedule-follows-scheduled-stopped', ['#status-notes']);
  await startStop(page, 'Start charging');
  await page.click('.mode-button[data-mode="0"]');
  await page.waitForSelector('.mode-button[data-mode="0"][aria-pressed="true"]');
  assertNoDialogs(page, 'scheduled active');
  await page.context().close();
});
