// The GX pairing panel of the settings view: shown while the form has GX
// MQTT control on with a broker that is not on this device. "Pair with GX"
// repeats while the GX's pairing window is closed (or another pairing runs),
// every 3 s for at most 3 min; "Forget pairing" asks first.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const PAIRING = Object.freeze({ RETRY_MS: 3000, LIMIT_MS: 180000, RETRY_CODES: ['window_closed', 'busy'] });
  const make = (t, x, c) => C.dom.make(t, x, c);
  const st = { host: null, status: null, error: '', note: '', busy: false, attempt: null };

  function isLoopback(host) {
    const h = String(host || '').trim().toLowerCase();
    return h === 'localhost' || h === '::1' || h === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
  }

  // The broker host of the form when the panel applies, else null.
  function formHost(values) {
    const m = values && values.victron_mqtt;
    if (!m || m.enabled !== true) return null;
    const h = String(m.broker_host || '').trim();
    return h === '' || isLoopback(h) ? null : h;
  }

  // One pairing run: POST until it ends, repeating on the retry codes.
  // deps: {post() -> Promise<{ok, status, payload}>, timers, onWait(payload, elapsed)}.
  async function pairRun(deps) {
    const t = deps.timers;
    const started = t.now();
    for (;;) {
      const r = await deps.post();
      const code = r.payload && r.payload.code;
      if (r.ok || !PAIRING.RETRY_CODES.includes(code)) return r;
      if (deps.cancelled && deps.cancelled()) return r;
      if (t.now() + PAIRING.RETRY_MS - started > PAIRING.LIMIT_MS) return Object.assign({ timedOut: true }, r);
      if (deps.onWait) deps.onWait(r.payload, t.now() - started);
      await new Promise((res) => t.setTimeout(res, PAIRING.RETRY_MS));
      if (deps.cancelled && deps.cancelled()) return r;
    }
  }

  async function post() {
    const r = await C.api.attempt('POST', '/api/gx/pairing', {});
    return r.ok ? r : Object.assign(r, { payload: r.payload || { error: r.error } });
  }

  function render() {
    const box = C.dom.$('gx-pairing');
    if (!box) return;
    C.dom.clear(box);
    box.hidden = st.host === null;
    if (st.host === null) return;
    box.appendChild(make('h2', 'GX pairing'));
    const s = st.status;
    if (s) {
      const line = make('p', s.paired ? 'Paired with the GX at ' + s.broker_host + '.' : 'Not paired with the GX at ' + (s.broker_host || st.host) + '.', 'state');
      line.id = 'gx-pairing-state';
      box.appendChild(line);
      if (s.paired) {
        const dl = make('dl', null, 'kv');
        const row = (k, v) => {
          if (v === null || v === undefined || v === '') return;
          dl.appendChild(make('dt', k));
          dl.appendChild(make('dd', String(v)));
        };
        row('Token', s.token_name);
        row('Encrypted MQTT port', s.tls_port);
        row('Certificate SHA-256', s.certificate_sha256);
        row('Paired at', s.paired_at ? C.pairingTime(s.paired_at) : null);
        row('Last connection error', s.connection_error);
        box.appendChild(dl);
      }
    }
    const sameHost = s && String(s.broker_host || '').trim().toLowerCase() === st.host.toLowerCase();
    if (s && !sameHost) box.appendChild(make('p', 'Save the settings with the broker address ' + st.host + ' first, then pair with it.', 'muted'));
    if (st.note) box.appendChild(make('p', st.note, 'muted'));
    if (st.error) {
      const p = make('p', st.error, 'error');
      p.id = 'gx-pairing-error';
      p.setAttribute('role', 'alert');
      box.appendChild(p);
    }
    const bar = make('div', null, 'actions');
    if (st.attempt) {
      const stop = make('button', 'Stop pairing');
      stop.type = 'button';
      stop.addEventListener('click', () => {
        st.attempt.cancel = true;
      });
      bar.appendChild(stop);
    } else if (s && sameHost) {
      const pairBtn = make('button', s.paired ? 'Pair again' : 'Pair with GX', s.paired ? '' : 'primary');
      pairBtn.type = 'button';
      pairBtn.id = 'gx-pair';
      pairBtn.disabled = st.busy;
      pairBtn.addEventListener('click', pair);
      bar.appendChild(pairBtn);
      if (s.paired) {
        const forgetBtn = make('button', 'Forget pairing', 'danger');
        forgetBtn.type = 'button';
        forgetBtn.id = 'gx-forget';
        forgetBtn.disabled = st.busy;
        forgetBtn.addEventListener('click', forget);
        bar.appendChild(forgetBtn);
      }
    }
    if (bar.firstChild) box.appendChild(bar);
  }

  async function read() {
    try {
      st.status = await C.api.getJson('/api/gx/pairing', { cache: 'no-store' });
    } catch (e) {
      st.status = null;
      st.error = e.message;
    }
    render();
  }

  async function pair() {
    const attempt = { cancel: false };
    st.attempt = attempt;
    st.error = '';
    st.note = 'Pairing with the GX\u2026';
    render();
    const r = await pairRun({
      post,
      timers: C.timers,
      cancelled: () => attempt.cancel,
      onWait(payload) {
        st.error = payload.error;
        st.note = 'Corvane tries again every 3 seconds for up to 3 minutes while you open the pairing window on the GX.';
        render();
      },
    });
    st.attempt = null;
    st.note = '';
    if (r.ok) {
      st.error = '';
      st.status = r.payload;
      st.note = 'Paired with the GX.';
      render();
      return;
    }
    st.error = (r.payload && r.payload.error) || 'Pairing failed.';
    if (r.timedOut) st.error += ' Pairing stopped after 3 minutes.';
    else if (attempt.cancel) st.error = 'Pairing stopped.';
    await read();
  }

  async function forget() {
    if (!(await C.confirmAction('Forget the pairing with the GX at ' + st.host + '? Corvane then cannot reach its encrypted MQTT port until you pair again.', { confirmLabel: 'Forget pairing', danger: true }))) return;
    await C.runAction(st, render, {
      call: () => C.api.sendJson('DELETE', '/api/gx/pairing', {}),
      done: 'The pairing was removed.',
      settle: (failure) => (failure ? read() : null),
    });
  }

  C.pairingTime = (text) => {
    const d = new Date(text);
    return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
  };

  C.gxPairing = {
    PAIRING,
    isLoopback,
    formHost,
    pairRun,
    // Called when the Victron GX page shows or its values change.
    update(draft, force) {
      const host = formHost(draft.values());
      const changed = host !== st.host;
      st.host = host;
      if (host === null) {
        render();
        return;
      }
      if (changed || force) {
        if (!st.attempt) st.error = '';
        read();
      } else render();
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
