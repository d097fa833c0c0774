// The Updates view in headless chromium against the service harness (the
// service with its release addresses on tools/release_sim and a test
// release-signing key), installed in a root of its own as the updater
// expects: check and list, install a chosen release through the page and come
// back on the new version after the restart wait; a bundle upload with its
// progress, the downgrade refusal first; and the update settings of a build
// with a release feed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { repoRoot } from './load.mjs';
import { signedInPage } from './pages.mjs';
import { Service, BIN, browserSuite, cannotRunHere, freePort, programFrom, scratchDir, shot, skipReason, withService } from './support.mjs';

const PASSWORD = 'updates-test-pw';
const TARGET = 'x86_64-unknown-linux-gnu';
const SIM_DIR = path.join(repoRoot, 'tools/release_sim');
const tools = path.join(path.dirname(path.dirname(BIN)), 'tools');
const HARNESS = programFrom('CORVANE_SERVICE_HARNESS', path.join(tools, 'corvane_service_harness'));
const NEXT = programFrom('CORVANE_SERVICE_HARNESS_NEXT', path.join(tools, 'corvane_service_harness_next'));
const NEXT_VERSION = '0.67.0';

const skip =
  skipReason() || cannotRunHere(!fs.existsSync(HARNESS) || !fs.existsSync(NEXT) ? 'the service harnesses are not built' : null) || false;
let work;
let sim;
let origin;
let publicKey;
const services = [];

