// Two Settings tabs in chromium: tab X reads the settings with the demo
// charger in force, tab Y (another browser, here the API) changes the
// charger to a go-e, then tab X changes the poll interval and saves. The save
// is refused instead of putting the demo charger back; the draft stays, the
// page names what changed elsewhere, and the owner's road from there (take
// the new settings under the change, save) saves the poll interval over the
// go-e.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, get, put, shotView, skipReason, waitFor } from './support.mjs';
import { assertNoDialogs, settingInput, typeSetting } from './pages.mjs';

const PASSWORD = 'elsewhere-test-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });
const auth = () => ({ authorization: 'Basic ' + Buffer.from('admin:' + PASSWORD).toString('base64') });

async function readConfig() {
  const r = await get(ui.port, '/api/config', auth());
  return r && r.status === 200 ? JSON.parse(r.body) : null;
}

async function putConfig(body) {
  const r = await put(ui.port, '/api/config', body, auth());
  return { status: r.status, body: JSON.parse(r.body) };
}

const configText = () => fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');

async function messageOf(page, tone) {
  await page.waitForFunction((t) => document.getElementById('settings-message').dataset.tone === t, tone);
  return page.textContent('#settings-message span');
}

test('a tab that read the demo charger cannot put it back over a go-e', { skip }, async () => {
  const tabX = await ui.signedInPage({ viewport: { width: 1280, height: 900 } }, '/#view=config&config-tab=corvane');
  await tabX.waitForSelector('#settings-form fieldset.settings-section');

  // Tab Y: the charger becomes a go-e; the service restarts for it.
  const before = await readConfig();
  assert.equal(before.charger_integration.type, 'dummy');
  const goe = { ...before, charger_integration: { type: 'goe_http', url: 'http://127.0.0.1:9' } };
  const changed = await putConfig(goe);
  assert.equal(changed.status, 200, JSON.stringify(changed.body));
  assert.equal(changed.body.restart_pending, true);
  await waitFor(async () => (await readConfig())?.charger_integration.type === 'goe_http', 'the go-e in force');

  // Tab X: the poll interval, saved over settings it did not read.
  await typeSetting(tabX, 'poll_interval_ms', '2500');
  await tabX.click('#settings-save');
  const refused = await messageOf(tabX, 'error');
  assert.match(refused, /^The settings were changed elsewhere since this page loaded them: (.+)\. Your changes are kept: check them and save again\.$/);
  assert.match(refused, /Charger integration/);
  assert.doesNotMatch(refused, /Poll interval/, 'the tab\'s own change is not a change elsewhere');
  assert.equal(await tabX.isVisible('#settings-dirty'), true, 'the unsaved changes stay');
  assert.equal(await settingInput(tabX, 'poll_interval_ms').inputValue(), '2500');
  assert.equal((await readConfig()).charger_integration.type, 'goe_http', 'the go-e stays in force');
  assert.match(configText(), /^ {2}type: goe_http$/m);
  assert.doesNotMatch(configText(), /^poll_interval_ms: 2500$/m);
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const theme of ['light', 'dark']) {
    await tabX.setViewportSize({ width: w, height: h });
    await tabX.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await shotView(tabX, `settings-changed-elsewhere-${w}-${theme}`);
  }
  await tabX.setViewportSize({ width: 1280, height: 900 });

  // Saving again without looking is refused the same way.
  await tabX.click('#settings-save');
  await tabX.waitForFunction(() => document.getElementById('settings-save').disabled === false);
  assert.match(await messageOf(tabX, 'error'), /^The settings were changed elsewhere/);

  // The owner takes the new settings under the change and saves.
  await tabX.click('#settings-message button:text-is("Use the new settings with my changes")');
  assert.match(await messageOf(tabX, 'info'), /^The form now holds the settings as they are, with your changes on top/);
  assert.equal(await settingInput(tabX, 'poll_interval_ms').inputValue(), '2500');
  assert.equal(await tabX.isVisible('#settings-dirty'), true);
  await tabX.click('#settings-save');
  assert.match(await messageOf(tabX, 'ok'), /^Settings saved\./);
  const after = await readConfig();
  assert.equal(after.charger_integration.type, 'goe_http');
  assert.equal(after.charger_integration.url, 'http://127.0.0.1:9');
  assert.equal(after.poll_interval_ms, 2500);
  assert.match(configText(), /^poll_interval_ms: 2500$/m);
  assertNoDialogs(tabX, 'save over a change elsewhere');
  await tabX.context().close();
});
