// Waits for a restarted service: polls the public health route until its
// "x-corvane-boot-id" header differs from the boot id of the save answer,
// then goes to the destination.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const RESTART = Object.freeze({ POLL_MS: 750, REQUEST_MS: 2000, GIVE_UP_MS: 90000 });

  function destinationOf(answer) {
    return answer && answer.redirect === '/login.html' ? '/login.html' : '/';
  }

  function startText(dest) {
    return String(dest).startsWith('/login.html')
      ? 'Settings saved. Corvane is restarting. The page will reload when it is back; sign in again when it does.'
      : 'Settings saved. Corvane is restarting. The page will reload when it is back.';
  }

  // opts: {answer (save answer with boot_id), dest (in place of the
  // answer's), fetch, onText(text), onGiveUp(dest), go(dest)}
  function waitForRestart(opts) {
    const t = C.timers; // helpers.js comes first on every page that waits
    const oldBoot = opts.answer && opts.answer.boot_id;
    const dest = opts.dest || destinationOf(opts.answer);
    const fetchFn = opts.fetch || g.fetch.bind(g);
    const started = t.now();
    let done = false;
    opts.onText && opts.onText(startText(dest));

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
        /* still restarting */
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
  const restartWait = {
    start(answer, dest) {
      const doc = g.document;
      const overlay = doc.getElementById('restart-overlay');
      const msg = doc.getElementById('restart-message');
      if (overlay) overlay.hidden = false;
      const say = (text) => {
        if (msg) msg.textContent = text;
      };
      return waitForRestart({
        answer,
        dest,
        onText: say,
        onGiveUp(dest) {
          say('Settings are saved, but the restart has not completed. ');
          if (!msg) return;
          const a = doc.createElement('a');
          a.href = dest;
          a.textContent = 'Open Corvane again';
          msg.appendChild(a);
        },
      });
    },
  };

  C.restart = { RESTART, waitForRestart, destinationOf, startText };
  C.restartWait = restartWait;
})(typeof window !== 'undefined' ? window : globalThis);
