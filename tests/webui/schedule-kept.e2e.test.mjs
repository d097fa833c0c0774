// A charging window typed in the Schedule editor is never lost without a
// question, in chromium with real clicks and keys: a schedule changed in
// another browser meanwhile keeps the window in the editor, to be added to
// the current schedule or put aside while the owner reviews it; Close and
// Escape ask; Back within the page puts it aside; leaving the page asks
// as Settings does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, put, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, sessionCookie, setTheme, watchDialogs } from './pages.mjs';

const PASSWORD = 'schedule-kept-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const auth = () => sessionCookie(ui.chromium, ui.base, PASSWORD);
async function readConfig() {
  return JSON.parse((await get(ui.port, '/api/config', await auth())).body);
}
const items = async () => (await readConfig()).schedule.items;
const spans = async () => (await items()).map((w) => w.start_time + '-' + w.end_time);

// Another browser's change of the schedule.
async function scheduleElsewhere(list) {
  const body = await readConfig();
  body.schedule.items = list;
  const { status } = await put(ui.port, '/api/config', body, await auth());
  assert.equal(status, 200);
}
const windowAt = (start, end) => ({ active: true, days: [0, 1, 2, 3, 4, 5, 6], start_time: start, end_time: end });

async function openPlanner(contextOptions) {
  const page = await ui.signedInPage(contextOptions);
  await page.click('a[data-nav="planner"]');
  await page.waitForSelector('#planner-week .day');
  await page.waitForFunction(() => window.Corvane.planner.view.config !== null);
  return page;
}
const editorOpen = (page) => page.waitForSelector('#planner-editor[open]');
const editorClosed = (page) => page.waitForSelector('#planner-editor:not([open])', { state: 'attached' });
async function newWindow(page, start, end) {
  await page.click('#planner-add');
  await editorOpen(page);
  await page.fill('#pe-start', start);
  await page.fill('#pe-end', end);
}
const errorText = (page) => page.textContent('#planner-editor-error');

test('a window added while the schedule changed elsewhere is kept and added to the current schedule', { skip }, async () => {
  await scheduleElsewhere([]);
  const page = await openPlanner({ viewport: { width: 1280, height: 900 } });
  await newWindow(page, '10:00', '11:00');
  await scheduleElsewhere([windowAt('01:00', '02:00')]);
  await page.click('#pe-save');
  await page.waitForFunction(() => /changed elsewhere/.test(document.getElementById('planner-editor-error').textContent));
  assert.equal(await errorText(page), 'The schedule was changed elsewhere, so this window was not saved. It is still here: ' +
    'save it to add it to the current schedule, or review the current schedule first.');
  assert.equal(await page.inputValue('#pe-start'), '10:00', 'the window stays in the editor');
  assert.deepEqual(await spans(), ['01:00-02:00']);
  // The long refusal wraps to a readable line: the editor does not widen to the screen for it.
  const { width } = await page.locator('#planner-editor').boundingBox();
  assert.ok(width < 700, `the editor is ${width} px wide after the refusal`);
  for (const [vp, name] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize(vp);
    await setTheme(page, theme);
    await shotView(page, `schedule-conflict-${name}-${theme}`);
  }
  await assertFitsWidth(page, 'the editor after a conflict');
  await page.setViewportSize({ width: 1280, height: 900 });

  // Saved again: added to the schedule as it is now, nothing lost.
  await page.click('#pe-save');
  await page.waitForFunction(() => document.getElementById('planner-message').textContent === 'Schedule saved.');
  await editorClosed(page);
  assert.deepEqual(await spans(), ['01:00-02:00', '10:00-11:00']);
  await page.context().close();
});

test('a window kept while the owner reviews the changed schedule, then saved', { skip }, async () => {
  await scheduleElsewhere([windowAt('01:00', '02:00')]);
  const page = await openPlanner({ viewport: PHONE });
  // An edit of the existing window, while another browser changes that window.
  await page.locator('#planner-week .window[data-index="0"]').first().click();
  await editorOpen(page);
  await page.fill('#pe-end', '03:00');
  await scheduleElsewhere([windowAt('01:00', '04:00'), windowAt('20:00', '21:00')]);
  await page.click('#pe-save');
  await page.waitForFunction(() => /changed elsewhere/.test(document.getElementById('planner-editor-error').textContent));
  assert.match(await errorText(page), /the window you were editing is no longer in it as it was.*add it as a new window/);

  await page.click('#pe-review');
  await editorClosed(page);
  await page.waitForSelector('#planner-kept:not([hidden])');
  assert.equal(await page.textContent('#planner-kept-text'), 'Your unsaved charging window waits: open it again to save it, or discard it.');
  assert.equal(await page.locator('#planner-week .window[data-index="1"]').count() > 0, true, 'the current schedule shows');
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await shotView(page, `schedule-kept-390-${theme}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await shotView(page, 'schedule-kept-1280-dark');
  await setTheme(page, 'light');
  await shotView(page, 'schedule-kept-1280-light');

  await page.click('#planner-kept-open');
  await editorOpen(page);
  assert.equal(await page.inputValue('#pe-end'), '03:00');
  assert.equal(await page.isVisible('#planner-kept'), false);
  await page.click('#pe-save');
  await page.waitForFunction(() => document.getElementById('planner-message').textContent === 'Schedule saved.');
  assert.deepEqual(await spans(), ['01:00-04:00', '20:00-21:00', '01:00-03:00']);
  await page.context().close();
});

test('typed entries are not dropped by Close, Escape, Back or leaving the page without a question', { skip }, async () => {
  await scheduleElsewhere([]);
  const page = await openPlanner({ viewport: { width: 1280, height: 900 } });
  const seen = watchDialogs(page);

  // Close and Escape ask; "Keep editing" keeps the entries.
  await newWindow(page, '07:00', '08:00');
  for (const leave of [() => page.click('#pe-cancel'), () => page.keyboard.press('Escape')]) {
    await leave();
    const question = page.locator('dialog.confirm-dialog #confirm-question');
    await question.waitFor();
    assert.equal(await question.textContent(), 'Discard the unsaved charging window?');
    await page.click('#confirm-cancel');
    await editorOpen(page);
    assert.equal(await page.inputValue('#pe-start'), '07:00');
  }
  // An editor opened and left untouched closes without a question.
  // Back within the page puts the entries aside; they come back.
  await page.goBack();
  await page.waitForSelector('#view-dashboard:not([hidden])');
  await editorClosed(page);
  await page.goForward();
  await page.waitForSelector('#planner-kept:not([hidden])');
  await page.click('#planner-kept-open');
  await editorOpen(page);
  assert.equal(await page.inputValue('#pe-start'), '07:00');
  assert.deepEqual(seen, [], 'nothing asked the browser\'s question within the page');

  // Closing the tab with them asks the browser's question, as Settings does.
  await page.close({ runBeforeUnload: true });
  await new Promise((r) => page.once('close', r));
  assert.deepEqual(seen, ['beforeunload']);
  assert.deepEqual(await spans(), [], 'nothing was saved');

  // Confirmed, Close drops them; an untouched editor closes without a question.
  const other = await openPlanner({ viewport: { width: 1280, height: 900 } });
  await newWindow(other, '07:00', '08:00');
  await other.click('#pe-cancel');
  await other.click('#confirm-ok');
  await editorClosed(other);
  await other.click('#planner-add');
  await editorOpen(other);
  await other.click('#pe-cancel');
  await editorClosed(other);
  assert.equal(await other.locator('dialog.confirm-dialog').count(), 0);
  assert.deepEqual(watchDialogs(other), []);
  await other.context().close();
});
