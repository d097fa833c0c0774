// Loads the page scripts into a fresh context, the way a browser runs
// classic scripts, with fake timers and (optionally) a fake fetch.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../webui');

export class FakeTimers {
  constructor(start = 1_700_000_000_000) {
    this.t = start;
    this.seq = 0;
    this.queue = new Map();
  }
  now() {
    return this.t;
  }
  setTimeout(fn, ms) {
    const id = ++this.seq;
    this.queue.set(id, { at: this.t + Math.max(0, ms), fn, every: 0 });
    return id;
  }
  setInterval(fn, ms) {
    const id = ++this.seq;
    this.queue.set(id, { at: this.t + ms, fn, every: ms });
    return id;
  }
  clearTimeout(id) {
    this.queue.delete(id);
  }
  clearInterval(id) {
    this.queue.delete(id);
  }
  // Moves time on, running every timer that falls due, in order, and letting
  // the promises they start settle.
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await flush();
      let next = null;
      for (const [id, e] of this.queue) if (e.at <= end && (!next || e.at < next[1].at)) next = [id, e];
      if (!next) break;
      const [id, e] = next;
      this.t = e.at;
      if (e.every) e.at += e.every;
      else this.queue.delete(id);
      e.fn();
    }
    this.t = end;
    await flush();
  }
}

export async function flush() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

export function load(files, extra = {}) {
  const ctx = { console, URL, URLSearchParams, AbortController, setImmediate, ...extra };
  ctx.globalThis = ctx;
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const f of files) {
    vm.runInContext(fs.readFileSync(path.join(root, f), 'utf8'), ctx, { filename: f });
  }
  return ctx;
}

// Plain data out of the context (its arrays and objects have other prototypes).
export const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
export const repoRoot = path.resolve(root, '..');
