// Settings recovery in chromium: the service starts from a config.yaml that
// does not pass its checks, the settings view shows the stage and the cause,
// "Reset to defaults" (after its confirmation) saves the defaults with the
// sign-in kept, and the service restarts into a normal start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Service, browser, freePort, get, shot, skipReason, waitFor } from './support.mjs';

const PASSWORD = 'recovery-test-pw';
const skip = skipReason() || false;
let svc, port, base, chromium;

before(async () => {
  if (skip) return;
  port = await freePort();
  base = `https://127.0.0.1:${port}`;
  svc = new Service();
  svc.configure(port, PASSWORD, 'timezone: Mars/Olympus\n');
  await svc.start(port);
  chromium = await browser();
});

after(async () => {
  if (chromium) await chromium.close();
  if (svc) await svc.stop();
});

const health = async () => JSON.parse((await get(port, '/api/health')).body);


test('recovery: the cause is shown, reset brings the service back to a normal start', { skip }, async () => {
  assert.equal((await health()).driver_state, 'ConfigRecovery');
  const context = await chromium.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(base + '/login.html?next=' + encodeURIComponent('/#view=config'));
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await page.waitForSelector('#config-recovery:not([hidden]) h2');
  assert.equal(await page.textContent('#config-recovery h2'), 'Settings recovery');
  const notice = await page.textContent('#config-recovery');
  assert.match(notice, /Failed while\s*checking the settings/);
  assert.match(notice, /timezone: Must be a valid IANA timezone/);
  await shot(page, 'settings-recovery');

  // Cancelling the confirmation changes nothing.
  await page.click('#recovery-reset');
  await page.click('#confirm-cancel');
  assert.equal((await health()).driver_state, 'ConfigRecovery');

  await page.click('#recovery-reset');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'warn');
  assert.match(await page.textContent('#settings-message'), /^Settings saved\. .*Corvane leaves settings recovery when it is restarted\.$/);
  await shot(page, 'settings-recovery-reset');

  // The service manager's restart: the defaults (port 8088 among them) load normally.
  await svc.stop();
  await svc.start(8088);
  port = 8088;
  base = 'https://127.0.0.1:8088';
  assert.notEqual((await health()).driver_state, 'ConfigRecovery');
  // Signed in again with the kept password, nothing is left to recover.
  await page.goto(base + '/login.html?next=' + encodeURIComponent('/#view=config'));
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  assert.equal(await page.isVisible('#config-recovery h2'), false);
  await context.close();
});
