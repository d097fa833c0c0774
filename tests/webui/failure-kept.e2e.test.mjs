// A browser test that fails keeps what it saw: a screenshot of each page
// still open and the output of its service, and says where. The failing
// file is tests/webui/failing.fixture.mjs, run as ctest runs a browser file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { skipReason } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const skip = skipReason() || false;

test('a failed browser test keeps its screenshots and the service output', { skip }, async () => {
  const shots = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-failed-'));
  try {
    // A test runner of its own, not a part of this one's.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn(process.execPath, ['--test', path.join(here, 'failing.fixture.mjs')], {
      env: { ...env, CORVANE_SCREENSHOTS: shots },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const code = await new Promise((r) => child.once('exit', r));
    assert.notEqual(code, 0, output);
    assert.match(output, /"a wait that is never met" failed; what it saw:/);
    const dir = path.join(shots, 'failed', 'failing-fixture-mjs', 'a-wait-that-is-never-met');
    assert.ok(fs.statSync(path.join(dir, 'page-1.png')).size > 0, output);
    assert.match(fs.readFileSync(path.join(dir, 'service-1.log'), 'utf8'), /Corvane Driver starting up/);
  } finally {
    fs.rmSync(shots, { recursive: true, force: true });
  }
});
