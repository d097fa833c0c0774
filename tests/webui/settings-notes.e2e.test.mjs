// What the settings view tells the owner around a save, in chromium against
// the running service: settings that wait for the next start keep a notice
// on every view and across reloads until the service has restarted (here by
// a later save that restarts it); the usage report in words, with the
// build's own note on sending; a settings file refused for one of its
// values; the save bar after the next edit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, freePort, get, shotView, skipReason } from './support.mjs';
import { save, savedConfig, settingsPage as settingsPageOf } from './settings.mjs';
import { assertNoDialogs, settingField as field, settingInput as input, typeSetting as typeInto } from './pages.mjs';

const PASSWORD = 'settings-notes-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD });
const settingsPage = () => settingsPageOf(ui);

// The shots of a state in both widths and themes, `selector` in view:
// <name>-<width>-<theme>.png.
async function shotsOf(page, name, selector) {
  const vp = page.viewportSize();
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const t of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), t);
    await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'start' }), selector);
    await shotView(page, `${name}-${w}-${t}`);
  }
  await page.setViewportSize(vp);
}

test('the save bar: what the last save said goes with the next edit, also after Discard', { skip }, async () => {
  const page = await settingsPage();
  const message = () => page.textContent('#settings-message');
  await typeInto(page, 'poll_interval_ms', '1700');
  assert.equal(await save(page), 'Settings saved.');
  await typeInto(page, 'poll_interval_ms', '1800');
  await page.locator('#settings-dirty').waitFor();
  assert.equal(await message(), '', 'the next edit is unsaved, not saved');
  await page.click('#settings-discard');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.querySelector('#settings-dirty').hidden);
  assert.equal(await input(page, 'poll_interval_ms').inputValue(), '1700');
  await typeInto(page, 'poll_interval_ms', '1900');
  await page.locator('#settings-dirty').waitFor();
  assert.equal(await message(), '');
  await shotsOf(page, 'settings-savebar-next-edit', '#section-poll_interval_ms');
  await page.context().close();
});

