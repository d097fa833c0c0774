// Waits for a restarted service: polls the public health route until its
// "x-corvane-boot-id" header differs from the boot id of the save answer,
// then goes to the destination. A restart that moves the service to another
// address is followed there: the page cannot ask another address whether
// the service is back (its content policy allows requests to its own
// address only), so once this address stops answering it says where
// Corvane now answers and links there. A save that let go of the charger
// says what became of it, in the words of every save, and the page stays
// until the owner goes on. Shows the notice of saved settings that wait
// for the next start of the service.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const RESTART = Object.freeze({ POLL_MS: 750, REQUEST_MS: 2000, GIVE_UP_MS: 90000 });

  function destinationOf(answer) {
    return answer && answer.redirect === '/login.html' ? '/login.html' : '/';
  }

  // What became of the charger that a save let go of (the answer's
  // `charger_released`): its session, and whether it took back its own
  // control, and if not, why: it answered and kept a state of Corvane's
  // making (`refusal` says why), it gave no answer now, or it never
  // answered at all. Empty when the save kept it.
  function releasedText(answer) {
    const r = answer && answer.charger_released;
    if (!r || typeof r !== 'object') return '';
    const charger = typeof r.charger === 'string' && r.charger ? ' (' + r.charger + ')' : '';
    const parts = [];
    if (r.session_ended === true)
      parts.push('The charging session ended and is listed under Past sessions on the Charging view.');
    const outcome = r.handed_back === true ? 'handed_back' : r.outcome;
    const refusal = typeof r.refusal === 'string' ? r.refusal.trim().replace(/\.+$/, '') : '';
    if (outcome === 'handed_back') {
      parts.push('The charger' + charger + ' was handed back to its own control.');
    } else if (outcome === 'refused' && refusal) {
      parts.push('The charger' + charger + ' answered, but is not back under its own control. ' + refusal + '.');
    } else if (outcome === 'never_reached') {
      parts.push('Corvane never reached the charger' + charger + ': it changed nothing there, so there was ' +
        'nothing to hand back.');
    } else {
      parts.push('Corvane could not reach the charger' + charger + ' to hand it back to its own control: it may ' +
        'keep the current or charging state Corvane last set until you change it on the charger or in its app.');
    }
    return parts.join(' ');
  }

  // `released`: what the save did to the charger it let go of; the page
  // then stays when Corvane is back, for the owner to read it.
  function startText(dest, moved, released) {
    const saved = 'Settings saved.' + (released ? ' ' + released : '');
    if (moved) return saved + ' Corvane is restarting, and then answers at ' + moved + ', not at this address.';
    if (released) return saved + ' Corvane is restarting.';
    return String(dest).startsWith('/login.html')
      ? saved + ' Corvane is restarting. The page will reload when it is back; sign in again when it does.'
      : saved + ' Corvane is restarting. The page will reload when it is back.';
  }

  // Corvane is back after a save that let go of the charger: the text
  // before the link to `dest`, and the link's own.
  function backText(released) {
    return 'Settings saved. ' + released + ' Corvane has restarted with the new settings: ';
  }
  const backLink = (dest) => (String(dest).startsWith('/login.html') ? 'Sign in again' : 'Open the Charging page');

  // opts: {answer (save answer with boot_id), dest (in place of the
  // answer's), moved (the address the service answers at after the
  // restart, when it is not this one), fetch, onText(text), onGiveUp(dest),
  // onLeft(address) (a moved service has stopped answering here),
  // onBack(dest, released) (back after a save that let go of the charger:
  // the page stays; without it the page goes on), go(dest)}
  function waitForRestart(opts) {
    const t = C.timers; // helpers.js comes first on every page that waits
    const oldBoot = opts.answer && opts.answer.boot_id;
    const moved = opts.moved || null;
    const dest = moved || opts.dest || destinationOf(opts.answer);
    const fetchFn = opts.fetch || g.fetch.bind(g);
    const released = releasedText(opts.answer);
    const stays = !!released && !!opts.onBack;
    const started = t.now();
    let done = false;
    opts.onText && opts.onText(startText(dest, moved, stays ? released : ''));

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
          // The saved settings are in force now: the other tabs read again
          // what they take from them.
          if (C.api && C.api.announceSettingsChanged) C.api.announceSettingsChanged();
          if (stays) opts.onBack(dest, released);
          else opts.go ? opts.go(dest) : g.location.replace(dest);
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
        onBack(dest, released) {
          say(backText(released));
          link(dest, backLink(dest));
        },
      });
    },
  };

  // Saved settings that only the next start of the service applies (the
  // web interface cannot restart it for them). The service keeps them until
  // it restarts and names them in every status document
  // (`restart_required`: the fields, whether it runs on the GX and the web
  // address saved), so the notice shows on every view, in every tab and
  // browser, and goes once the process that answers has read them.
  const REWEIGHED = ['web.host', 'web.port'];

  // The notice's record from a status document's `restart_required`:
  // {items: [{field, label}], on_gx, address (where Corvane answers after
  // the restart, when the saved address differs), or null}.
  function recordOf(r, labels, addressOf) {
    if (!r || !Array.isArray(r.fields) || r.fields.length === 0) return null;
    const fields = r.fields.filter((f) => typeof f === 'string');
    if (fields.length === 0) return null;
    const moves = fields.some((f) => REWEIGHED.includes(f));
    const address = moves && addressOf ? addressOf({ host: r.web_host, port: r.web_port }) : null;
    return {
      items: fields.map((f) => ({ field: f, label: (labels && labels[f]) || f })),
      on_gx: r.on_gx === true,
      address: typeof address === 'string' ? address : null,
    };
  }

  // How the owner restarts Corvane, in one sentence.
  function howText(onGx) {
    return onGx
      ? 'To restart Corvane, reboot the GX from its menu (Settings \u2192 General \u2192 Reboot) or by switching it off and on.'
      : 'To restart Corvane, restart its service or the device it runs on.';
  }

  let shown = null; // the record shown, as text, to leave an unchanged notice alone

  const restartPending = {
    recordOf,
    howText,
    // A status document from the service: the notice as it says.
    follow(s) {
      if (!s || typeof s !== 'object' || !('restart_required' in s)) return;
      const actions = C.configActions || {};
      const rec = recordOf(s.restart_required, actions.RESTART_LABELS,
        (web) => (actions.addressAfterRestart ? actions.addressAfterRestart(web, g.location) : null));
      const text = JSON.stringify(rec);
      if (text === shown) return;
      shown = text;
      restartPending.render(rec);
    },
    // After a save: the service's word at once, not only with the next
    // status event.
    async refresh() {
      try {
        restartPending.follow(await C.api.getJson('/api/status', { cache: 'no-store' }));
      } catch (_) {
        /* the live status brings it */
      }
    },
    render(rec) {
      const box = C.dom.$('restart-pending');
      if (!box) return;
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
  };

  C.restart = { RESTART, waitForRestart, destinationOf, startText, releasedText, backText, backLink };
  C.restartWait = restartWait;
  C.restartPending = restartPending;
})(typeof window !== 'undefined' ? window : globalThis);
