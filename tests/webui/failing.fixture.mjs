// A browser test file that fails on purpose, for support.test.mjs: its wait
// for a page state that never comes must leave a screenshot of the page and
// the service's output behind.
import { test } from 'node:test';
import { browserSuite } from './support.mjs';

const ui = browserSuite({ password: 'failing-fixture-pw' });

test('a wait that is never met', async () => {
  const page = await ui.newPage();
  await page.goto(ui.base + '/login.html');
  await page.waitForSelector('#never-there', { timeout: 1000 });
});
