// A Delete asked in one tab while another tab of the same browser changes or
// deletes that window, in chromium with real clicks: the refused Delete
// never turns into a save of the window (no duplicate is added). It says the
// window changed elsewhere and what changed in it, shows it as it is now and
// offers to delete it as it is or keep it; a window already deleted
// elsewhere is said to be gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, put, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, sessionCookie, setTheme, watchDialogs } from './pages.mjs';

const PASSWORD = 'schedule-delete-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const auth = () => sessionCookie(ui.chromium, ui.base, PASSWORD);
async function readConfig() {
  return JSON.parse((await get(ui.port, '/api/config', await auth())).body);
}
const spans = async () => (await readConfig()).schedule.items.map((w) => w.start_time + '-' + w.end_time);
async function scheduleIs(list, maxCurrent = null) {
  const body = await readConfig();
  body.schedule.items = list.map(([start, end]) => ({ active: true, days: [0, 1, 2, 3, 4, 5, 6], start_time: start, end_time: end,
    max_current: maxCurrent }));
  assert.equal((await put(ui.port, '/api/config', body, await auth())).status, 200);
}

// Two tabs of one browser on the Schedule view.
async function twoTabs(viewport) {
  const a = await ui.signedInPage({ viewport }, '/#view=planner');
  const b = await a.context().newPage();
  watchDialogs(b);
  await b.goto(ui.base + '/#view=planner');
  for (const page of [a, b]) await page.waitForSelector('#planner-week .window[data-index="0"]');
  return [a, b];
}
const editorOpen = (page) => page.waitForSelector('#planner-editor[open]');
const editorClosed = (page) => page.waitForSelector('#planner-editor:not([open])', { state: 'attached' });
async function openWindow(page) {
  await page.locator('#planner-week .window[data-index="0"]').first().click();
  await editorOpen(page);
}
// Delete asked; the question waits for its answer.
async function askDelete(page, question) {
  await page.click('#pe-delete');
  await page.locator('dialog.confirm-dialog #confirm-question', { hasText: question }).waitFor();
}
// Tab A changes the window's `input` and saves it.
async function change(page, input, value) {
  await openWindow(page);
  await page.fill(input, value);
  await page.click('#pe-save');
  await page.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  await editorClosed(page);
}
const puts = (page) => {
  const seen = [];
  page.on('request', (r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/config' && seen.push(r.url()));
  return seen;
};

test('a Delete refused for a change elsewhere offers the window as it is now, never a copy', { skip }, async () => {
  await scheduleIs([['12:00', '14:00']], 8);
  const [a, b] = await twoTabs({ width: 1280, height: 900 });

  await openWindow(b);
  await askDelete(b, 'Delete the charging window 12:00\u201314:00 (daily)?');
  await change(a, '#pe-end', '15:00');
  await b.click('#confirm-ok');
  const said = b.locator('#planner-editor-error', { hasText: 'so it was not deleted' });
  await said.waitFor();
  assert.equal(await said.textContent(), 'This window was changed elsewhere (end 14:00 \u2192 15:00), so it was not deleted. It is now ' +
    '12:00\u201315:00 (daily): delete it as it is now, or keep it.');
  // The choice is the only way on: no Save that could add it again.
  assert.equal(await b.isVisible('#pe-delete-now'), true);
  assert.equal(await b.isVisible('#pe-keep'), true);
  assert.equal(await b.isVisible('#pe-save'), false);
  assert.equal(await b.inputValue('#pe-end'), '15:00', 'the editor shows the window as it is now');
  assert.deepEqual(await spans(), ['12:00-15:00']);
  for (const [vp, name] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await b.setViewportSize(vp);
    await setTheme(b, theme);
    await shotView(b, `schedule-delete-refused-${name}-${theme}`);
  }
  await assertFitsWidth(b, 'the refused Delete', ['#pe-delete-now', '#pe-keep']);
  await b.setViewportSize({ width: 1280, height: 900 });
  await setTheme(b, 'light');

  // Keep it: nothing is written, the window stays as it is now.
  const written = puts(b);
  await b.click('#pe-keep');
  await editorClosed(b);
  assert.equal(await b.textContent('#planner-message'), 'Nothing was deleted: the window stays as it is now.');
  assert.deepEqual(written, []);
  assert.deepEqual(await spans(), ['12:00-15:00']);

  // Asked again and its current changed: deleted as it is now.
  await openWindow(b);
  await askDelete(b, 'Delete the charging window 12:00\u201315:00 (daily)?');
  await change(a, '#pe-current', '11');
  await b.click('#confirm-ok');
  await b.locator('#planner-editor-error', { hasText: 'so it was not deleted' }).waitFor();
  assert.equal(await b.textContent('#planner-editor-error'), 'This window was changed elsewhere (max current 8 A \u2192 11 A), so it ' +
    'was not deleted. It is now 12:00\u201315:00 (daily): delete it as it is now, or keep it.');
  await b.click('#pe-delete-now');
  await editorClosed(b);
  await b.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  assert.deepEqual(await spans(), []);
  assert.equal(await b.locator('#planner-week .window').count(), 0);
  for (const page of [a, b]) assertNoDialogs(page, 'refused Delete');
  await a.context().close();
});

test('a Delete of a window already deleted in another tab says so and writes nothing', { skip }, async () => {
  await scheduleIs([['12:00', '14:00']]);
  const [a, b] = await twoTabs(PHONE);
  await openWindow(b);
  await askDelete(b, 'Delete the charging window 12:00\u201314:00 (daily)?');
  await openWindow(a);
  await askDelete(a, 'Delete the charging window 12:00\u201314:00 (daily)?');
  await a.click('#confirm-ok');
  await a.locator('#planner-message', { hasText: 'Schedule saved.' }).waitFor();
  assert.deepEqual(await spans(), []);

  const written = puts(b);
  await b.click('#confirm-ok');
  await editorClosed(b);
  await b.locator('#planner-message', { hasText: 'already' }).waitFor();
  assert.equal(await b.textContent('#planner-message'), 'The charging window 12:00\u201314:00 (daily) had already been deleted elsewhere.');
  assert.deepEqual(written, []);
  assert.deepEqual(await spans(), []);
  assert.equal(await b.locator('#planner-week .window').count(), 0);
  for (const theme of ['light', 'dark']) {
    await setTheme(b, theme);
    await shotView(b, `schedule-delete-gone-390-${theme}`);
  }
  await b.setViewportSize({ width: 1280, height: 900 });
  await shotView(b, 'schedule-delete-gone-1280-dark');
  await setTheme(b, 'light');
  await shotView(b, 'schedule-delete-gone-1280-light');
  await assertFitsWidth(b, 'the window deleted elsewhere');
  for (const page of [a, b]) assertNoDialogs(page, 'Delete of a deleted window');
  await a.context().close();
});
