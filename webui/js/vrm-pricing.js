// The VRM pricing panel of the settings view: the connection state with the
// price of the current slot, "Connect to VRM" (or "Replace VRM connection")
// with a token and an optional Portal ID, "Refresh status" and
// "Disconnect VRM" after a confirmation.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const make = (t, x, c) => C.dom.make(t, x, c);
  const st = { status: null, error: '', note: '', busy: false, askPortal: false, built: false };

  // The connect body as the inputs hold them; null while the token is blank.
  function connectBody(token, portal) {
    const t = String(token || '').trim();
    if (t === '') return null;
    const p = String(portal || '').trim();
    return { token: t, portal_id: p === '' ? null : p };
  }

  function statusLines(s) {
    if (!s) return [];
    if (!s.connected) return ['Not connected to VRM. Session prices use the static rate.'];
    const lines = ['Connected to VRM installation ' + (s.portal_id || '') + (s.site_id !== null && s.site_id !== undefined ? ' (site ' + s.site_id + ')' : '') + '.'];
    const d = C.configDraft && C.configDraft.current;
    const currency = d && d.config && d.config.pricing ? d.config.pricing.currency_symbol : '';
    lines.push(typeof s.current_rate === 'number' ? 'Current import price: ' + C.fmt.pricePerKwh(currency, s.current_rate) + '.'
      : 'No VRM price for the current 15 minutes.');
    if (s.last_updated) lines.push('Last updated ' + C.pairingTime(s.last_updated) + '.');
    return lines;
  }

  function build() {
    const box = C.dom.$('vrm-pricing');
    if (!box || st.built) return;
    st.built = true;
    box.appendChild(make('h2', 'VRM prices'));
    const state = make('div', null, 'vrm-state');
    state.id = 'vrm-state';
    box.appendChild(state);
    // A label, its input and the help under it.
    const field = (parent, id, label, type, help) => {
      const l = make('label', label);
      l.htmlFor = id;
      const input = g.document.createElement('input');
      input.type = type;
      input.id = id;
      input.autocomplete = 'off';
      parent.appendChild(l);
      parent.appendChild(input);
      parent.appendChild(make('p', help, 'muted field-desc'));
      return input;
    };
    const form = make('div', null, 'vrm-connect');
    field(form, 'vrm-token', 'VRM access token', 'password', 'Create the token in VRM under Preferences \u2192 Integrations \u2192 Access tokens.');
    const portalRow = make('div', null, 'vrm-portal');
    portalRow.id = 'vrm-portal-row';
    field(portalRow, 'vrm-portal', 'VRM Portal ID', 'text', 'Shown on the GX under Settings \u2192 VRM online portal.').spellcheck = false;
    form.appendChild(portalRow);
    box.appendChild(form);
    const msg = make('p', '', 'vrm-message');
    msg.id = 'vrm-message';
    msg.setAttribute('role', 'status');
    box.appendChild(msg);
    const bar = make('div', null, 'actions');
    const btn = (id, text, cls, fn) => {
      const b = make('button', text, cls);
      b.type = 'button';
      b.id = id;
      b.addEventListener('click', fn);
      bar.appendChild(b);
      return b;
    };
    btn('vrm-connect', 'Connect to VRM', 'primary', connect);
    btn('vrm-refresh', 'Refresh status', '', () => refresh());
    btn('vrm-disconnect', 'Disconnect VRM', 'danger', disconnect);
    box.appendChild(bar);
  }

  function render() {
    build();
    const state = C.dom.$('vrm-state');
    if (!state) return;
    C.dom.clear(state);
    for (const l of statusLines(st.status)) state.appendChild(make('p', l));
    if (st.status && st.status.connected && st.status.error) state.appendChild(make('p', 'Last VRM problem: ' + st.status.error, 'muted'));
    const connected = !!(st.status && st.status.connected);
    C.dom.setText(C.dom.$('vrm-connect'), connected ? 'Replace VRM connection' : 'Connect to VRM');
    C.dom.$('vrm-disconnect').hidden = !connected;
    C.dom.$('vrm-portal-row').hidden = !st.askPortal;
    const msg = C.dom.$('vrm-message');
    C.dom.setText(msg, st.error || st.note);
    msg.className = 'vrm-message ' + (st.error ? 'error' : 'muted');
    for (const id of ['vrm-connect', 'vrm-refresh', 'vrm-disconnect']) C.dom.$(id).disabled = st.busy;
  }

  async function refresh() {
    st.error = '';
    try {
      st.status = await C.api.getJson('/api/pricing/vrm', { cache: 'no-store' });
    } catch (e) {
      st.error = e.message;
    }
    render();
  }

  async function connect() {
    const tokenEl = C.dom.$('vrm-token');
    const body = connectBody(tokenEl.value, C.dom.$('vrm-portal').value);
    if (!body) {
      st.error = 'Enter a VRM access token.';
      st.note = '';
      render();
      tokenEl.focus();
      return;
    }
    await C.runAction(st, render, {
      working: 'Connecting to VRM\u2026',
      call: () => C.api.sendJson('POST', '/api/pricing/vrm/connect', body),
      done: 'Connected to VRM.',
      settle(failure) {
        if (!failure) st.askPortal = false;
        else if (failure.payload && failure.payload.portal_id_required === true) st.askPortal = true;
        tokenEl.value = '';
      },
    });
    if (st.askPortal && st.error) C.dom.$('vrm-portal').focus();
  }

  async function disconnect() {
    if (!(await C.confirmAction('Disconnect from VRM? Session prices then use the static rate.', { confirmLabel: 'Disconnect VRM', danger: true }))) return;
    await C.runAction(st, render, {
      call: () => C.api.sendJson('POST', '/api/pricing/vrm/disconnect', {}),
      done: 'Disconnected from VRM.',
    });
  }

  C.vrmPricing = { connectBody, statusLines, refresh };
})(typeof window !== 'undefined' ? window : globalThis);