// The release simulator, driven through its standard input like the
// black-box tests do.
async function startSim(dir) {
  const proc = spawn('python3', [path.join(SIM_DIR, 'release_sim.py'), '--fixture', path.join(dir, 'fixture'),
    '--cert-dir', path.join(dir, 'certs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const first = await new Promise((resolve) => lines.once('line', resolve));
  assert.match(first, /^listening \d+$/);
  // One command a line, answered by its lines and "ok".
  const command = (text) => new Promise((resolve, reject) => {
    const out = [];
    const onLine = (line) => {
      if (line === 'ok') {
        lines.off('line', onLine);
        resolve(out);
      } else if (line.startsWith('error')) {
        lines.off('line', onLine);
        reject(new Error(line));
      } else {
        out.push(line);
      }
    };
    lines.on('line', onLine);
    proc.stdin.write(text + '\n');
  });
  return { proc, port: Number(first.split(' ')[1]), command };
}

// Two signed releases in the public feed, 0.67.0 (notes with a table) and
// 0.60.0, each package's program starting the harness that reports 0.67.0;
// and a GitHub repository listing a prerelease beside a release.
const FIXTURE = `
import json, os, sys
sys.path.insert(0, sys.argv[1])
import make_release as m
fixture, origin, nxt = sys.argv[2:5]
def files(version, target):
    f = m.default_package_files(version, target)
    f["corvane"] = ("#!/bin/sh\\nexec '%s' \\"$@\\"\\n" % nxt).encode()
    # Some 300 kB that do not compress: a download that takes seconds at 50 kB/s.
    f["webui/padding.bin"] = os.urandom(300000)
    return f
key, pub = m.make_signing_key(os.path.join(fixture, "keys"))
notes = "## Corvane 0.67.0\\n\\n| Area | Change |\\n|---|---|\\n| Logs | live view |\\n\\n- [x] Tested on a GX\\n"
m.make_release(fixture, "0.67.0", key, pub, body=notes, package_files=files)
m.make_release(fixture, "0.60.0", key, pub, package_files=files, published_at="2025-06-01T10:00:00Z")
m.write_feed(fixture, origin)
os.makedirs(os.path.join(fixture, "github", "owner", "repo"))
with open(os.path.join(fixture, "github", "owner", "repo", "releases.json"), "w") as f:
    json.dump([
        {"tag_name": "v0.68.0", "name": "Preview", "body": "A *preview* of the next version.", "draft": False,
         "prerelease": True, "published_at": "2026-02-01T10:00:00Z", "assets": []},
        {"tag_name": "v0.67.0", "name": "corvane 0.67.0", "body": None, "draft": False,
         "prerelease": False, "published_at": "2026-01-15T10:00:00Z", "assets": []},
    ], f)
print(pub)
`;

// Each test starts the services it needs, on the release simulator.
const ui = browserSuite({
  skip,
  service: false,
  setUp: async () => {
    work = scratchDir('corvane-webui-updates-');
    sim = await startSim(work);
    origin = `https://127.0.0.1:${sim.port}`;
    const made = spawnSync('python3', ['-c', FIXTURE, SIM_DIR, path.join(work, 'fixture'), origin, NEXT],
      { encoding: 'utf8', timeout: 120000 });
    assert.equal(made.status, 0, made.stderr);
    publicKey = made.stdout.trim();
  },
  tearDown: async () => {
    const failed = [];
    for (const s of services) await s.stop().catch((e) => failed.push(e));
    if (sim) {
      const p = sim.proc;
      if (p.exitCode !== null || p.signalCode !== null) {
        failed.push(new Error(`the release simulator ended by itself (${p.signalCode || p.exitCode}) before the ` +
          'test stopped it'));
      } else {
        p.stdin.end('quit\n');
        await new Promise((r) => p.once('exit', r));
      }
    }
    if (work) fs.rmSync(work, { recursive: true, force: true });
    if (failed.length) throw failed[0];
  },
});

// The harness installed as "corvane" in a root that is also its data
// directory, with "run.sh" and an update watchdog beside it.
async function installedService(name, repository = '', { harness = [], before = () => {} } = {}) {
  const root = path.join(work, name);
  fs.mkdirSync(root);
  fs.copyFileSync(HARNESS, path.join(root, 'corvane'));
  fs.chmodSync(path.join(root, 'corvane'), 0o755);
  fs.writeFileSync(path.join(root, 'run.sh'), '#!/bin/sh\nexec "$(dirname "$0")/corvane" "$@"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(root, 'update-watchdog.sh'), '#!/bin/sh\nexit 0\n', { mode: 0o644 });
  const port = await freePort();
  const svc = new Service(root);
  svc.bin = path.join(root, 'corvane');
  svc.args = ['--release-feed-base', origin, '--github-web-host', 'github.example', '--github-api-base', origin,
    '--extra-ca-file', path.join(work, 'certs', 'ca.pem'), '--release-signing-key', publicKey, ...harness, '--'];
  before(root);
  svc.configure(port, PASSWORD,
    'updates:\n  enabled: true\n  auto_check: false\n  auto_update: false\n  include_prereleases: true\n' +
    `  check_interval_hours: 24\n  repository: "${repository}"\n  access_token: ""\n`);
  services.push(svc);
  await svc.start(port);
  return { svc, base: `https://127.0.0.1:${port}` };
}

async function updatesPage(base) {
  const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: { width: 1280, height: 900 } }, '/#view=updates');
  await page.locator('#update-facts dd').first().waitFor();
  return page;
}

// The service gives a connection (TCP and TLS) to the release server 10 s. On
// a machine loaded far beyond its cores that has run out on loopback: an
// answer that ran out so is asked for again, at most twice.
const RAN_OUT = /^Network error: .*: connection not established: connect timed out after \d+ ms$/;

// The release list the view loads when it opens, once the service answered.
async function releasesListed(page) {
  const settled = () => page.waitForFunction(() => {
    const msg = document.getElementById('update-releases-message').textContent;
    return msg !== 'Loading releases\u2026' && (msg !== '' || document.querySelector('#update-releases > li') !== null);
  });
  for (let attempt = 0; ; attempt++) {
    await settled();
    const msg = await page.textContent('#update-releases-message');
    if (attempt === 2 || !RAN_OUT.test(msg)) return;
    console.log('# releases again after: ' + msg);
    await page.reload();
  }
}

const fact = (page, label) => page.locator(`#update-facts dt:text-is("${label}") + dd`);

// Accepts the next confirmation and gives its question.
// Answers the next question of the page's confirm dialog with its confirm
// button; gives the question's text.
async function acceptNextConfirmation(page) {
  const question = page.locator('dialog.confirm-dialog #confirm-question');
  await question.waitFor();
  const text = await question.textContent();
  await page.click('dialog.confirm-dialog #confirm-ok');
  return text;
}

test('check, list and install a chosen release, then back on the new version', { skip }, async () => {
  const { base } = await installedService('apply');
  const page = await updatesPage(base);
  assert.equal(await fact(page, 'Running version').textContent(), '0.66.107');
  assert.equal(await fact(page, 'Newest release').textContent(), 'Not checked yet');

  for (let attempt = 0; ; attempt++) {
    await page.click('#update-check');
    // The check and the list after it, each a request of the service to the
    // release server: long on a loaded machine.
    await page.waitForFunction(() => !document.getElementById('update-check').disabled);
    const summary = await page.locator('#update-summary').textContent();
    if (attempt === 2 || !RAN_OUT.test(summary)) break;
    console.log('# check again after: ' + summary);
  }
  assert.equal(await page.locator('#update-summary').textContent(), 'Corvane 0.67.0 is available.');
  assert.equal(await fact(page, 'Newest release').textContent(), '0.67.0');
  const releases = page.locator('#update-releases > li');
  await releases.nth(1).waitFor();
  assert.deepEqual(await page.locator('#update-releases h3').allTextContents(), ['0.67.0', '0.60.0']);
  // The notes as rendered HTML, not as text.
  assert.equal(await releases.nth(0).locator('.release-notes table td', { hasText: 'live view' }).count(), 1);
  await shot(page, 'updates-releases');

  await page.setViewportSize({ width: 390, height: 844 });
  await shot(page, 'updates-phone');
  // Nothing of the view is wider than the phone (the header has a phone layout of its own).
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#view-updates, #view-updates *')]
    .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).map((e) => e.tagName + '#' + e.id)), []);
  await page.setViewportSize({ width: 1280, height: 900 });

  // Declining changes nothing.
  await releases.nth(0).locator('button', { hasText: 'Install 0.67.0' }).click();
  await page.click('dialog.confirm-dialog #confirm-cancel');
  await page.locator('dialog.confirm-dialog').waitFor({ state: 'detached' });
  assert.equal(await page.locator('#update-progress').isHidden(), true);

  // The busy answer of an update already running is shown as such, in the service's words.
  const busy = 'Update error: An earlier update is still being checked; try again in a few minutes.';
  await page.route('**/api/update/apply', (r) =>
    r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: busy, ok: false }) }));
  await releases.nth(0).locator('button', { hasText: 'Install 0.67.0' }).click();
  await page.click('dialog.confirm-dialog #confirm-ok');
  await page.locator('#update-progress-title', { hasText: 'Another update is in progress' }).waitFor();
  assert.equal(await page.locator('#update-progress-text').textContent(), busy);
  await page.unroute('**/api/update/apply');

  const question = acceptNextConfirmation(page);
  await releases.nth(0).locator('button', { hasText: 'Install 0.67.0' }).click();
  assert.match(await question, /^Install Corvane 0\.67\.0 in place of 0\.66\.107\?/);
  await page.locator('#update-progress-title', { hasText: 'Update installed' }).waitFor();
  await shot(page, 'updates-restarting');
  // The page reloads by itself once the restarted service answers.
  await page.waitForFunction((v) => {
    const dt = [...document.querySelectorAll('#update-facts dt')].find((d) => d.textContent === 'Running version');
    return dt && dt.nextElementSibling.textContent === v;
  }, NEXT_VERSION);
  assert.equal(await page.locator('#update-progress').isHidden(), true);
  await shot(page, 'updates-after-restart');
  await page.context().close();
});