test('a settings file refused for one of its values names the value in the file, not the form', { skip }, async () => {
  const page = await settingsPage();
  const before = fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8');
  const saved = String((await savedConfig(ui)).poll_interval_ms);
  const file = path.join(ui.svc.dataDir, '..', path.basename(ui.svc.dataDir) + '-upload.yaml');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#settings-download')]);
  fs.writeFileSync(file, fs.readFileSync(await download.path(), 'utf8').replace(/poll_interval_ms: \d+/, 'poll_interval_ms: 50'));
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#settings-upload')]);
  // The file is checked before anything is asked.
  await chooser.setFiles(file);
  await page.waitForFunction(() => document.getElementById('settings-message').dataset.tone === 'error');
  assert.equal(await page.locator('dialog.confirm-dialog[open]').count(), 0);
  assert.equal(await page.textContent('#settings-message'),
    `Not saved: the value of \u201cPoll interval (ms)\u201d (poll_interval_ms) in ${path.basename(file)} is refused: ` +
    'must be between 100 and 60000. The settings stay as they were; correct the file and upload it again.');
  // The form keeps the saved value, without a message that would seem to be about it.
  assert.equal(await input(page, 'poll_interval_ms').inputValue(), saved);
  assert.equal(await field(page, 'poll_interval_ms').locator('.field-error:not([hidden])').count(), 0);
  assert.equal(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'), before, 'nothing saved');
  await shotsOf(page, 'settings-upload-refused', '.settings-file');
  fs.rmSync(file);
  await page.context().close();
});

test('the usage report in words, with the note that this build sends none', { skip }, async () => {
  const page = await settingsPage();
  const share = input(page, 'product_metrics_enabled');
  if (!(await share.isChecked())) {
    await share.click();
    assert.equal(await save(page), 'Settings saved.');
  }
  const answer = JSON.parse((await get(ui.port, '/api/product-metrics', await cookie())).body);
  assert.equal(answer.upload_address_configured, false);
  const state = page.locator('#product-metrics > p').first();
  await state.waitFor();
  assert.equal(await state.textContent(), answer.upload_note + ' This is what a report would hold.');
  const box = page.locator('#product-metrics');
  assert.doesNotMatch(await box.textContent(), /Sharing is on/);
  const rows = await box.locator('dl').first().evaluate((dl) =>
    Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal(rows['Charger'], 'Demo charger');
  assert.equal(rows['Platform'], 'Linux');
  assert.equal(rows['Corvane version'], answer.report.dimensions.version);
  assert.match(rows['Time observed'], /^\d+ min$/);
  // No key of the report shows as it is sent.
  assert.doesNotMatch(await box.textContent(), /\b[a-z0-9]+_[a-z0-9_]+\b|undefined|null/);
  await shotsOf(page, 'settings-usage-report', '#product-metrics');
  await page.context().close();
});

// The session cookie of a signed-in page, for the test's own reads.
async function cookie() {
  const page = await ui.signedInPage();
  const c = (await page.context().cookies()).find((x) => x.name === 'corvane_session');
  await page.context().close();
  return { cookie: c.name + '=' + c.value };
}

test('settings that apply at the next start: a notice on every view, after reloads and in another browser, gone once restarted', { skip }, async () => {
  const page = await settingsPage();
  const notice = page.locator('#restart-pending');
  assert.equal(await notice.isVisible(), false);

  // The state file moves only with a restart.
  await page.check('#settings-advanced');
  await typeInto(page, 'persistence_path', path.join(ui.svc.dataDir, 'state-moved.json'));
  const how = 'To restart Corvane, restart its service or the device it runs on.';
  assert.equal(await save(page), 'Settings saved. Restart Corvane to apply: State file path. ' + how);
  await notice.waitFor();
  const lines = () => notice.locator('h2, p').allTextContents();
  const when = 'They take effect when Corvane next starts. ' + how;
  assert.deepEqual(await lines(), ['Restart pending', 'Saved, not yet in effect: State file path.', when,
    'This note goes once Corvane has restarted.']);

  // Another browser (its own storage) shows what the service waits for, and
  // follows the saves made elsewhere without a reload.
  const other = await ui.signedInPage({ viewport: { width: 1280, height: 900 } });
  const otherNotice = other.locator('#restart-pending');
  await otherNotice.waitFor();
  assert.deepEqual(await otherNotice.locator('h2, p').allTextContents(), await lines());

  // Then the port: the address after the restart is named.
  const next = await freePort();
  await typeInto(page, 'web.port', String(next));
  const said = await save(page);
  assert.equal(said, 'Settings saved. Restart Corvane to apply: Port. ' + how);
  assert.equal((await savedConfig(ui)).web.port, next);
  await page.waitForFunction(() => document.getElementById('restart-pending').textContent.includes('Port'));
  assert.deepEqual(await lines(), ['Restart pending', 'Saved, not yet in effect: State file path, Port.', when,
    `After the restart Corvane answers at https://127.0.0.1:${next}/.`, 'This note goes once Corvane has restarted.']);
  assert.equal(await notice.locator('a').getAttribute('href'), `https://127.0.0.1:${next}/`);
  await shotsOf(page, 'settings-restart-pending', '#view-title');
  await other.waitForFunction(() => document.getElementById('restart-pending').textContent.includes('Port'));
  assert.deepEqual(await otherNotice.locator('h2, p').allTextContents(), await lines());
  await shotsOf(other, 'dashboard-restart-pending-other-browser', '#view-title');

  // The service still answers where it did; the notice stays on the other
  // views and after a reload.
  assert.equal((await get(ui.port, '/api/health'))?.status, 200);
  await page.click('a[data-nav="dashboard"]');
  await page.waitForSelector('#view-dashboard:not([hidden])');
  assert.equal(await notice.isVisible(), true);
  await page.reload();
  await page.waitForSelector('#view-dashboard:not([hidden])');
  await notice.waitFor();
  assert.match(await notice.textContent(), /State file path, Port\./);
  await shotsOf(page, 'dashboard-restart-pending', '#view-title');

  // Saving the port back takes it off the list; the state file stays on it.
  await page.click('a[data-nav="config"]');
  await page.waitForSelector('#settings-form fieldset.settings-section');
  await typeInto(page, 'web.port', String(ui.port));
  await save(page);
  await page.waitForFunction(() => !document.getElementById('restart-pending').textContent.includes('Port'));
  assert.deepEqual((await lines()).slice(0, 2), ['Restart pending', 'Saved, not yet in effect: State file path.']);

  // A later change that restarts Corvane by itself (another charger)
  // applies them too: back from the restart wait, the notice is gone.
  const bootBefore = (await get(ui.port, '/api/health')).headers['x-corvane-boot-id'];
  await page.click('#settings-tab-charger');
  await input(page, 'charger_integration.type').selectOption('keba_modbus');
  await typeInto(page, 'charger_integration.host', '127.0.0.1');
  await page.click('#settings-save');
  await page.waitForSelector('#restart-overlay:not([hidden])');
  await page.waitForURL(ui.base + '/');
  await page.waitForSelector('#view-dashboard:not([hidden])');
  assert.notEqual((await get(ui.port, '/api/health')).headers['x-corvane-boot-id'], bootBefore);
  await notice.waitFor({ state: 'hidden' });
  // The other browser, never reloaded, lets it go with the restart too.
  await otherNotice.waitFor({ state: 'hidden' });
  assertNoDialogs(page, 'restart pending');
  assertNoDialogs(other, 'restart pending elsewhere');
  await other.context().close();
  await page.context().close();
});
