// The Schedule view in headless chromium with real clicks, taps and keys: an
// existing window opens its editor by click, tap and Enter without upsetting
// the drag; deleting asks first; the price status says what the schedule
// preview answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, sessionCookie, setTheme } from './pages.mjs';

const PASSWORD = 'schedule-test-pw';
const ZONE = 'Asia/Kolkata';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD, config: `timezone: ${ZONE}\n` });

const auth = () => sessionCookie(ui.chromium, ui.base, PASSWORD);
async function items() {
  return JSON.parse((await get(ui.port, '/api/config', await auth())).body).schedule.items;
}
async function preview() {
  return JSON.parse((await get(ui.port, '/api/schedule/preview', await auth())).body);
}

async function openPlanner(contextOptions) {
  const page = await ui.signedInPage(contextOptions);
  await page.goto(ui.base + '/#view=planner');
  await page.waitForSelector('#planner-week .day');
  await page.waitForFunction(() => window.Corvane.planner.view.config !== null);
  return page;
}

const editorOpen = (page) => page.waitForSelector('#planner-editor[open]');
const editorClosed = (page) => page.waitForSelector('#planner-editor:not([open])', { state: 'attached' });
async function saved(page) {
  await page.waitForFunction(() => document.getElementById('planner-message').textContent === 'Schedule saved.');
  await editorClosed(page);
}
// The grid's window of schedule item `index` (its first piece).
const windowOf = (page, index) => page.locator(`#planner-week .window[data-index="${index}"]`).first();

test('an existing window opens its editor by click, tap and Enter; drags still move it', { skip }, async () => {
  const page = await openPlanner();
  // A new window on Wednesday at 20:00, from a click on the empty grid.
  const col = await page.locator('#planner-week .day[data-day="2"]').boundingBox();
  await page.mouse.click(col.x + col.width / 2, col.y + col.height * (20 / 24) + 2);
  await editorOpen(page);
  assert.equal(await page.inputValue('#pe-start'), '20:00');
  await page.click('#pe-save');
  await saved(page);

  // Click: the editor of that window, which saves a changed end.
  await windowOf(page, 0).click();
  await editorOpen(page);
  assert.equal(await page.inputValue('#pe-start'), '20:00');
  assert.equal(await page.isVisible('#pe-delete'), true);
  await page.fill('#pe-end', '22:00');
  await page.click('#pe-save');
  await saved(page);
  assert.deepEqual((await items()).map((w) => [w.days, w.start_time, w.end_time]), [[[2], '20:00', '22:00']]);

  // Enter on the focused window; Escape closes without a save.
  await page.click('#planner-add');
  await editorOpen(page);
  await page.click('#pe-cancel');
  await page.keyboard.press('Tab');
  const focusedIndex = () => page.evaluate(() => document.activeElement && document.activeElement.dataset.index);
  for (let i = 0; i < 40 && (await focusedIndex()) !== '0'; i++) await page.keyboard.press('Tab');
  assert.equal(await focusedIndex(), '0', 'the window is reachable by Tab');
  await page.keyboard.press('Enter');
  await editorOpen(page);
  assert.equal(await page.inputValue('#pe-end'), '22:00');
  await shot(page, 'schedule-editor-by-keyboard');
  await page.keyboard.press('Escape');
  await editorClosed(page);

  // A drag of one hour down still moves the window and saves it.
  const box = await windowOf(page, 0).boundingBox();
  const hour = col.height / 24;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 4; i++) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + (hour * i) / 4);
  await page.mouse.up();
  await page.waitForFunction(() => document.getElementById('planner-message').textContent === 'Schedule saved.');
  assert.deepEqual((await items()).map((w) => [w.start_time, w.end_time]), [['21:00', '23:00']]);
  assert.equal(await page.isVisible('#planner-editor'), false, 'a drag opens no editor');

  // A tap on a touch screen.
  const phone = await openPlanner({ viewport: PHONE, hasTouch: true, isMobile: true });
  await windowOf(phone, 0).tap();
  await editorOpen(phone);
  assert.equal(await phone.inputValue('#pe-start'), '21:00');
  await shot(phone, 'schedule-editor-phone');
  await phone.click('#pe-cancel');
  await phone.context().close();
  await page.context().close();
});

test('delete from the editor asks first', { skip }, async () => {
  const page = await openPlanner();
  const before = (await items()).length;
  assert.ok(before >= 1);
  const questions = [];
  for (const accept of [false, true]) {
    await windowOf(page, 0).click();
    await editorOpen(page);
    await page.click('#pe-delete');
    const question = page.locator('dialog.confirm-dialog #confirm-question');
    await question.waitFor();
    questions.push(await question.textContent());
    // The button says what it does.
    assert.equal(await page.textContent('#confirm-ok'), 'Delete window');
    assert.equal(await page.getAttribute('#confirm-ok', 'class'), 'danger');
    if (accept) await shot(page, 'schedule-delete-question');
    await page.click(accept ? '#confirm-ok' : '#confirm-cancel');
    if (accept) await saved(page);
    else {
      await page.waitForFunction(() => !window.Corvane.planner.view.saving);
      assert.equal((await items()).length, before, 'kept after "Cancel"');
      await page.click('#pe-cancel');
    }
  }
  assert.equal((await items()).length, before - 1);
  assert.match(questions[0], /^Delete the charging window \d\d:\d\d\u2013\d\d:\d\d/);
  await page.context().close();
});

