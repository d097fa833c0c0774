// Demo-charger controls: shown when the demo charger answers.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const STATES = ['disconnected', 'connected', 'ready'];
  async function init() {
    const card = C.dom.$('demo-card');
    const box = C.dom.$('demo-controls');
    let state;
    try {
      state = await C.api.getJson('/api/dummy/state');
    } catch (_) {
      C.dom.show(card, false);
      return;
    }
    C.dom.show(card, true);
    C.dom.clear(box);
    const line = C.dom.make('p', 'Vehicle: ' + (state && state.state ? state.state : JSON.stringify(state)));
    box.appendChild(line);
    for (const s of STATES) {
      const b = C.dom.make('button', s);
      b.type = 'button';
      b.addEventListener('click', async () => {
        try {
          await C.api.sendJson('PUT', '/api/dummy/state', { state: s });
          C.dom.setText(line, 'Vehicle: ' + s);
        } catch (e) {
          C.dom.setText(line, e.message);
        }
      });
      box.appendChild(b);
    }
  }
  C.dummy = { init };
})(typeof window !== 'undefined' ? window : globalThis);