test('prereleases of a repository are marked; upload a bundle: an older one needs confirming, a newer one installs with progress', { skip }, async () => {
  const { base } = await installedService('upload', 'https://github.example/owner/repo');
  const page = await updatesPage(base);
  const releases = page.locator('#update-releases > li');
  await releasesListed(page);
  await releases.nth(1).waitFor();
  assert.deepEqual(await page.locator('#update-releases h3').allTextContents(), ['0.68.0 Preview', '0.67.0']);
  assert.equal(await releases.nth(0).locator('.pill', { hasText: 'Pre-release' }).count(), 1);
  assert.equal(await releases.nth(1).locator('.pill', { hasText: 'Pre-release' }).count(), 0);
  assert.equal(await releases.nth(0).locator('.release-notes em', { hasText: 'preview' }).count(), 1);
  assert.equal(await releases.nth(1).textContent().then((t) => t.includes('No release notes.')), true);
  // Notes are shown as HTML; anything active in them is dropped first.
  const cleaned = await page.evaluate(() => {
    const box = document.createElement('div');
    box.appendChild(Corvane.updates.cleanNotes('<p style="x" onclick="f()">ok <a href="javascript:f()">j</a> ' +
      '<a href="https://example.org/n">n</a></p><script>f()</script><img src="/x.png" onerror="f()">' +
      '<iframe src="/"></iframe><ul><li><input type="checkbox" checked> done</li></ul>', document));
    return box.innerHTML;
  });
  assert.equal(cleaned, '<p>ok <a target="_blank" rel="noopener noreferrer">j</a> ' +
    '<a href="https://example.org/n" target="_blank" rel="noopener noreferrer">n</a></p><img src="/x.png">' +
    '<ul><li><input type="checkbox" checked="" disabled=""> done</li></ul>');

  const bundle = (v) => path.join(work, 'fixture', 'releases', 'v' + v, `corvane-${v}-${TARGET}.corvane-update`);

  await page.setInputFiles('#update-file', bundle('0.60.0'));
  let question = acceptNextConfirmation(page);
  await page.click('#update-upload');
  assert.match(await question, /corvane-0\.60\.0-.*\.corvane-update/);
  await page.locator('#update-upload-message', {
    hasText: 'This bundle installs version 0.60.0, which is older than the running version 0.66.107. Nothing was installed.',
  }).waitFor();
  assert.equal(await page.locator('#update-downgrade').isVisible(), true);
  assert.equal(await fact(page, 'Running version').textContent(), '0.66.107');

  // Every text the upload shows, in order.
  await page.evaluate(() => {
    window.uploadTexts = [];
    const el = document.getElementById('update-upload-message');
    new MutationObserver(() => window.uploadTexts.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await page.setInputFiles('#update-file', bundle(NEXT_VERSION));
  assert.equal(await page.locator('#update-downgrade').isHidden(), true);
  question = acceptNextConfirmation(page);
  await page.click('#update-upload');
  await question;
  await page.locator('#update-progress-title', { hasText: 'Update installed' }).waitFor();
  const texts = await page.evaluate(() => window.uploadTexts);
  assert.ok(texts.some((t) => /^Uploading [\d.]+ MiB of [\d.]+ MiB \(100 %\)$/.test(t)), texts.join(' | '));
  assert.ok(texts.includes('Bundle installed.'), texts.join(' | '));
  await page.waitForFunction((v) => {
    const dt = [...document.querySelectorAll('#update-facts dt')].find((d) => d.textContent === 'Running version');
    return dt && dt.nextElementSibling.textContent === v;
  }, NEXT_VERSION);
  await page.context().close();
});

test('a fresh install without a release source says so, and asks nothing of a source it does not have', { skip }, async () => {
  // The program as built: no release feed, no repository named.
  await withService({ password: PASSWORD }, async ({ base }) => {
    const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: { width: 1280, height: 900 } }, '/#view=updates');
    const asked = [];
    page.on('request', (r) => asked.push(r.method() + ' ' + new URL(r.url()).pathname));
    await page.reload();
    await page.locator('#update-facts dd').first().waitFor();
    await page.locator('#update-releases-message', { hasText: 'To list releases here, name a repository in Settings' }).waitFor();
    assert.equal(await fact(page, 'Release source').textContent(), 'Not configured');
    const summary = page.locator('#update-summary');
    assert.equal(await summary.textContent(), 'No release source is set up, so Corvane cannot look for new releases.');
    assert.notEqual(await summary.getAttribute('data-tone'), 'error');
    assert.equal(await page.getAttribute('#update-releases-message a', 'href'), '#view=config&config-tab=corvane');
    await page.click('#update-check');
    await page.waitForFunction(() => !document.getElementById('update-check').disabled);
    // "Check now" answers, and leads to where a source is named.
    assert.equal(await summary.textContent(), 'Nothing to check: no release source is set up. Name a repository in Settings first.');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('href')), '#view=config&config-tab=corvane');
    assert.equal(await page.textContent('#update-upload-intro'),
      'Without a release source, install a signed update bundle (a file ending in .corvane-update).');
    assert.equal(await page.locator('#view-updates [data-tone="error"]').count(), 0, 'no error shown');
    assert.deepEqual(asked.filter((r) => /\/api\/update\/(releases|check)$/.test(r)), [], 'the listing and the check are not asked for');
    for (const [viewport, theme] of [[{ width: 1280, height: 900 }, 'light'], [{ width: 1280, height: 900 }, 'dark'],
      [{ width: 390, height: 844 }, 'light'], [{ width: 390, height: 844 }, 'dark']]) {
      await page.setViewportSize(viewport);
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await shot(page, `updates-no-source-${viewport.width}-${theme}`);
    }
    await page.context().close();
  });
});