// "Wed 17 Dec, 14:05" in the installation's zone.
const dayClock = (v) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, weekday: 'short', day: 'numeric', month: 'short',
  hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(v));
const REASONS = {
  price_unavailable: 'Prices unavailable; this window waits.',
  price_too_high: 'Waiting for lower price.',
  price_allowed: 'Price allows charging now.',
  outside_window: 'Outside scheduled windows.',
  time_window: 'Current window has no price limit.',
};

test('the price status reads the schedule preview', { skip }, async () => {
  const page = await openPlanner();
  // A daily price-limited window (no VRM prices here) and a daily time-only one.
  await page.click('#planner-add');
  await editorOpen(page);
  await page.check('#pe-price-on');
  await page.fill('#pe-price', '0.25');
  await page.click('#pe-save');
  await saved(page);
  const col = await page.locator('#planner-week .day[data-day="2"]').boundingBox();
  await page.mouse.click(col.x + col.width / 2, col.y + col.height * (12 / 24) + 2);
  await editorOpen(page);
  await page.selectOption('#pe-repeat', 'daily');
  await page.click('#pe-save');
  await saved(page);
  const status = page.locator('#price-status');
  await status.waitFor({ state: 'visible' });
  // The status of the preview read after this save.
  await page.waitForFunction(() => document.getElementById('price-status').textContent.includes('Next eligible period'));
  const text = await status.textContent();
  const p = await preview();
  assert.equal(typeof p.next_start, 'string', 'the time-only window gives a next period');
  assert.ok(text.startsWith('Current VRM price: unavailable.'), text);
  assert.ok(text.includes(' ' + REASONS[p.current.reason]), text);
  const end = p.next_end === null ? '(end not yet known)' : dayClock(p.next_end);
  assert.ok(text.includes(` Next eligible period: ${dayClock(p.next_start)} \u2013 ${end}.`), `${text}\n${JSON.stringify(p)}`);
  assert.ok(!text.includes('No eligible period'), text);
  await shot(page, 'schedule-price-status');

  // Only the price-limited window: without VRM prices no period is known.
  await windowOf(page, 1).click();
  await editorOpen(page);
  await page.click('#pe-delete');
  await page.click('dialog.confirm-dialog #confirm-ok');
  await saved(page);
  const q = await preview();
  assert.equal(q.next_start, null);
  assert.equal(q.awaiting_prices, true);
  await page.waitForFunction(() => document.getElementById('price-status').textContent.includes('No eligible period'));
  assert.ok((await status.textContent()).includes(' No eligible period found; no upcoming VRM prices are available.'));
  await page.context().close();
});

// Where each hour label sits beside the grid, as a fraction of the day's
// height from its top, and the label's text.
async function hourLabels(page) {
  return page.evaluate(() => {
    const day = document.querySelector('#planner-week .day').getBoundingClientRect();
    return Array.from(document.querySelectorAll('.week-hours span')).map((s) => {
      const r = s.getBoundingClientRect();
      return { text: s.textContent, at: (r.top - day.top) / day.height, left: r.right <= day.left, shown: r.height > 0 };
    });
  });
}

test('the week grid has hour labels beside the days', { skip }, async () => {
  for (const viewport of [{ width: 1280, height: 900 }, PHONE]) {
    const page = await openPlanner({ viewport });
    const labels = await hourLabels(page);
    assert.deepEqual(labels.map((l) => l.text), ['00:00', '03:00', '06:00', '09:00', '12:00', '15:00', '18:00', '21:00']);
    for (const [i, l] of labels.entries()) {
      assert.ok(l.shown && l.left, `${l.text} beside the grid at ${viewport.width} px`);
      // Each at its hour of the day column, to within a few pixels.
      assert.ok(Math.abs(l.at - i / 8) < 0.02, `${l.text} at ${l.at.toFixed(3)} of the day at ${viewport.width} px`);
    }
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await shot(page, `schedule-hours-${viewport.width}-${theme}`);
    }
    await page.context().close();
  }
});

test('the Schedule view fits a phone', { skip }, async () => {
  const page = await openPlanner({ viewport: PHONE });
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await assertFitsWidth(page, 'Schedule ' + theme, ['#sign-out', '#planner-week', '#price-status']);
    await shot(page, 'schedule-phone-' + theme);
  }
  await page.context().close();
});
