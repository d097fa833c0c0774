// The first-run wizard on an empty data directory (built-in port 8088):
// step-1 messages, the demo charger, finish, the restart wait, sign-in with
// the new account and a live dashboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Service, browser, get, shot, skipReason } from './support.mjs';

const PORT = 8088;
const base = `https://127.0.0.1:${PORT}`;
let skip = skipReason() || false;
let svc;
let chromium;

before(async () => {
  if (skip) return;
  svc = new Service();
  await svc.start(PORT);
  const status = await get(PORT, '/api/setup/status');
  if (!status || status.status === 404) {
    skip = 'this program has no setup endpoints';
    return;
  }
  chromium = await browser();
});

after(async () => {
  if (chromium) await chromium.close();
  if (svc) await svc.stop();
});

test('first-run wizard', async (t) => {
  if (skip) return t.skip(skip);
  const context = await chromium.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('#stepper li');
  await shot(page, 'wizard-step1');

  await page.fill('#w-username', 'ab');
  await page.fill('#w-password', '1234567');
  await page.fill('#w-confirm', 'different');
  await page.click('#w-next');
  assert.equal(await page.textContent('#step-line'), '3 fields need changes; see the message under each.');
  assert.equal(await page.textContent('.field-error[data-for="w-username"]'), 'Username must be between 3 and 64 characters.');
  assert.equal(await page.textContent('.field-error[data-for="w-password"]'), 'Password must be at least 8 characters.');
  assert.equal(await page.textContent('.field-error[data-for="w-confirm"]'), 'Passwords do not match.');
  await shot(page, 'wizard-step1-messages');

  await page.fill('#w-username', 'operator');
  await page.fill('#w-password', 'wizard-test-pw');
  await page.fill('#w-confirm', 'wizard-test-pw');
  await page.press('#w-confirm', 'Enter'); // Enter acts as Continue
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
  await page.selectOption('#w-type', 'dummy');
  await shot(page, 'wizard-step2');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="3"]:not([hidden])');
  await page.selectOption('#w-auto-type', 'battery_powered');
  await page.uncheck('#w-gx-enabled');
  await shot(page, 'wizard-step3');
  await page.click('#w-next');
  await page.waitForSelector('section[data-step="4"]:not([hidden])');
  await shot(page, 'wizard-step4');
  await page.click('#w-finish');
  await page.waitForSelector('#w-done:not([hidden])', { timeout: 30000 });
  await shot(page, 'wizard-restarting');

  await page.waitForURL((u) => u.pathname === '/login.html' || u.pathname === '/login', { timeout: 90000 });
  await page.fill('#username', 'operator');
  await page.fill('#password', 'wizard-test-pw');
  await page.click('#login-submit');
  await page.waitForURL(base + '/');
  await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live', null, { timeout: 40000 });
  await shot(page, 'wizard-done-live');
  await context.close();
});
