// A charger that refuses the user name or password Corvane signs in with, as
// the owner meets it: a WARP (tools/warp_sim) set up with a wrong password.
// The Charging state panel says that the charger refused them, not that it
// cannot be reached, and leads to Settings; Health names the refusal on its
// status and charger link rows, gives no reading age and does not say that
// Corvane is ready to control charging. The owner only opens the pages and follows their links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, shot, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, healthRow, setTheme, watchDialogs } from './pages.mjs';

const PASSWORD = 'charger-sign-in-pw';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  setUp: async (ui) => {
    ui.warp = new Sim([path.join(repoRoot, 'tools/warp_sim/warp_sim.py'), '--username', 'admin',
      '--password', 'the-warp-password']);
    const port = await ui.warp.listening();
    return {
      charger: 'charger_integration:\n  type: warp_http\n' +
        `  url: http://127.0.0.1:${port}\n  username: admin\n  password: not-the-warp-password\n`,
    };
  },
  tearDown: (ui) => ui.warp?.stop(),
});

// The view at both sizes, in both themes; nothing wider than the phone.
async function shots(page, name, selectors) {
  for (const [size, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      if (size === 'phone') await assertFitsWidth(page, `${name} ${theme}`, selectors);
      await shot(page, `${name}-${size}-${theme}`);
    }
  }
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('the state panel and Health say that the charger refused the user name or password', { skip }, async () => {
  const page = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  watchDialogs(page);
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger refused the sign-in');
  assert.equal(await page.textContent('#state-detail'),
    'The charger refused the user name or password Corvane signs in with, so Corvane cannot read or control it. ' +
    'Enter the ones the charger uses in Settings.');
  assert.equal(await page.getAttribute('#state-panel', 'data-tone'), 'error');
  assert.equal(await page.textContent('#state-action'), 'Open Settings');
  await shots(page, 'charger-sign-in-charging', ['#state-panel']);

  // Health, by its entry in the navigation.
  await page.click('a[data-nav="status"]');
  await page.waitForSelector('#view-status:not([hidden])');
  await page.waitForFunction(() => [...document.querySelectorAll('#health-list dt')]
    .some((dt) => dt.textContent === 'Charger link' && dt.nextElementSibling.textContent === 'Refused the user name or password'));
  assert.equal(await healthRow(page, 'Ready to control charging'), 'No');
  assert.equal(await healthRow(page, 'Driver'), 'Running');
  // Running, but not for the owner's charging: no "OK", and no reading age.
  assert.equal(await healthRow(page, 'Status'), 'Charger refused the sign-in');
  assert.equal(await healthRow(page, 'Latest reading age'), 'None: the charger is not connected');
  await shots(page, 'charger-sign-in-health', ['#health-list']);

  // Back on Charging, the panel's link opens the settings.
  await page.click('a[data-nav="dashboard"]');
  await page.waitForSelector('#state-action:not([hidden])');
  await page.click('#state-action');
  await page.waitForSelector('#view-config:not([hidden])');
  assertNoDialogs(page, 'a refused sign-in');
  await page.context().close();
});
