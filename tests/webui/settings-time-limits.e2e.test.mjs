// The request timeout and the maximum reading age of a go-e in Settings, in
// chromium with real clicks and keys: the range shown under each field is
// the range the service checks (a local charger's, not the widest of any
// integration), a value beyond it is refused under its field in words, and
// the service's own refusal names the field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, shotView, skipReason } from './support.mjs';
import { PHONE, assertFitsWidth, setTheme, settingField, typeSetting } from './pages.mjs';
import { save, savedConfig, settingsPage } from './settings.mjs';

const PASSWORD = 'time-limits-pw';
const skip = skipReason() || false;
const ui = browserSuite({ skip, password: PASSWORD,
  charger: 'charger_integration:\n  type: goe_http\n  url: http://127.0.0.1:9\n  timeout_ms: 3000\n  stale_after_ms: 15000\n' });

const note = (page, p) => settingField(page, p).locator('.field-note').textContent();
const error = (page, p) => settingField(page, p).locator('.field-error').textContent();

test('a go-e\'s time limits: the range shown is the range checked, refused under the field', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'charger');
  assert.equal(await note(page, 'charger_integration.timeout_ms'), 'Allowed range: min 100, max 10000');
  assert.equal(await note(page, 'charger_integration.stale_after_ms'), 'Allowed range: min 3000 (the request timeout), max 60000');

  // The reading age follows the request timeout as it is typed, also one
  // that the timeout's own check refuses; an empty one sets no start.
  await typeSetting(page, 'charger_integration.timeout_ms', '3000.5');
  assert.equal(await note(page, 'charger_integration.stale_after_ms'), 'Allowed range: min 3000.5 (the request timeout), max 60000');
  await typeSetting(page, 'charger_integration.timeout_ms', '');
  assert.equal(await note(page, 'charger_integration.stale_after_ms'), 'Allowed range: min 100, max 60000');
  await typeSetting(page, 'charger_integration.timeout_ms', '3000');

  // Beyond the range: said under the field, and nothing is sent.
  await typeSetting(page, 'charger_integration.timeout_ms', '20000');
  await page.keyboard.press('Tab');
  assert.equal(await error(page, 'charger_integration.timeout_ms'), 'Must be \u2264 10000');
  await typeSetting(page, 'charger_integration.stale_after_ms', '90000');
  await page.keyboard.press('Tab');
  assert.equal(await error(page, 'charger_integration.stale_after_ms'), 'Must be \u2264 60000');
  assert.match(await save(page), /Not saved|fix|field/i);
  assert.equal((await savedConfig(ui)).charger_integration.timeout_ms, 3000);
  for (const [vp, name] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize(vp);
    await setTheme(page, theme);
    await settingField(page, 'charger_integration.timeout_ms').scrollIntoViewIfNeeded();
    await shotView(page, `settings-time-limits-${name}-${theme}`);
  }
  await assertFitsWidth(page, 'the time limits on a phone');
  await page.setViewportSize({ width: 1280, height: 900 });

  // The reading age follows the request timeout.
  await typeSetting(page, 'charger_integration.timeout_ms', '8000');
  await typeSetting(page, 'charger_integration.stale_after_ms', '5000');
  await page.keyboard.press('Tab');
  assert.equal(await note(page, 'charger_integration.stale_after_ms'), 'Allowed range: min 8000 (the request timeout), max 60000');
  assert.equal(await error(page, 'charger_integration.stale_after_ms'), 'Must be \u2265 8000 (the request timeout)');

  // The bounds themselves are saved.
  await typeSetting(page, 'charger_integration.timeout_ms', '10000');
  await typeSetting(page, 'charger_integration.stale_after_ms', '60000');
  await page.keyboard.press('Tab');
  assert.match(await save(page), /Settings saved\./);
  const saved = await savedConfig(ui);
  assert.deepEqual([saved.charger_integration.timeout_ms, saved.charger_integration.stale_after_ms], [10000, 60000]);

  // The service refuses a value beyond the range on its field, in words.
  const answer = await page.evaluate(async () => {
    const r = await fetch('/api/config', { cache: 'no-store' });
    const body = await r.json();
    body.charger_integration.timeout_ms = 20000;
    const put = await fetch('/api/config', { method: 'PUT', headers: { 'content-type': 'application/json',
      'x-corvane-expected-config-revision': r.headers.get('x-corvane-config-revision') }, body: JSON.stringify(body) });
    return { status: put.status, body: await put.json() };
  });
  assert.ok([400, 422].includes(answer.status), JSON.stringify(answer));
  const place = await page.evaluate((p) => window.Corvane.configActions.placeOf(p), answer.body);
  assert.equal(place.field, 'charger_integration.timeout_ms');
  assert.equal(place.text, 'Must be between 100 and 10000');
  await page.context().close();
});

test('the charging limits: the range shown is the range checked, and a refusal in words', { skip }, async () => {
  const page = await settingsPage(ui, { width: 1280, height: 900 }, 'corvane');
  // The go-e takes up to 32 A; the station maximum (16 A) is the bound any
  // value typed here is checked against.
  const range = 'Allowed range: min 0.01, max 16';
  assert.equal(await note(page, 'controls.max_set_current'), range);
  await typeSetting(page, 'controls.max_set_current', '40');
  await page.keyboard.press('Tab');
  assert.equal(await error(page, 'controls.max_set_current'), 'Must be \u2264 16');
  assert.equal(await note(page, 'controls.max_set_current'), range);
  await typeSetting(page, 'controls.max_set_current', '10');
  await page.keyboard.press('Tab');
  assert.equal(await error(page, 'controls.max_set_current'), '');
  assert.equal(await note(page, 'controls.max_set_current'), range);

  // A minimum above the maximum: the service refuses it under its field,
  // in words that name the maximum.
  await typeSetting(page, 'controls.min_set_current', '12');
  await page.keyboard.press('Tab');
  await save(page);
  await page.waitForFunction(() => document.querySelector('#settings-form [data-path="controls.min_set_current"] .field-error').textContent !== '');
  assert.equal(await error(page, 'controls.min_set_current'), 'Must be between 0 and the max set current (10 A)');
  assert.notEqual((await savedConfig(ui)).controls.min_set_current, 12);
  for (const [vp, name] of [[{ width: 1280, height: 900 }, 1280], [PHONE, 390]]) for (const theme of ['light', 'dark']) {
    await page.setViewportSize(vp);
    await setTheme(page, theme);
    await settingField(page, 'controls.max_set_current').scrollIntoViewIfNeeded();
    await shotView(page, `settings-charging-limits-${name}-${theme}`);
  }
  await assertFitsWidth(page, 'the charging limits on a phone');
  await page.context().close();
});
