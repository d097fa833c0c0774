// The browser tests' Service.stop: how the stopped service ends decides the
// test. A shell stands for the service: it says "ready" once its trap for
// SIGTERM is set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { Service, cannotRunHere } from './support.mjs';

const LOOP = 'echo ready; while :; do sleep 0.1; done';

for (const [name, script, complaint] of [
  ['ends by SIGTERM', 'echo ready; exec sleep 600', null],
  ['exits with 0', "trap 'exit 0' TERM; " + LOOP, null],
  ['exits with 3', "trap 'echo going down; exit 3' TERM; " + LOOP,
    /sh \(pid \d+\) ended with exit status 3 when stopped; its last output:\nready\ngoing down\n$/],
  ['crashes', "trap 'kill -SEGV $$' TERM; " + LOOP, /ended with signal SIGSEGV when stopped/],
  ['does not end', "trap '' TERM; echo ready; exec sleep 600", /did not end within 1 s of SIGTERM, and was killed/],
]) {
  test('a service that ' + name + (complaint ? ' fails the test' : ' does not'), async () => {
    const svc = new Service();
    svc.stopLimit = 1000;
    svc.proc = spawn('sh', ['-c', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    const ready = new Promise((r) => svc.proc.stdout.once('data', r));
    svc.proc.stdout.on('data', (d) => (svc.output += d));
    await ready;
    if (complaint) await assert.rejects(svc.stop(), complaint);
    else await svc.stop();
    assert.notEqual(svc.proc.exitCode ?? svc.proc.signalCode, null);
  });
}

// A reason to skip a browser file is a skip by hand, and fails the file under
// `make test`, saying why.
test('a reason this machine cannot run a file fails it under make test only', () => {
  const was = process.env.CORVANE_ALL_TESTS_REQUIRED;
  try {
    delete process.env.CORVANE_ALL_TESTS_REQUIRED;
    assert.equal(cannotRunHere('no chromium at /nowhere'), 'no chromium at /nowhere');
    assert.equal(cannotRunHere(false), null);
    process.env.CORVANE_ALL_TESTS_REQUIRED = '1';
    assert.throws(() => cannotRunHere('no chromium at /nowhere'),
      /^Error: this machine cannot run this test: no chromium at \/nowhere; make test runs every test$/);
    assert.equal(cannotRunHere(null), null);
  } finally {
    if (was === undefined) delete process.env.CORVANE_ALL_TESTS_REQUIRED;
    else process.env.CORVANE_ALL_TESTS_REQUIRED = was;
  }
});
