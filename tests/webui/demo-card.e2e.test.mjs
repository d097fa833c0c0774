// The demo charger's card on the Charging view follows the charger in force
// in every open tab, without a reload: the owner changes the charger in a
// Settings tab (each change restarts the service), and a Charging tab drops
// the card when the demo charger goes and shows it when it comes back, its
// buttons working at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, get, shot, skipReason, waitFor } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, settingInput as input, typeSetting as typeInto, watchDialogs } from './pages.mjs';

const PASSWORD = 'demo-card-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });

const card = '#demo-card';

// In the Settings tab: the charger becomes `type` (with a KEBA's address);
// the service restarts and the tab comes back. Leaving the KEBA, the
// restart wait says that it was handed back to its own control (a KEBA
// falls back by itself once nothing renews its current), and stays until
// the owner goes on.
async function changeCharger(settings, type) {
  const boot = (await get(ui.port, '/api/health')).headers['x-corvane-boot-id'];
  await settings.goto(ui.base + '/#view=config&config-tab=charger');
  await settings.waitForSelector('#settings-form fieldset.settings-section');
  await input(settings, 'charger_integration.type').selectOption(type);
  if (type === 'keba_modbus') await typeInto(settings, 'charger_integration.host', '127.0.0.1');
  await settings.click('#settings-save');
  await settings.waitForSelector('#restart-overlay:not([hidden])');
  if (type === 'dummy') {
    assert.match(await settings.textContent('#restart-message'),
      /^Settings saved\. The charger \(KEBA P30\/P40 at 127\.0\.0\.1:502\) was handed back to its own control\. Corvane/);
    const back = settings.locator('#restart-message a:text-is("Open the Charging page")');
    await back.waitFor();
    for (const [size, suffix] of [[{ width: 1280, height: 900 }, ''], [PHONE, '-phone']]) {
      await settings.setViewportSize(size);
      for (const theme of ['light', 'dark']) {
        await setTheme(settings, theme);
        await shot(settings, 'demo-card-restart-released' + suffix + '-' + theme);
      }
      await assertFitsWidth(settings, 'the restart wait', ['#restart-message']);
    }
    await settings.setViewportSize({ width: 1280, height: 900 });
    await setTheme(settings, 'light');
    await back.click();
  }
  await settings.waitForURL((u) => u.hash === '');
  await waitFor(async () => {
    const id = (await get(ui.port, '/api/health'))?.headers['x-corvane-boot-id'];
    return id && id !== boot;
  }, 'the restarted service');
}

test('the demo card comes and goes with the demo charger in every tab', { skip }, async () => {
  const charging = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  await charging.waitForSelector(`${card}:not([hidden]) button[data-state="ready"]`);
  const settings = await charging.context().newPage();
  watchDialogs(settings);

  // Another charger: the card goes from the Charging tab, never reloaded.
  await changeCharger(settings, 'keba_modbus');
  await charging.bringToFront();
  await charging.waitForSelector(card, { state: 'hidden' });
  assert.equal(await charging.getAttribute(card, 'data-enabled'), 'false');

  // A tab opened now has no card; back to the demo charger, it shows in
  // both tabs, and its buttons set the simulated vehicle.
  const later = await charging.context().newPage();
  watchDialogs(later);
  await later.setViewportSize({ width: 1280, height: 900 });
  await later.goto(ui.base + '/');
  await later.waitForSelector(`${card}[data-enabled="false"]`, { state: 'attached' });
  await changeCharger(settings, 'dummy');
  for (const tab of [later, charging]) {
    await tab.bringToFront();
    await tab.waitForSelector(`${card}:not([hidden]) button[data-state="ready"]`);
  }
  await later.click(`${card} button[data-state="ready"]`);
  await later.waitForSelector(`${card} button[data-state="ready"][aria-pressed="true"]`);
  assert.equal(await later.textContent(`${card} .demo-state`), 'Simulated vehicle: Ready to charge');
  await later.locator(card).scrollIntoViewIfNeeded();
  await shot(later, 'demo-card-back');
  await later.setViewportSize(PHONE);
  for (const theme of ['light', 'dark']) {
    await setTheme(later, theme);
    await assertFitsWidth(later, 'demo card ' + theme, [card]);
    await later.locator(card).scrollIntoViewIfNeeded();
    await shot(later, 'demo-card-back-phone-' + theme);
  }
  for (const tab of [charging, settings, later]) assertNoDialogs(tab, 'demo card');
  await charging.context().close();
});
