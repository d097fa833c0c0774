// Many tabs of one browser: a browser keeps six HTTP/1.1 connections to the
// service, so tabs that each held an event stream (and Logs a second one)
// left none for the status checks, locked each other's controls, and a
// seventh tab did not load. Eight tabs (three on Logs) stay live, a ninth
// loads, the live log reaches every Logs tab, and closing the tab that
// opened first leaves the others live.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, shot, skipReason, waitFor } from './support.mjs';
import { PHONE, assertNoDialogs } from './pages.mjs';

const PASSWORD = 'tabs-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const ON_LOGS = new Set([2, 4, 6]);

test('eight tabs stay live, a ninth loads, and closing one leaves the others live', { skip }, async () => {
  const first = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  const context = first.context();
  // What each tab showed: its state title and connection badge whenever
  // they change, and each health answer it got (the page's own clock).
  const seen = new Map();
  const of = (page) => {
    if (!seen.has(page)) seen.set(page, { states: [], badges: [], healths: 0 });
    return seen.get(page);
  };
  await context.exposeBinding('corvaneTabSeen', ({ page }, kind, text) => {
    of(page)[kind].push(text);
  });
  await context.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      for (const [id, kind] of [['state-title', 'states'], ['connection-badge', 'badges']]) {
        const el = document.getElementById(id);
        if (!el) continue;
        const note = () => window.corvaneTabSeen(kind, el.textContent);
        note();
        new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true });
      }
    });
  });
  const watch = (page) =>
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/health') of(page).healths += 1;
    });

  const live = async (page, i) => {
    if (ON_LOGS.has(i)) {
      await page.locator('#logs-status', { hasText: 'Live' }).waitFor();
      await page.waitForFunction(() => document.getElementById('connection-badge').textContent === 'Online');
    } else {
      await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');
    }
  };
  const open = async (i) => {
    const page = await context.newPage();
    watch(page);
    await page.goto(ui.base + (ON_LOGS.has(i) ? '/#view=logs' : '/'));
    return page;
  };

  await first.close(); // the sign-in's page, opened before the watch
  const tabs = [];
  for (let i = 0; i < 8; i++) tabs.push(await open(i));
  for (const [i, page] of tabs.entries()) await live(page, i);

  // A ninth loads and goes live.
  const ninth = await open(8);
  await live(ninth, 8);
  tabs.push(ninth);
  await shot(ninth, 'tabs-ninth');
  await ninth.setViewportSize(PHONE);
  await shot(ninth, 'tabs-ninth-phone');

  // Every Logs tab shows the live log: with the detail at Debug, the status
  // checks of the other tabs appear in each.
  await tabs[2].selectOption('#logs-web-level', 'DEBUG');
  await tabs[2].click('#logs-web-level-apply');
  await tabs[2].locator('#logs-web-level-state', { hasText: /Live log detail: Debug until / }).waitFor();
  const newLines = async (pages) => {
    const count = (p) => p.evaluate(() => [...document.querySelectorAll('#log-lines .log-line')]
      .filter((l) => l.textContent.includes('/api/health')).length);
    const before = await Promise.all(pages.map(count));
    for (const [n, p] of pages.entries()) {
      await p.waitForFunction((was) => [...document.querySelectorAll('#log-lines .log-line')]
        .filter((l) => l.textContent.includes('/api/health')).length > was, before[n]);
    }
  };
  await newLines([2, 4, 6].map((i) => tabs[i]));

  // Each tab goes on being live for several status checks of its own: long
  // enough for three failed checks to lock it, or for readings that stopped
  // coming to go out of date.
  const staysLive = async (pages, what) => {
    const from = new Map(pages.map((p) => [p, { healths: of(p).healths, states: of(p).states.length }]));
    for (const p of pages) await waitFor(() => of(p).healths >= from.get(p).healths + 5, what + ': status checks');
    for (const p of pages) {
      const i = tabs.indexOf(p);
      const states = of(p).states.slice(from.get(p).states);
      assert.ok(!states.some((s) => /unavailable|out of date/i.test(s)), `${what}: tab ${i} showed ${states.join(' / ')}`);
      await live(p, i);
    }
  };
  await staysLive(tabs, 'nine tabs');

  // The tabs that opened first (they hold the shared streams) go; the
  // others stay live, and the live log goes on in the other Logs tabs.
  await tabs[0].close();
  await tabs[2].close();
  const left = tabs.filter((_, i) => i !== 0 && i !== 2);
  await staysLive(left, 'after two tabs closed');
  await newLines([4, 6].map((i) => tabs[i]));

  // No tab ever blamed this device's connection.
  for (const [i, page] of tabs.entries()) {
    const s = of(page);
    assert.ok(!s.states.includes('Corvane unavailable'), `tab ${i}: ${s.states.join(' / ')}`);
  }
  for (const page of left) assertNoDialogs(page, 'tabs');
  await context.close();
});
