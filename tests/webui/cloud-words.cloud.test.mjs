// The cloud chargers as an owner meets them, in chromium with real clicks,
// against the Zaptec and Easee simulators under the vendors' own host names
// (run by tests/webui/cloud_ns_browser.py inside a namespace of their own):
// a Zaptec whose password is refused says so on Health, with no reading
// age, and on "Test charger", in the Charging view's words, not as an
// address to check; an Easee whose own maximum is above the current in
// force says that it charges only at its maximum, with both currents and
// what to do; "Change charger" away from a Zaptec whose vehicle left after
// a stop says that the cloud answered and the stop stays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, shot, skipReason, withService } from './support.mjs';
import { DESKTOP, assertNoDialogs, finishWizard, healthRow, settingField, shotsAtBothSizes, signedInPage, typeSetting, waiter } from './pages.mjs';
import { autostartOff, mode, startStop } from './charging-actions.mjs';

const PASSWORD = 'cloud-words-pw';
const ZAPTEC_USER = 'service@example.com';
const ZAPTEC_PASSWORD = 'the zaptec password';
const ZAPTEC_ID = 'c0ffee00-0000-4000-8000-00000000000a';
const EASEE_PASSWORD = 'the easee password';
const cloudFiles = () => [process.env.CLOUD_NS_CERT, process.env.CLOUD_NS_KEY];
const skip = skipReason() || (!cloudFiles()[0] ? 'not inside a cloud namespace (run through tests/webui/cloud_ns_browser.py)' : false);
// Each test starts its cloud and a service of its own.
const ui = browserSuite({ skip, service: false });

// Charging starts when the owner starts it.
const NO_AUTOSTART = 'controls:\n  autostart: false\n';
const SIGN_IN_REFUSED = 'Charger refused the sign-in. The charger refused the user name or password Corvane signs in ' +
  'with, so Corvane cannot read or control it. Enter the ones the charger uses.';

// The Zaptec cloud on 127.0.0.1:443 as api.zaptec.com; `stop` stops it (once).
async function withZaptec(use, args = []) {
  const [cert, key] = cloudFiles();
  const sim = new Sim([path.join(repoRoot, 'tools/zaptec_sim/zaptec_sim.py'), '--cert', cert, '--key', key,
    '--port', '443', '--username', ZAPTEC_USER, '--password', ZAPTEC_PASSWORD, ...args]);
  try {
    await sim.listening();
    return await use(sim);
  } finally {
    sim.stop();
  }
}

const zaptecYaml = (password) => 'charger_integration:\n  type: zaptec_cloud\n' +
  `  username: ${ZAPTEC_USER}\n  password: "${password}"\n  charger_id: ${ZAPTEC_ID}\n`;

// Waits for a state of the page; when it does not come, fails with what
// the page showed, a screenshot and the service's output.
const until = waiter(shot, 'cloud-words-failed-', ['state-title', 'state-detail', 'charger-status', 'startstop', 'w-done-text']);

// "Change charger" at its charger step.
async function chargerStep(page, base) {
  await page.goto(base + '/wizard.html');
  await page.waitForFunction(() => document.getElementById('wizard-title').textContent === 'Change charger');
  await page.waitForSelector('section[data-step="2"]:not([hidden])');
}

// Manual mode, start, each step once the page shows the state the service
// reports (Autostart is off by the settings).
async function start(page, svc) {
  await until(page, svc, () => document.getElementById('state-title').textContent === 'Live', 'live');
  await autostartOff(page);
  await mode(page, 0);
  await startStop(page, 'Start charging');
}

