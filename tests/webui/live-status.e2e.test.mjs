// The header's connection badge while the service is away: the owner saves a
// setting that restarts Corvane (the page's own restart flow), and from the
// first request the service leaves unanswered the badge says "Offline" until
// the service answers again; it never says "Online" in between. And a view
// loaded while Corvane restarts, which missed some of its scripts, loads
// again once Corvane answers and comes live.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, shot, skipReason, waitFor } from './support.mjs';
import { assertNoDialogs } from './pages.mjs';

const PASSWORD = 'live-status-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const field = (page, p) => page.locator(`#settings-form [data-path="${p}"]`).locator('input, select, textarea').first();

test('the badge stays offline while the service restarts, until it answers again', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } },
    '/#view=config&config-tab=charger');
  const context = page.context();
  // What the owner sees in the header, with the browser's clock, on this
  // document and the one the restart wait loads; and when the service
  // answered: the first byte of any answer, and each event on the page's
  // own status streams (taken as they arrive, before the page's handler).
  const badges = [];
  const answers = [];
  await context.exposeBinding('corvaneTestBadge', (_src, text, at) => badges.push({ text, at }));
  await context.exposeBinding('corvaneTestEvent', (_src, at) => answers.push({ at, url: ui.base + '/api/events (event)' }));
  await context.addInitScript(() => {
    const Source = window.EventSource;
    window.EventSource = function (url, options) {
      const es = new Source(url, options);
      es.addEventListener('status', () => window.corvaneTestEvent(Date.now()));
      return es;
    };
    window.EventSource.prototype = Source.prototype;
    document.addEventListener('DOMContentLoaded', () => {
      const b = document.getElementById('connection-badge');
      if (!b) return;
      const note = () => window.corvaneTestBadge(b.textContent, Date.now());
      note();
      new MutationObserver(note).observe(b, { childList: true, characterData: true, subtree: true });
    });
  });
  page.on('response', (r) => {
    if (!r.url().startsWith(ui.base)) return;
    const t = r.request().timing();
    answers.push({ at: t.responseStart >= 0 ? t.startTime + t.responseStart : Date.now(), url: r.url() });
  });
  await page.reload();
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await page.waitForFunction(() => document.getElementById('connection-badge').textContent === 'Online');

  // A change of charger integration restarts the service.
  const bootBefore = (await get(ui.port, '/api/health')).headers['x-corvane-boot-id'];
  await field(page, 'charger_integration.type').selectOption('keba_modbus');
  const host = field(page, 'charger_integration.host');
  await host.click();
  await page.keyboard.type('127.0.0.1');
  await page.click('#settings-save');
  await page.waitForSelector('#restart-overlay:not([hidden])');
  // Offline, as the owner saw it: the badge's record, not the page, which
  // says so only while the service is away (half a second on a quiet
  // machine) and may have gone on to the document the restart wait loads
  // before a look at it comes round.
  await waitFor(() => badges.some((b) => b.text === 'Offline'), 'the badge saying Offline');
  if ((await page.textContent('#connection-badge').catch(() => null)) === 'Offline') await shot(page, 'live-badge-offline');
  await page.waitForURL((u) => u.hash === '' || u.pathname.startsWith('/login'));
  await page.waitForFunction(() => document.getElementById('connection-badge')?.textContent === 'Online');
  const bootAfter = await waitFor(async () => (await get(ui.port, '/api/health'))?.headers['x-corvane-boot-id'], 'health');
  assert.notEqual(bootAfter, bootBefore, 'the service restarted');

  // Every "Online" after an "Offline" follows an answer of the service that
  // came after that "Offline".
  const seen = badges.slice().sort((a, b) => a.at - b.at);
  const timeline = () => seen.map((b) => `${b.at - seen[0].at} ${b.text}`).join(', ') + ' | answers at ' +
    answers.filter((a) => a.at >= seen[0].at).map((a) => `${Math.round(a.at - seen[0].at)} ${new URL(a.url).pathname}`).join(', ');
  let offlineAt = null;
  let wentOffline = false;
  for (const b of seen) {
    if (b.text === 'Offline') {
      wentOffline = true;
      if (offlineAt === null) offlineAt = b.at;
    } else if (b.text === 'Online' && offlineAt !== null) {
      assert.ok(answers.some((a) => a.at > offlineAt && a.at <= b.at), 'Online again before the service answered: ' + timeline());
      offlineAt = null;
    }
  }
  assert.ok(wentOffline, 'the badge said Offline while the service restarted: ' + timeline());
  assertNoDialogs(page, 'restart');
  await context.close();
});

// The restart refuses the connections of the files a view asks for after
// its document: here one script of the Charging view, refused once as a
// restart refuses it. (The charger is the KEBA the test above set up,
// which does not answer: the view comes to the state that says so.)
test('a view that missed a script while Corvane restarted loads again and follows the service', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  const context = page.context();
  let refused = 0;
  await context.route(/\/js\/status\.js/, (route) => {
    if (refused++ === 0) return route.abort('connectionrefused');
    return route.continue();
  });
  const loads = [];
  page.on('load', () => loads.push(Date.now()));
  await page.goto(ui.base + '/');
  await page.waitForFunction(() => {
    const live = window.Corvane && window.Corvane.app && window.Corvane.app.live;
    return !!live && live.st.everReceived && live.st.healths > 0 &&
      document.getElementById('state-title').textContent === live.shown().title;
  });
  assert.equal(refused, 2, 'the script was asked for again');
  assert.equal(loads.length, 2, 'the view was loaded again once');
  await shot(page, 'live-status-after-a-missed-script');
  assertNoDialogs(page, 'missed script');
  await context.close();
});
