// "Change charger" away from a go-e (tools/goe_sim), in chromium with real
// clicks: "Test charger" on the charger step tries the charger as entered,
// in the words of Settings' test; finishing says, as a save of Settings
// says, what became of the go-e: the running session ended and is listed,
// and the go-e was handed back to its own control; or, with the go-e
// stopped, that Corvane could not reach it to hand it back; or, for a go-e
// at an address where nothing ever answered, that Corvane never reached it
// (Health says then that the charger is not connected, with no reading
// age). That text stays once Corvane is back, until the owner goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, freePort, shot, skipReason, withService } from './support.mjs';
import { DESKTOP, assertNoDialogs, finishWizard, healthRow, shotsAtBothSizes, signedInPage } from './pages.mjs';
import { autostartOff, live, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'change-charger-released-pw';
const skip = skipReason() || false;
// Each test starts a go-e and a service of its own.
const ui = browserSuite({ skip, service: false });

// A service that drives a go-e of its own; `stop` stops the go-e (once).
// `car` is the go-e's vehicle state before the service first reads it
// (1: none plugged in, so no session can open).
async function withGoe(use, { car } = {}) {
  const goe = new Sim([path.join(repoRoot, 'tools/goe_sim/goe_sim.py')]);
  let running = true;
  const stop = () => {
    if (running) goe.stop();
    running = false;
  };
  try {
    const url = `http://127.0.0.1:${await goe.listening()}`;
    if (car !== undefined) await goe.command(`set car ${car}`);
    return await withService({ password: PASSWORD, charger: `charger_integration:\n  type: goe_http\n  url: ${url}\n` },
      (s) => use({ ...s, goe, url, stop }));
  } finally {
    stop();
  }
}

// Autostart off, Manual mode, start: the vehicle charges until some energy
// is counted. Each step waits for the page to show the state the service
// reports before it acts.
async function charge(page) {
  await autostartOff(page);
  await mode(page, 0);
  await startStop(page, 'Start charging');
  await page.waitForFunction(() => document.getElementById('charger-status').textContent === 'Charging');
  await page.waitForFunction(() => parseFloat(document.getElementById('fact-energy').textContent) >= 0.01);
}

// "Change charger" at its charger step.
async function chargerStep(page, base) {
  await page.goto(base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
}

// "Test charger", and what it found once it is done.
async function testCharger(page) {
  await page.click('#w-charger-test');
  await page.waitForSelector('#w-charger-result[data-ok="true"], #w-charger-result[data-ok="false"]');
  return {
    ok: await page.getAttribute('#w-charger-result', 'data-ok'),
    text: (await page.locator('#w-charger-result p').allTextContents()).join(' '),
  };
}

// The demo charger in place of the go-e, finished from the review.
async function finishWithDemo(page) {
  await page.selectOption('#w-type', 'dummy');
  assert.equal(await page.isVisible('#w-charger-test'), false, 'the demo charger has nothing to test');
  await finishWizard(page);
}

const doneText = (page) => page.textContent('#w-done-text');

test('Test charger tries the go-e; Change charger ends the session, hands the go-e back and says so', { skip }, async () => {
  await withGoe(async ({ base, goe, url }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
    await charge(page);

    await chargerStep(page, base);
    assert.equal(await page.inputValue('#w-type'), 'goe_http');
    await goe.command('clear');
    const tested = await testCharger(page);
    assert.equal(tested.ok, 'true', tested.text);
    assert.match(tested.text, /^Charger API connected; required telemetry is available\. No charging settings were changed\. \(\d+ ms\)\. /);
    assert.match(tested.text, /Current control can work\./);
    await shotsAtBothSizes(page, shot, 'change-charger-test-charger', ['#w-charger-result']);
    // Nothing of the go-e changed.
    assert.ok(!(await goe.command('requests')).some((r) => r.includes('/api/set')), 'a test sets nothing');

    await finishWithDemo(page);
    const released = 'The charging session ended and is listed under Past sessions on the Charging view. ' +
      `The charger (go-e local HTTP at ${url}) was handed back to its own control.`;
    assert.equal(await doneText(page), `Settings saved. ${released} Corvane is restarting.`);
    // Handed back: the go-e is no longer forced on.
    assert.ok((await goe.command('requests')).includes('/api/set?frc=0'));

    // Back after the restart, the text stays until the owner goes on.
    await page.waitForSelector('#w-done-link');
    assert.equal(await doneText(page),
      `Settings saved. ${released} Corvane has restarted with the new settings: Open the Charging page`);
    assert.equal(new URL(page.url()).pathname, '/wizard.html');
    await shotsAtBothSizes(page, shot, 'change-charger-released', ['#w-done']);
    await page.click('#w-done-link');
    await page.waitForURL(base + '/');
    await page.waitForSelector('#sessions-table tbody tr');
    assert.equal(await page.locator('#sessions-table tbody tr').count(), 1);
    assertNoDialogs(page, 'change charger');
    await page.context().close();
  });
});

test('with the go-e stopped, Test charger says so, and Change charger says it could not hand the go-e back', { skip }, async () => {
  // An address that takes connections and hangs up, for the Alfen test.
  const listener = net.createServer((s) => s.destroy());
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  try {
    // No vehicle: no session is open when the go-e goes away, however
    // soon a poll comes, so the text says only what became of the go-e.
    await withGoe(async ({ svc, base, url, stop }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await live(page);
      await chargerStep(page, base);
      stop();
      const failed = await testCharger(page);
      // In the words of Settings' test: the service's own.
      assert.deepEqual(failed,
        { ok: 'false', text: 'API error: Unable to read the charger API. Check its address, API access mode, and credentials.' });
      await shotsAtBothSizes(page, shot, 'change-charger-test-charger-unreachable', ['#w-charger-result']);

      // An entry the step refuses is shown under its field, not sent.
      await page.fill('#w-url', 'http://192.168.1.300');
      const refused = await testCharger(page);
      assert.deepEqual(refused, { ok: 'false', text: 'Correct the entries marked above, then test the charger.' });
      assert.notEqual(await page.textContent('.field-error[data-for="w-url"]'), '');

      // An Alfen is read as Settings' Alfen control test reads it: an
      // address that takes connections and hangs up is no Alfen.
      await page.selectOption('#w-type', 'alfen');
      assert.equal(await page.textContent('#w-charger-result'), '', 'the go-e\'s result went with it');
      await page.fill('#w-host', '127.0.0.1');
      await page.fill('#w-port', String(listener.address().port));
      const alfen = await testCharger(page);
      assert.equal(alfen.ok, 'false');
      assert.ok(alfen.text.startsWith(`Modbus error: No Alfen charger answered at 127.0.0.1:${listener.address().port}, socket 1: ` +
        'the device '), alfen.text);
      assert.ok(alfen.text.includes('(reading its status (registers 1201-1205) failed: '), alfen.text);

      await finishWithDemo(page);
      const lost = `Corvane could not reach the charger (go-e local HTTP at ${url}) to hand it back to its own control: ` +
        'it may keep the current or charging state Corvane last set until you change it on the charger or in its app.';
      assert.equal(await doneText(page), `Settings saved. ${lost} Corvane is restarting.`);
      await page.waitForSelector('#w-done-link');
      assert.equal(await doneText(page), `Settings saved. ${lost} Corvane has restarted with the new settings: Open the Charging page`);
      assert.match(svc.output, /Could not hand the charger back to its own control/);
      await shotsAtBothSizes(page, shot, 'change-charger-not-handed-back', ['#w-done']);
      await page.click('#w-done-link');
      await page.waitForURL(base + '/');
      assertNoDialogs(page, 'change charger, go-e stopped');
      await page.context().close();
    }, { car: 1 });
  } finally {
    listener.close();
  }
});

test('a go-e never reached: Health says it is not connected, Change charger that it was never reached', { skip }, async () => {
  // An address typed wrong: nothing ever answers there.
  const url = `http://127.0.0.1:${await freePort()}`;
  await withService({ password: PASSWORD, charger: `charger_integration:\n  type: goe_http\n  url: ${url}\n` },
    async ({ svc, base }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger link disconnected');
      await page.click('a[data-nav="status"]');
      await page.waitForSelector('#view-status:not([hidden])');
      await page.waitForFunction(() => [...document.querySelectorAll('#health-list dt')]
        .some((dt) => dt.textContent === 'Status' && dt.nextElementSibling.textContent === 'Charger not connected'));
      assert.equal(await healthRow(page, 'Latest reading age'), 'None: the charger is not connected');
      assert.equal(await healthRow(page, 'Charger link'), 'Disconnected');
      await shotsAtBothSizes(page, shot, 'health-charger-not-connected', ['#health-list']);

      await chargerStep(page, base);
      await finishWithDemo(page);
      const never = `Corvane never reached the charger (go-e local HTTP at ${url}): it changed nothing there, so there ` +
        'was nothing to hand back.';
      assert.equal(await doneText(page), `Settings saved. ${never} Corvane is restarting.`);
      await page.waitForSelector('#w-done-link');
      assert.equal(await doneText(page), `Settings saved. ${never} Corvane has restarted with the new settings: Open the Charging page`);
      assert.match(svc.output, /Could not hand the charger back to its own control/);
      await shotsAtBothSizes(page, shot, 'change-charger-never-reached', ['#w-done']);
      assertNoDialogs(page, 'change charger, go-e never reached');
      await page.context().close();
    });
});