test('a Zaptec that refuses the password: Health says the charger is not connected, Test charger says why', { skip }, async () => {
  await withZaptec(() => withService({ password: PASSWORD, charger: zaptecYaml('not the zaptec password') }, async ({ base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
    await page.waitForFunction(() => document.getElementById('state-title').textContent === 'Charger refused the sign-in');
    await page.click('a[data-nav="status"]');
    await page.waitForSelector('#view-status:not([hidden])');
    await page.waitForFunction(() => [...document.querySelectorAll('#health-list dt')]
      .some((dt) => dt.textContent === 'Status' && dt.nextElementSibling.textContent === 'Charger refused the sign-in'));
    assert.equal(await healthRow(page, 'Latest reading age'), 'None: the charger is not connected');
    assert.equal(await healthRow(page, 'Charger link'), 'Refused the user name or password');
    assert.equal(await healthRow(page, 'Ready to control charging'), 'No');
    await shotsAtBothSizes(page, shot, 'cloud-words-health-refused', ['#health-list']);

    // Test charger, with a password typed wrong again: no address or API
    // access mode to check on a cloud charger.
    await chargerStep(page, base);
    assert.equal(await page.inputValue('#w-type'), 'zaptec_cloud');
    await page.fill('#w-cloud-password', 'still not the password');
    await page.click('#w-charger-test');
    await page.waitForSelector('#w-charger-result[data-ok="false"]');
    assert.equal((await page.locator('#w-charger-result p').allTextContents()).join(' '), SIGN_IN_REFUSED);
    await shotsAtBothSizes(page, shot, 'cloud-words-test-charger-refused', ['#w-charger-result']);
    assertNoDialogs(page, 'a refused Zaptec sign-in');
    await page.context().close();
  }));
});

test('an Easee whose own maximum is above the current in force says so on the Charging view', { skip }, async () => {
  const [cert, key] = cloudFiles();
  const easee = new Sim([path.join(repoRoot, 'tools/easee_sim/easee_sim.py'), '--cert', cert, '--key', key,
    '--port', '443', '--max-current', '16', '--password', EASEE_PASSWORD, '--mode', '2', '--ping-every', '15']);
  try {
    await easee.listening();
    const charger = 'charger_integration:\n  type: easee_cloud\n  username: owner@example.com\n' +
      `  password: "${EASEE_PASSWORD}"\n  charger_id: EH123456\n  model: home\n`;
    // The Manual current 10 A, the Easee's own maximum 16 A.
    const config = NO_AUTOSTART + 'defaults:\n  intended_set_current: 10.0\n  station_max_current: 32.0\n';
    await withService({ password: PASSWORD, charger, config }, async ({ base, svc }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await start(page, svc);
      const note = '.status-note[data-code="charger_refused_current"]';
      await until(page, svc, (n) => !!document.querySelector(n), 'the refusal explained', note);
      assert.equal(await page.textContent(note + ' .status-note-title'), 'Charger refused the current');
      assert.equal(await page.textContent(note + ' .status-note-detail'),
        'The charger did not take the charging current Corvane set: Easee charges only at its own maximum of 16 A, ' +
        'more than the 10 A in force, since a resume clears its dynamic limit: set the current to 16 A, ' +
        "or lower the charger's maximum in the Easee app. Corvane tries again with every reading.");
      await shotsAtBothSizes(page, shot, 'cloud-words-easee-maximum', ['#status-notes']);
      assertNoDialogs(page, 'an Easee over the current in force');
      await page.context().close();
    });
  } finally {
    easee.stop();
  }
});

test('Change charger away from a Zaptec whose vehicle left after a stop says that the stop stays', { skip }, async () => {
  await withZaptec((zaptec) => withService({ password: PASSWORD, charger: zaptecYaml(ZAPTEC_PASSWORD), config: NO_AUTOSTART },
    async ({ base, svc }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await start(page, svc);
      await until(page, svc, () => document.getElementById('charger-status').textContent === 'Charging', 'charging');
      await startStop(page, 'Stop charging');
      await until(page, svc, () => document.getElementById('startstop').textContent === 'Start charging', 'stopped');
      await until(page, svc, () => document.getElementById('charger-status').textContent !== 'Charging', 'not charging');
      await zaptec.command('vehicle off');
      await until(page, svc, () => document.getElementById('charger-status').textContent === 'Disconnected', 'vehicle gone');

      await chargerStep(page, base);
      await page.selectOption('#w-type', 'dummy');
      await finishWizard(page);
      const stays = `The charger (Zaptec Go/Go 2/Pro cloud, charger ${ZAPTEC_ID}) answered, but is not back under its own ` +
        'control. No vehicle is connected, and the Zaptec cloud lifts a final stop only during a charging session: the ' +
        'stop Corvane set stays until charging is resumed in the Zaptec app.';
      assert.equal(await page.textContent('#w-done-text'), `Settings saved. ${stays} Corvane is restarting.`);
      await page.waitForSelector('#w-done-link');
      assert.equal(await page.textContent('#w-done-text'),
        `Settings saved. ${stays} Corvane has restarted with the new settings: Open the Charging page`);
      assert.doesNotMatch(svc.output, /could not reach/i);
      await shotsAtBothSizes(page, shot, 'cloud-words-change-charger-zaptec-left', ['#w-done']);
      assertNoDialogs(page, 'change charger away from a Zaptec');
      await page.context().close();
    }));
});

// What Test charger says under the charger ID when the cloud account holds
// no charger of it, and that the result box points there.
const NOT_IN_ACCOUNT = 'No such charger in the account. The cloud account Corvane signs in with holds no charger of ' +
  "this ID, so Corvane cannot read or control it. Check the charger ID against the one the charger's own app shows.";
const MARKED = 'The charger test found a problem with the entry marked above.';

// "Test charger" in "Change charger" with the charger ID `id` and the
// account password typed; resolves {box, slot}: the result and the text
// under the charger ID.
async function testChargerId(page, svc, id, password) {
  await page.fill('#w-cloud-password', password);
  await page.fill('#w-charger-id', id);
  await page.click('#w-charger-test');
  await until(page, svc, () => document.querySelector('#w-charger-result[data-ok]')?.dataset.ok !== '', 'a test result');
  return {
    box: (await page.locator('#w-charger-result p').allTextContents()).join(' '),
    slot: await page.textContent('.field-error[data-for="w-charger-id"]'),
  };
}

test('Test charger of a Zaptec charger ID the account does not hold says so under the charger ID', { skip }, async () => {
  await withZaptec(() => withService({ password: PASSWORD, charger: zaptecYaml(ZAPTEC_PASSWORD) }, async ({ base, svc }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
    await chargerStep(page, base);
    assert.equal(await page.inputValue('#w-type'), 'zaptec_cloud');
    const other = await testChargerId(page, svc, 'c0ffee00-0000-4000-8000-00000000000b', ZAPTEC_PASSWORD);
    assert.deepEqual(other, { box: MARKED, slot: NOT_IN_ACCOUNT });
    await shotsAtBothSizes(page, shot, 'cloud-words-test-charger-not-in-account', ['#w-charger-result']);
    // The charger the account holds passes, and the message goes.
    const held = await testChargerId(page, svc, ZAPTEC_ID, ZAPTEC_PASSWORD);
    assert.match(held.box, /^Charger API connected/);
    assert.equal(held.slot, '');

    assertNoDialogs(page, 'a Zaptec charger ID the account does not hold');
    await page.context().close();

    // Settings says it under its Charger ID too.
    const settings = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
    await settings.goto(base + '/#view=config&config-tab=charger');
    await settingField(settings, 'charger_integration.charger_id').waitFor();
    await typeSetting(settings, 'charger_integration.password', ZAPTEC_PASSWORD);
    await typeSetting(settings, 'charger_integration.charger_id', 'c0ffee00-0000-4000-8000-00000000000b');
    await settings.click('#probe-integration');
    const integration = settings.locator('fieldset[data-section="charger_integration"]');
    await until(settings, svc, () => document.querySelector('fieldset[data-section="charger_integration"] .probe-result')
      ?.dataset.ok === 'false', 'the Settings test result');
    assert.equal(await integration.locator('.probe-result').textContent(), MARKED);
    assert.equal(await settingField(settings, 'charger_integration.charger_id').locator('.field-error').textContent(),
      NOT_IN_ACCOUNT);
    await shotsAtBothSizes(settings, shot, 'cloud-words-settings-not-in-account', ['#settings-form']);
    assertNoDialogs(settings, 'Settings with a Zaptec charger ID the account does not hold');
    await settings.context().close();
  }));
});

test('Test charger of an Easee: a serial the account does not hold is said under it, the range is the charger\'s own', { skip }, async () => {
  const [cert, key] = cloudFiles();
  const easee = new Sim([path.join(repoRoot, 'tools/easee_sim/easee_sim.py'), '--cert', cert, '--key', key,
    '--port', '443', '--max-current', '16', '--password', EASEE_PASSWORD, '--mode', '2', '--ping-every', '15']);
  try {
    await easee.listening();
    const charger = 'charger_integration:\n  type: easee_cloud\n  username: owner@example.com\n' +
      `  password: "${EASEE_PASSWORD}"\n  charger_id: EH123456\n  model: home\n`;
    await withService({ password: PASSWORD, charger }, async ({ base, svc }) => {
      const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: DESKTOP });
      await chargerStep(page, base);
      assert.equal(await page.inputValue('#w-type'), 'easee_cloud');
      const other = await testChargerId(page, svc, 'EH999999', EASEE_PASSWORD);
      assert.deepEqual(other, { box: MARKED, slot: NOT_IN_ACCOUNT });
      await shotsAtBothSizes(page, shot, 'cloud-words-easee-not-in-account', ['#w-charger-result']);
      const held = await testChargerId(page, svc, 'EH123456', EASEE_PASSWORD);
      assert.equal(held.slot, '');
      assert.match(held.box, /Current range 6\u201316 A\./);
      await shotsAtBothSizes(page, shot, 'cloud-words-easee-range', ['#w-charger-result']);
      assertNoDialogs(page, 'an Easee serial the account does not hold');
      await page.context().close();
    });
  } finally {
    easee.stop();
  }
});
