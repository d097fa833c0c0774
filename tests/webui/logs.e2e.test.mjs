// The Logs and Health views in headless chromium against the running
// service: the log opens at its newest line and follows the live log, the
// live-log detail is set and shown (in every Logs tab of the browser), the
// level filter, the downloads as one
// request each; Health with labels, refreshed in place, the links in use, the
// steps the poll takes and the time on the installation's clock; both on a
// phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Service, browserSuite, shot, skipReason } from './support.mjs';

const PASSWORD = 'logs-test-pw';
// Fourteen hours ahead of UTC: no browser here runs in it by chance.
const ZONE = 'Pacific/Kiritimati';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  // No GX readings: the GX data link is not in use.
  config: `timezone: ${ZONE}\nvictron_gx:\n  enabled: false\n`,
  // Without NO_COLOR: the log file carries colour codes, the view must not.
  setUp: (s) => {
    s.svc = new Service();
    s.svc.colour = true;
  },
});

const signedInPage = (viewport) => ui.signedInPage({ viewport, acceptDownloads: true });

// Null when nothing of the view sticks out of the viewport, else what does.
// (The header above the views has a phone layout of its own.)
const overflow = (page, scope) =>
  page.evaluate((sel) => {
    const w = window.innerWidth;
    return [...document.querySelectorAll(sel + ', ' + sel + ' *')]
      .filter((e) => e.getBoundingClientRect().right > w + 1)
      .slice(0, 6)
      .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className} ${Math.round(e.getBoundingClientRect().right)}px`)
      .join(', ') || null;
  }, scope);

test('logs: newest line first, live lines, detail level, filter and downloads', { skip }, async () => {
  const page = await signedInPage({ width: 1280, height: 900 });
  const requests = [];
  page.on('request', (r) => requests.push(r.method() + ' ' + new URL(r.url()).pathname));
  await page.click('a[data-nav="logs"]');
  await page.locator('#log-lines .log-line').first().waitFor();
  // Opened scrolled to the newest line.
  await page.waitForFunction(() => {
    const b = document.getElementById('log-lines');
    return b.scrollHeight > b.clientHeight && b.scrollHeight - b.scrollTop - b.clientHeight < 24;
  });
  await page.locator('#logs-status', { hasText: 'Live' }).waitFor();

  // Debug detail for the live log: the answer's expiry is shown, and a
  // request made afterwards shows its debug lines without a reload.
  await page.selectOption('#logs-web-level', 'DEBUG');
  await page.click('#logs-web-level-apply');
  await page.locator('#logs-web-level-state', { hasText: /Live log detail: Debug until .*, then back to Info\./ }).waitFor();
  const level = await page.evaluate(() => fetch('/api/logs/web_level').then((r) => r.json()));
  assert.equal(level.level, 'DEBUG');
  assert.ok(Date.parse(level.temporary_until) > Date.now() + 800_000);
  const before = await page.locator('#log-lines .log-line').count();
  await page.evaluate(() => fetch('/api/status?marker=live-line-check'));
  await page.locator('#log-lines .log-line', { hasText: 'live-line-check' }).first().waitFor();
  assert.ok((await page.locator('#log-lines .log-line').count()) > before);
  assert.ok(!requests.some((r) => r === 'GET /') , 'no page reload');
  await shot(page, 'logs-live');

  // Pause holds new lines back; resuming shows them.
  await page.click('#logs-pause');
  await page.evaluate(() => fetch('/api/status?marker=held-line-check'));
  await page.locator('#logs-pause', { hasText: /Resume \(\d+ new\)/ }).waitFor();
  assert.equal(await page.locator('#log-lines .log-line', { hasText: 'held-line-check' }).count(), 0);
  await page.click('#logs-pause');
  await page.locator('#log-lines .log-line', { hasText: 'held-line-check' }).first().waitFor();

  // Errors only: the tail is asked for at that level, and every line shown
  // is an error or has no level.
  await page.selectOption('#logs-level', 'ERROR');
  await page.waitForFunction(() => !document.querySelector('#log-lines .log-line[data-level="debug"], #log-lines .log-line[data-level="info"]'));
  assert.ok(requests.some((r) => r.startsWith('GET /api/logs/tail')));
  await page.selectOption('#logs-web-level', 'INFO');
  await page.click('#logs-web-level-apply');
  await page.locator('#logs-web-level-state', { hasText: 'Live log detail: Info.' }).waitFor();

  // Each download is one request, saved under the service's file name.
  for (const [button, path, name] of [
    ['#logs-download', '/api/logs/download', 'corvane-logs.zip'],
    ['#support-bundle', '/api/logs/support-bundle', 'corvane-support-bundle.zip'],
  ]) {
    const count = () => requests.filter((r) => r.endsWith(' ' + path)).length;
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    assert.equal(download.suggestedFilename(), name);
    const file = await download.path();
    assert.ok(file);
    assert.equal(count(), 1, path + ' requested once');
    assert.ok(requests.includes('GET ' + path));
  }
  await page.context().close();
});

test('logs: every Logs tab of the browser shows the detail level applied in another', { skip }, async () => {
  const first = await signedInPage({ width: 1280, height: 900 });
  const context = first.context();
  const second = await context.newPage();
  const state = (page) => page.locator('#logs-web-level-state');
  for (const page of [first, second]) {
    await page.goto(ui.base + '/#view=logs');
    await state(page).filter({ hasText: 'Live log detail: Info.' }).waitFor();
  }

  // Debug applied in the second tab: the first shows it too, choice and words.
  await second.selectOption('#logs-web-level', 'DEBUG');
  await second.click('#logs-web-level-apply');
  await state(second).filter({ hasText: /Live log detail: Debug until / }).waitFor();
  await state(first).filter({ hasText: /Live log detail: Debug until .*, then back to Info\./ }).waitFor();
  assert.equal(await first.inputValue('#logs-web-level'), 'DEBUG');
  await shot(first, 'logs-level-from-another-tab');

  // Warnings applied back in the first: the second follows.
  await first.selectOption('#logs-web-level', 'WARN');
  await first.click('#logs-web-level-apply');
  await state(second).filter({ hasText: 'Live log detail: Warnings.' }).waitFor();
  assert.equal(await second.inputValue('#logs-web-level'), 'WARN');

  // A choice not applied yet stays where it was made.
  await second.selectOption('#logs-web-level', 'TRACE');
  await first.selectOption('#logs-web-level', 'INFO');
  await first.click('#logs-web-level-apply');
  await state(second).filter({ hasText: 'Live log detail: Info.' }).waitFor();
  assert.equal(await second.inputValue('#logs-web-level'), 'TRACE');
  await context.close();
});

test('logs: the lines read from the file show no colour codes, their level coloured instead', { skip }, async () => {
  // The file itself has them (the service was started without NO_COLOR).
  const name = fs.readdirSync(ui.svc.dataDir).find((f) => /^corvane\..*log$/.test(f));
  const file = fs.readFileSync(path.join(ui.svc.dataDir, name), 'utf8');
  assert.match(file, /\u001b\[32m {1,2}INFO\u001b\[0m/);
  const page = await signedInPage({ width: 1280, height: 900 });
  await page.click('a[data-nav="logs"]');
  await page.locator('#log-lines .log-line').first().waitFor();
  const text = await page.locator('#log-lines').textContent();
  assert.doesNotMatch(text, /\u001b|\[[0-9;]*m/, 'no escape sequence shown');
  const level = page.locator('#log-lines .log-line .log-level[data-level="info"]').first();
  assert.equal((await level.textContent()).trim(), 'INFO');
  const colours = await level.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el.parentElement).color]);
  assert.notEqual(colours[0], colours[1], 'the level stands out from its line');
  await shot(page, 'logs-file-lines');
  await page.context().close();
});

test('logs: a missing log file is reported in the service words', { skip }, async () => {
  const page = await signedInPage({ width: 1280, height: 900 });
  await page.route('**/api/logs/tail*', (route) =>
    route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: 'Log file not available' }));
  await page.route('**/api/logs/download', (route) =>
    route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: 'Log file not available' }));
  await page.goto(ui.base + '/#view=logs');
  await page.locator('#logs-empty', { hasText: 'Log file not available' }).waitFor();
  await page.click('#logs-download');
  await page.locator('#logs-download-message', { hasText: 'Log file not available' }).waitFor();
  await page.context().close();
});

test('health: labelled values with units, refreshed in place', { skip }, async () => {
  const page = await signedInPage({ width: 1280, height: 900 });
  await page.goto(ui.base + '/#view=status');
  await page.locator('#health-list dt', { hasText: 'Status' }).waitFor();
  await page.locator('#metrics-list dt', { hasText: 'Polls since start' }).waitFor();
  const polls = () => page.locator('#metrics-list dt:text-is("Polls since start") + dd').textContent();
  const first = await polls();
  await page.waitForFunction(
    (old) => document.querySelector('#metrics-list dt + dd') && [...document.querySelectorAll('#metrics-list dt')]
      .find((d) => d.textContent === 'Polls since start').nextElementSibling.textContent !== old,
    first);
  const text = await page.locator('#view-status').innerText();
  assert.doesNotMatch(text, /null|undefined|_ms|snake|\{/);
  assert.match(text, /Poll interval\s+\d/);
  assert.equal(text.match(/Poll interval/g).length, 1, 'the poll interval once');

  // GX readings are off: neither GX link is in use, and neither is unknown.
  const value = (list, label) => page.locator(`#${list} dt:text-is("${label}") + dd`).textContent();
  assert.equal(await value('health-list', 'GX data link'), 'Not in use');
  assert.equal(await value('health-list', 'GX control link'), 'Not in use');

  // The steps of the last poll: those it timed, each with its time; the
  // others named once, below, but not the reads of a charger read in one
  // exchange (the demo charger reads no registers), which none of them time.
  await page.locator('#metrics-steps-card:not([hidden])').waitFor();
  const steps = await page.locator('#metrics-steps dd').allTextContents();
  assert.ok(steps.length > 0, 'no step shown');
  for (const t of steps) assert.match(t, /^\d+(\.\d)? m?s$/);
  assert.doesNotMatch(await page.textContent('#metrics-steps-skipped'), /Read /);
  assert.equal(await page.locator('#metrics-steps dt', { hasText: /^Read / }).count(), 0);

  // The time of the last refresh, on the installation's clock.
  const stamp = await page.textContent('#health-updated');
  const shown = /^Updated (\d\d):(\d\d):\d\d$/.exec(stamp);
  assert.ok(shown, stamp);
  const [h, m] = new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    .format(new Date()).split(':').map(Number);
  const apart = Math.abs((h * 60 + m) - (Number(shown[1]) * 60 + Number(shown[2])));
  assert.ok(Math.min(apart, 1440 - apart) <= 1, `${stamp} is not the time in ${ZONE}`);
  await shot(page, 'health');
  await page.context().close();
});

test('phone: logs and health fit a 390 px screen in both themes', { skip }, async () => {
  const page = await signedInPage({ width: 390, height: 844 });
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => localStorage.setItem('corvane-theme', t), theme);
    for (const view of ['logs', 'status']) {
      await page.goto(ui.base + '/#view=' + view);
      await page.reload();
      await page.locator(view === 'logs' ? '#log-lines .log-line' : '#health-list dd').first().waitFor();
      await shot(page, `${view}-phone-${theme}`);
      assert.equal(await overflow(page, '#view-' + view), null, view + ' wider than the phone screen (' + theme + ')');
    }
  }
  await page.context().close();
});