test('a repository that cannot be reached: one sentence per state, the reason in words, the raw text once', { skip }, async () => {
  // A GitLab repository on a port where nothing listens.
  const closed = await freePort();
  const config = 'updates:\n  enabled: true\n  auto_check: false\n  auto_update: false\n' +
    `  include_prereleases: false\n  check_interval_hours: 24\n  repository: "https://127.0.0.1:${closed}/owner/repo"\n` +
    '  access_token: ""\n';
  await withService({ password: PASSWORD, config }, async ({ base }) => {
    const page = await updatesPage(base);
    const REFUSED = /Connection refused/g;
    const rawTimes = async () => ((await page.textContent('#view-updates')).match(REFUSED) || []).length;

    // Opening the view lists the releases, which fails.
    await releasesListed(page);
    assert.equal(await page.locator('#update-releases-message').evaluate((e) => e.firstChild.textContent),
      'The releases could not be listed: the release source refused the connection.');
    assert.equal(await rawTimes(), 1);
    assert.equal(await page.textContent('#update-summary'), 'No check has been made yet. Use Check now to look for a new release.');
    assert.equal(await fact(page, 'Release source').textContent(), `GitLab repository 127.0.0.1:${closed}/owner/repo`);
    assert.equal(await page.textContent('#update-upload-intro'), 'A signed update bundle (a file ending in .corvane-update) ' +
      'installs without the release source, for example on a device without internet access.');
    // The header keeps its form of the version on this view.
    assert.equal(await page.textContent('#app-version'), 'v0.66.107');

    // Every sentence the summary shows, in order.
    await page.evaluate(() => {
      window.summaries = [];
      const el = document.getElementById('update-summary');
      new MutationObserver(() => window.summaries.push(el.firstChild ? el.firstChild.textContent : '')).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#update-check');
    await page.waitForFunction(() => !document.getElementById('update-check').disabled);
    const said = await page.evaluate(() => [...new Set(window.summaries)]);
    assert.deepEqual(said, ['Checking for a new release\u2026', 'The check failed: the release source refused the connection.']);
    assert.equal(await page.getAttribute('#update-summary', 'data-tone'), 'error');
    assert.match(await page.locator('#update-summary details').textContent(), /^Details.*Connection refused$/s);
    assert.equal(await page.textContent('#update-releases-message'), 'Releases show here once the release source answers.');
    assert.equal(await rawTimes(), 1, 'the service text once, behind Details');
    assert.equal(await fact(page, 'Newest release').textContent(), 'Unknown: the last check failed');
    assert.notEqual(await fact(page, 'Last check').textContent(), 'Never');
    assert.equal(await page.textContent('#app-version'), 'v0.66.107');
    await page.click('#update-summary details summary');
    for (const [w, h] of [[1280, 900], [390, 844]]) for (const t of ['light', 'dark']) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), t);
      await shot(page, `updates-unreachable-${w}-${t}`);
    }
    await page.context().close();
  });
});

