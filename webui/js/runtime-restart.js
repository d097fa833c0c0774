// Waits for a restarted service: polls the public health route until its
// "x-corvane-boot-id" header differs from the boot id of the save answer,
// then goes to the destination. A restart that moves the service to another
// address is followed there: the page cannot ask another address whether
// the service is back (its content policy allows requests to its own
// address only), so once this address stops answering it says where
// Corvane now answers and links there. Keeps the notice of saved settings
// that wait for the next start of the service.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const RESTART = Object.freeze({ POLL_MS: 750, REQUEST_MS: 2000, GIVE_UP_MS: 90000 });

  function destinationOf(answer) {
    return answer && answer.redirect === '/login.html' ? '/login.html' : '/';
  }

  function startText(dest, moved) {
    if (moved) return 'Settings saved. Corvane is restarting, and then answers at ' + moved + ', not at this address.';
    return String(dest).startsWith('/login.html')
      ? 'Settings saved. Corvane is restarting. The page will reload when it is back; sign in again when it does.'
      : 'Settings saved. Corvane is restarting. The page will reload when it is back.';
  }

  // opts: {answer (save answer with boot_id), dest (in place of the
  // answer's), moved (the address the service answers at after the
  // restart, when it is not this one), fetch, onText(text), onGiveUp(dest),
  // onLeft(address) (a moved service has stopped answering here), go(dest)}
  function waitForRestart(opts) {
    const t = C.timers; // helpers.js comes first on every page that waits
    const oldBoot = opts.answer && opts.answer.boot_id;
    const moved = opts.moved || null;
    const dest = moved || opts.dest || destinationOf(opts.answer);
    const fetchFn = opts.fetch || g.fetch.bind(g);
    const started = t.now();
    let done = false;
    opts.onText && opts.onText(startText(dest, moved));

    async function probe() {
      if (done) return;
      if (t.now() - started >= RESTART.GIVE_UP_MS) {
        done = true;
        opts.onGiveUp && opts.onGiveUp(dest);
        return;
      }
      const ctl = typeof AbortController !== 'undefined' ? new AbortController() : null;
      const limit = t.setTimeout(() => ctl && ctl.abort(), RESTART.REQUEST_MS);
      try {
        const res = await fetchFn('/api/health', { cache: 'no-store', signal: ctl ? ctl.signal : undefined });
        const boot = res.headers && res.headers.get ? res.headers.get('x-corvane-boot-id') : null;
        if (res.ok && boot && boot !== oldBoot) {
          done = true;
          opts.go ? opts.go(dest) : g.location.replace(dest);
          return;
        }
      } catch (_) {
        // Still restarting; a moved service has left this address for good
        // once a request fails without running out of time.
        if (moved && !(ctl && ctl.signal.aborted)) {
          done = true;
          opts.onLeft && opts.onLeft(moved);
          return;
        }
      } finally {
        t.clearTimeout(limit);
      }
      t.setTimeout(probe, RESTART.POLL_MS);
    }
    t.setTimeout(probe, RESTART.POLL_MS);
    return { cancel: () => (done = true) };
  }

  // The application page's restart wait: the overlay with the texts, and the
  // link to the destination when the service does not come back in time.
  // `moved`: the address of the service after the restart, when it is not
  // this one.
  const restartWait = {
    // While the wait runs, it decides where the page goes: a sign-in that
    // ends meanwhile (a password saved with the restart) leads nowhere else.
    active: false,
    start(answer, dest, moved) {
      restartWait.active = true;
      const doc = g.document;
      const overlay = doc.getElementById('restart-overlay');
      const msg = doc.getElementById('restart-message');
      if (overlay) overlay.hidden = false;
      const say = (text) => {
        if (msg) msg.textContent = text;
      };
      const link = (href, text) => {
        if (!msg) return;
        const a = doc.createElement('a');
        a.href = href;
        a.textContent = text;
        msg.appendChild(a);
      };
      return waitForRestart({
        answer,
        dest,
        moved,
        onText: say,
        onLeft(address) {
          say('Corvane has left this address. It answers at its new address once it has started: ');
          link(address, 'Open Corvane at ' + address);
        },
        onGiveUp(dest) {
          say('Settings are saved, but the restart has not completed. ');
          link(dest, 'Open Corvane again');
        },
      });
    },
  };

  // Saved settings that only the next start of the service applies (the
  // web interface cannot restart it for them). The page keeps the boot id of
  // the save answer with those settings in the browser's storage, so the
  // notice stays on every view and across reloads, until the service's boot
  // id differs: then the process that answers has read them.
  const PENDING = Object.freeze({ KEY: 'corvane.restart-pending', CHECK_MS: 15000 });
  // Settings the service weighs again on every save (against the address it
  // listens on); others stay pending once a save has named them.
  const REWEIGHED = ['web.host', 'web.port'];

  function storage() {
    try {
      return g.localStorage || null;
    } catch (_) {
      return null;
    }
  }
  let memory = null; // where the browser keeps no storage
  function readPending() {
    const st = storage();
    let rec = memory;
    if (st) {
      try {
        rec = JSON.parse(st.getItem(PENDING.KEY) || 'null');
      } catch (_) {
        rec = null;
      }
    }
    const ok = rec && typeof rec.boot_id === 'string' && Array.isArray(rec.items) && rec.items.length > 0;
    return ok ? rec : null;
  }
  function writePending(rec) {
    memory = rec;
    const st = storage();
    if (!st) return;
    try {
      if (rec) st.setItem(PENDING.KEY, JSON.stringify(rec));
      else st.removeItem(PENDING.KEY);
    } catch (_) {
      /* kept in memory only */
    }
  }

  // The record after a save answer. items: [{field, label}] of the answer's
  // restart fields; `where`: {onGx, address} at the time of the save.
  function nextPending(prev, answer, items, where) {
    if (!answer || typeof answer.boot_id !== 'string' || answer.restart_pending) return prev;
    const kept = prev && prev.boot_id === answer.boot_id
      ? prev.items.filter((i) => !REWEIGHED.includes(i.field) && !items.some((n) => n.field === i.field))
      : [];
    const all = kept.concat(items);
    if (all.length === 0) return null;
    const w = where || {};
    return {
      boot_id: answer.boot_id,
      items: all,
      on_gx: !!w.onGx,
      address: all.some((i) => REWEIGHED.includes(i.field)) && typeof w.address === 'string' ? w.address : null,
    };
  }

  // How the owner restarts Corvane, in one sentence.
  function howText(onGx) {
    return onGx
      ? 'To restart Corvane, reboot the GX from its menu (Settings \u2192 General \u2192 Reboot) or by switching it off and on.'
      : 'To restart Corvane, restart its service or the device it runs on.';
  }

  const restartPending = {
    PENDING,
    read: readPending,
    nextPending,
    howText,
    // After a save answer: remember what waits for the restart (or forget
    // it when nothing does any more), and show it.
    remember(answer, items, where) {
      writePending(nextPending(readPending(), answer, items, where));
      restartPending.render();
    },
    render() {
      const box = C.dom.$('restart-pending');
      if (!box) return;
      const rec = readPending();
      C.dom.clear(box);
      box.hidden = !rec;
      if (!rec) return;
      const make = C.dom.make;
      box.appendChild(make('h2', 'Restart pending'));
      box.appendChild(make('p', 'Saved, not yet in effect: ' + rec.items.map((i) => i.label).join(', ') + '.'));
      box.appendChild(make('p', 'They take effect when Corvane next starts. ' + howText(rec.on_gx)));
      if (rec.address) {
        const p = make('p', 'After the restart Corvane answers at ');
        const a = make('a', rec.address);
        a.href = rec.address;
        p.appendChild(a);
        p.appendChild(g.document.createTextNode('.'));
        box.appendChild(p);
      }
      box.appendChild(make('p', 'This note goes once Corvane has restarted.', 'muted'));
    },
    // Asks the service for its boot id; a different one ends the wait.
    async check(fetchFn) {
      const rec = readPending();
      if (!rec) return false;
      try {
        const res = await (fetchFn || ((u, o) => C.api.rawFetch(u, o)))('/api/health', { cache: 'no-store' });
        const boot = res.headers && res.headers.get ? res.headers.get('x-corvane-boot-id') : null;
        const now = readPending();
        if (res.ok && boot && now && boot !== now.boot_id) {
          writePending(null);
          restartPending.render();
          return true;
        }
      } catch (_) {
        /* not reachable: still waiting */
      }
      return false;
    },
    // The notice from the start, checked now and then while it shows, and
    // again whenever another tab changes it.
    init() {
      restartPending.render();
      const t = C.timers;
      const tick = async () => {
        if (readPending() && !(g.document && g.document.hidden)) await restartPending.check();
        t.setTimeout(tick, PENDING.CHECK_MS);
      };
      if (readPending()) restartPending.check();
      t.setTimeout(tick, PENDING.CHECK_MS);
      if (g.addEventListener)
        g.addEventListener('storage', (ev) => {
          if (ev.key === PENDING.KEY) restartPending.render();
        });
    },
  };

  C.restart = { RESTART, waitForRestart, destinationOf, startText };
  C.restartWait = restartWait;
  C.restartPending = restartPending;
})(typeof window !== 'undefined' ? window : globalThis);
