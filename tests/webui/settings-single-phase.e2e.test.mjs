// "Single-phase only" turned on in Settings for a WARP (tools/warp_sim), in
// chromium: the save says that charging stops until the charger has
// confirmed single-phase charging, the Charging view shows that check, and
// a later save that leaves the setting as it is says nothing of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repoRoot } from './load.mjs';
import { Sim, browserSuite, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, assertNoDialogs, setTheme, settingField, settingInput, typeSetting } from './pages.mjs';
import { save, savedConfig, settingsPage } from './settings.mjs';

const PASSWORD = 'single-phase-pw';
const skip = skipReason() || false;
const ui = browserSuite({
  skip,
  password: PASSWORD,
  setUp: async (u) => {
    u.warp = new Sim([path.join(repoRoot, 'tools/warp_sim/warp_sim.py')]);
    return { charger: `charger_integration:\n  type: warp_http\n  url: http://127.0.0.1:${await u.warp.listening()}\n` };
  },
  tearDown: (u) => u.warp?.stop(),
});

test('turning Single-phase only on for a WARP says that charging stops until one phase is confirmed', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'corvane');
  const single = settingInput(page, 'controls.single_phase_only');
  assert.equal(await single.isChecked(), false);
  await single.check();
  const said = 'Settings saved. Single-phase only is on: charging stops until the charger has confirmed single-phase ' +
    'charging. The Charging view shows the check.';
  assert.equal(await save(page), said);
  assert.equal((await savedConfig(ui)).controls.single_phase_only, true);
  for (const [size, width] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) {
    await page.setViewportSize(size);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await page.locator('#settings-message').scrollIntoViewIfNeeded();
      await shotView(page, `settings-single-phase-saved-${width}-${theme}`);
    }
    await assertFitsWidth(page, 'the save message', ['#settings-message']);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // Saved again with it on: nothing more to say about it.
  await typeSetting(page, 'poll_interval_ms', '1700');
  assert.equal(await save(page), 'Settings saved.');
  assert.equal(await settingField(page, 'controls.single_phase_only').isVisible(), true);

  // The Charging view shows the check the message names.
  await page.goto(ui.base + '/');
  const note = page.locator('#status-notes .status-note[data-code="single_phase_verification_required"]');
  await note.waitFor();
  assert.equal(await note.locator('.status-note-title').textContent(), 'Waiting for verified single-phase charging');
  assertNoDialogs(page, 'single phase');
  await page.context().close();
});