// The view at both sizes and in both themes, back at 1280x900 light.
async function shotsOf(page, name) {
  for (const [w, h] of [[1280, 900], [390, 844]]) for (const t of ['light', 'dark']) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), t);
    await shot(page, `${name}-${w}-${t}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
}

async function checked(page) {
  for (let attempt = 0; ; attempt++) {
    await page.click('#update-check');
    await page.waitForFunction(() => !document.getElementById('update-check').disabled);
    const summary = await page.locator('#update-summary').textContent();
    if (attempt === 2 || !RAN_OUT.test(summary)) return summary;
    console.log('# check again after: ' + summary);
  }
}

// The package comes at 50 kB/s: the view shows how far it got; when it stops
// coming the view says the download stalls, and the service gives up after
// its stall time (3 s here) in the owner's words. One that trickles (10 bytes
// a second, never stalling) ends on the floor of 128 KiB in each 6 s, said so.
// At 50 kB/s to its end, it installs.
test('a slow download shows its progress; a stalled or trickling one ends in words; a slow one installs', { skip }, async () => {
  const { base } = await installedService('slow', '', { harness: ['--release-download-stall-seconds', '3'] });
  const page = await updatesPage(base);
  assert.equal(await checked(page), 'Corvane 0.67.0 is available.');
  const pkg = `/releases/v${NEXT_VERSION}/corvane-${NEXT_VERSION}-${TARGET}.tar.gz`;
  const size = fs.statSync(path.join(work, 'fixture', pkg)).size;
  await sim.command(`rule ${pkg} 200 rate 50000 stall ${Math.floor(size / 2)}`);
  await page.evaluate(() => {
    window.progressTexts = [];
    const el = document.getElementById('update-progress-text');
    new MutationObserver(() => window.progressTexts.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  const question = acceptNextConfirmation(page);
  await page.click('#update-install-latest');
  await question;
  await page.locator('#update-progress-text', { hasText: /^The download has stalled at [\d.]+ MiB of [\d.]+ MiB \(\d+ %\): nothing has arrived for \d+ seconds?\. Corvane gives up when nothing arrives for 3 seconds, or when less than 128 KiB arrives in 6 seconds\.$/ }).waitFor();
  assert.equal(await page.getAttribute('#update-progress', 'data-tone'), 'warning');
  assert.equal(await page.locator('#update-progress-bar').isVisible(), true);
  await shotsOf(page, 'updates-download-stalled');
  await page.locator('#update-progress-title', { hasText: 'The update was not installed' }).waitFor();
  const texts = await page.evaluate(() => window.progressTexts);
  assert.ok(texts.some((t) => /^Downloading: [\d.]+ MiB of [\d.]+ MiB \(\d+ %\)\.$/.test(t)), texts.join(' | '));
  const failure = page.locator('#update-progress-text');
  assert.equal(await failure.evaluate((e) => e.firstChild.textContent), 'Not installed: Corvane 0.67.0 could not be downloaded: ' +
    'the download stalled, nothing arrived for 3 seconds. Try the update again later. Nothing was installed; Corvane runs on as before.');
  assert.match(await failure.locator('details').textContent(), /^Details.*: nothing arrived for 3 seconds$/s);
  assert.equal(await page.locator('#update-progress-bar').isHidden(), true);
  await page.click('#update-progress-text details summary');
  await shotsOf(page, 'updates-download-failed');

  // A trickle that never stalls ends on the floor, and says which limit.
  await sim.command(`rule ${pkg} 200 rate 10`);
  const trickle = acceptNextConfirmation(page);
  await page.click('#update-install-latest');
  await trickle;
  await page.locator('#update-progress-text', { hasText: /^Not installed: .* too slow/ }).waitFor({ timeout: 60000 });
  assert.equal(await failure.evaluate((e) => e.firstChild.textContent), 'Not installed: Corvane 0.67.0 could not be downloaded: ' +
    'the download was too slow, less than 128 KiB arrived in 6 seconds. Try the update again later. Nothing was installed; ' +
    'Corvane runs on as before.');
  assert.match(await failure.locator('details').textContent(), /^Details.*: less than 131072 bytes arrived in 6 seconds$/s);

  // At 50 kB/s to its end: the update installs and the page comes back on it.
  await sim.command(`rule ${pkg} 200 rate 50000`);
  await page.evaluate(() => (window.progressTexts = []));
  const again = acceptNextConfirmation(page);
  await page.click('#update-install-latest');
  await again;
  await page.locator('#update-progress-title', { hasText: 'Update installed' }).waitFor();
  const seen = await page.evaluate(() => window.progressTexts);
  assert.ok(seen.some((t) => /^Downloading: [\d.]+ MiB of [\d.]+ MiB \(\d+ %\)\.$/.test(t)), seen.join(' | '));
  await page.waitForFunction((v) => {
    const dt = [...document.querySelectorAll('#update-facts dt')].find((d) => d.textContent === 'Running version');
    return dt && dt.nextElementSibling.textContent === v;
  }, NEXT_VERSION);
  await page.context().close();
});

// After the watchdog rolled back 0.67.0, which could not start at all: the
// view says so with the time until dismissed, offers 0.67.0 only with that
// warning, and the service warns of it at its first start only.
test('a rolled-back update is told until dismissed, its release offered only with the warning', { skip }, async () => {
  const NONCE = '0123456789abcdef0123456789abcdef';
  const REASON = 'it ended 3 times before it reported its start';
  const WARN = 'The update to version 0.67.0 did not start (' + REASON + ') and was rolled back to version 0.66.107.';
  const { svc, base } = await installedService('rolled-back', '', {
    before: (root) => fs.writeFileSync(path.join(root, 'update-rollback.json'), JSON.stringify({
      failed_release: 'v0.67.0', failed_version: '0.67.0', nonce: NONCE, reason: REASON, restored_version: '0.66.107',
    }), { mode: 0o600 }),
  });
  const page = await updatesPage(base);
  const notice = page.locator('#update-rollback-text');
  await notice.waitFor();
  assert.match(await notice.textContent(), new RegExp('^The update to 0\\.67\\.0 did not start \\(' + REASON +
    '\\) and was rolled back to 0\\.66\\.107 on .+\\d.*\\.$'));
  assert.equal(await checked(page), 'Corvane 0.67.0 is available, but it did not start on this device and was rolled back.');
  assert.equal(await page.textContent('#update-install-latest'), 'Install 0.67.0 again');
  await releasesListed(page);
  const failed = page.locator('#update-releases > li').nth(0);
  assert.equal(await failed.locator('h3').textContent(), '0.67.0');
  assert.equal(await failed.locator('.pill', { hasText: 'Rolled back' }).count(), 1);
  assert.match(await failed.locator('.release-warning').textContent(), /^This release did not start on this device and was rolled back on /);
  assert.equal(await page.locator('#update-releases > li').nth(1).locator('.pill', { hasText: 'Rolled back' }).count(), 0);
  await shotsOf(page, 'updates-rolled-back');
  // Installing it again asks with the warning; declined, nothing happens.
  await failed.locator('button', { hasText: 'Install 0.67.0 again' }).click();
  assert.match(await page.locator('dialog.confirm-dialog #confirm-question').textContent(),
    / It did not start on this device and was rolled back on .+\.$/);
  await page.click('dialog.confirm-dialog #confirm-cancel');

  await page.click('#update-rollback-dismiss');
  await page.locator('#update-rollback').waitFor({ state: 'hidden' });
  assert.equal(await failed.locator('.pill', { hasText: 'Rolled back' }).count(), 0);
  await page.reload();
  await page.locator('#update-facts dd').first().waitFor();
  assert.equal(await page.locator('#update-rollback').isHidden(), true);
  await page.context().close();

  // The next start: no second warning; the notice stays dismissed.
  await svc.stop();
  await svc.start(Number(new URL(base).port));
  const page2 = await updatesPage(base);
  assert.equal(await page2.locator('#update-rollback').isHidden(), true);
  assert.equal(svc.output.split(WARN).length - 1, 1, svc.output.slice(-3000));
  await page2.context().close();
});

test('with a release feed, Settings offers an empty Repository URL as the release channel', { skip }, async () => {
  const { base } = await installedService('feed-settings');
  const page = await signedInPage(ui.chromium, base, PASSWORD, { viewport: { width: 1280, height: 900 } },
    '/#view=config&config-tab=corvane');
  const desc = page.locator('fieldset[data-section="updates"] .section-desc');
  await desc.waitFor();
  assert.equal(await desc.textContent(),
    'Remote update repository settings. Leave Repository URL empty to use the built-in public Corvane release channel.');
  await page.context().close();
});
