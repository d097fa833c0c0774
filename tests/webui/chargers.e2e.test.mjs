// The Chargers view and "chargers.html": hidden where the service manages no
// chargers; on a GX's default installation an added charger and its new name
// are followed to the end through the page.
//
// The GX is made for the service alone: a mount namespace whose root is a
// tmpfs with the host's directories bound in, "/etc" an overlay that adds
// "venus/machine", "/run" a fresh tmpfs and "/data" a temporary directory
// holding "corvane/config.yaml" and a copy of the program as
// "corvane/corvane". The instance runner is the real one: it runs the GX's
// manager program, which copies the program for the new charger and starts
// it. Nothing outside the temporary directory changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { GxMachineService, browserSuite, gxMachineSkipReason, shot, skipReason, waitFor, withService } from './support.mjs';
import { PHONE, assertFitsWidth, setTheme, signedInPage } from './pages.mjs';

const PASSWORD = 'chargers-test-pw';
const UNAVAILABLE = 'Chargers can be added and managed only from the default Corvane installation on a Victron GX.';
const skip = skipReason() || gxMachineSkipReason() || false;

class GxService extends GxMachineService {
  // The chargers the manager started run in sessions of their own.
  async stopChargers() {
    const dir = path.join(this.work, 'data', 'corvane-instances');
    const pids = [];
    for (const id of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
      try {
        pids.push(JSON.parse(fs.readFileSync(path.join(dir, id, 'startup-status.json'), 'utf8')).pid);
      } catch (_) {
        /* never started */
      }
    }
    for (const pid of pids.filter(Number.isInteger)) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch (_) {
        continue;
      }
      await waitFor(() => !fs.existsSync('/proc/' + pid), 'charger ' + pid + ' to end', 20000).catch(() => process.kill(pid, 'SIGKILL'));
    }
  }
}

// Each test starts the service it needs.
const ui = browserSuite({ skip, service: false });

test('off the GX the Chargers view is hidden and chargers.html says why', { skip }, async () => {
  await withService({ password: PASSWORD }, async ({ base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD);
    const listed = page.waitForResponse((r) => r.url().endsWith('/api/gx/chargers'));
    await page.reload();
    await listed;
    assert.deepEqual(await page.evaluate(() => fetch('/api/gx/chargers').then((r) => r.json())), { available: false });
    // The link's answer has been applied once the page's own request settled.
    await page.waitForFunction(() => window.Corvane.app !== undefined);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.isHidden('#chargers-link'), true);
    await page.goto(base + '/chargers.html');
    await page.waitForFunction((t) => document.getElementById('chargers-panel').textContent.includes(t), UNAVAILABLE);
    assert.equal(await page.locator('#chargers-panel button').count(), 0);
    await page.click('#chargers-back');
    await page.waitForURL(base + '/');
    await page.waitForSelector('#view-dashboard:not([hidden])');
    await page.context().close();
  });
});

test('on a GX a charger is added and renamed through the page', { skip, timeout: 400000 }, async () => {
  const svc = new GxService();
  try {
    await withService({ password: PASSWORD, svc }, async ({ base }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD);
      await page.waitForSelector('#chargers-link:not([hidden])');
      await page.click('#chargers-link');
      await page.waitForSelector('#view-chargers:not([hidden]) .charger-row[data-id="default"]');
      await shot(page, 'chargers-gx');

      const message = page.locator('#chargers-panel .chargers-message');
      const jobs = [];
      page.on('request', (r) => r.url().endsWith('/api/gx/chargers') && r.method() === 'POST' &&
        jobs.push({ body: JSON.parse(r.postData()), header: r.headers()['x-corvane-management'] }));

      await page.fill('#charger-add-name', 'Garage');
      await page.click('#chargers-panel .charger-add button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('#chargers-panel .charger-add button').disabled);
      await shot(page, 'chargers-gx-adding');
      await page.waitForFunction(() => /added|failed/.test(document.querySelector('#chargers-panel .chargers-message').textContent),
        null, { timeout: 300000 });
      assert.equal(await message.textContent(), 'Charger \u201cGarage\u201d added.', svc.output.slice(-3000));
      assert.equal(jobs.length, 1);
      assert.equal(jobs[0].header, '1');
      assert.equal(jobs[0].body.action, 'create');
      assert.match(jobs[0].body.request_id, /^[0-9a-f]{24}$/);
      const id = 'charger-' + jobs[0].body.request_id;
      const row = page.locator(`#chargers-panel .charger-row[data-id="${id}"]`);
      await row.waitFor();
      assert.equal(await row.locator('.charger-name').textContent(), 'Garage');

      await row.locator('button', { hasText: 'Rename' }).click();
      await row.locator('.charger-rename input').fill('Carport');
      await row.locator('.charger-rename input').press('Enter');
      await page.waitForFunction(() => /Name saved|failed/.test(document.querySelector('#chargers-panel .chargers-message').textContent));
      assert.equal(await message.textContent(), 'Name saved. Restart the charger for the GX to show it.');
      assert.deepEqual(jobs[1].body, { action: 'rename', id, name: 'Carport' });
      await page.waitForFunction((i) => document.querySelector(`.charger-row[data-id="${i}"] .charger-name`)?.textContent === 'Carport', id);
      const list = await page.evaluate(() => fetch('/api/gx/chargers').then((r) => r.json()));
      assert.equal(list.chargers.find((c) => c.id === id).name, 'Carport');
      assert.equal(list.job.state, 'complete');
      await shot(page, 'chargers-gx-renamed');

      // The phone layout of the view and of the page of its own.
      const phone = await signedInPage(ui.chromium, base, PASSWORD, { viewport: PHONE });
      for (const address of ['/#view=chargers', '/chargers.html']) {
        await phone.goto(base + address);
        await phone.waitForSelector(`#chargers-panel .charger-row[data-id="${id}"]`);
        for (const theme of ['light', 'dark']) {
          await setTheme(phone, theme);
          await assertFitsWidth(phone, address + ' ' + theme, ['#chargers-panel button']);
          await shot(phone, 'chargers-phone' + (address.endsWith('.html') ? '-page-' : '-view-') + theme);
        }
      }
      await phone.context().close();
      await page.context().close();
    });
  } finally {
    await svc.stopChargers();
    fs.rmSync(svc.work, { recursive: true, force: true });
  }
});
