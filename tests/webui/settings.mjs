// The Settings view for the browser tests of its journeys, one file each:
// the page on a tab, moving between tabs, saving, and "config.yaml" as the
// service wrote it.
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './load.mjs';

let yaml;

// A settings file's YAML text, parsed.
export async function parseYaml(text) {
  yaml = yaml || (await import(path.join(repoRoot, 'node_modules/js-yaml/index.js'))).default;
  return yaml.load(text);
}

// "config.yaml" of the suite's service (`ui` of browserSuite), parsed.
export const savedConfig = (ui) => parseYaml(fs.readFileSync(path.join(ui.svc.dataDir, 'config.yaml'), 'utf8'));

// A signed-in page on the Settings view, on its `tab`.
export async function settingsPage(ui, viewport = { width: 1280, height: 900 }, tab = 'corvane') {
  const page = await ui.signedInPage({ viewport }, '/#view=config&config-tab=' + tab);
  await page.waitForSelector('#settings-form fieldset.settings-section');
  return page;
}

export async function openTab(page, tab) {
  await page.click(`#settings-tab-${tab}`);
  await page.waitForSelector(`#settings-tab-${tab}[aria-selected="true"]`);
}

// Saves with the button; gives the message the page answers with.
export async function save(page) {
  await page.click('#settings-save');
  await page.waitForFunction(() => {
    const m = document.getElementById('settings-message');
    return m && m.dataset.tone && m.dataset.tone !== '';
  });
  return page.textContent('#settings-message');
}
