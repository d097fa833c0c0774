// Demo-charger controls: the simulated vehicle's state, shown only while the
// demo charger is the charger in force. Every status document says whether
// it is; when that differs from what the card shows (the charger was changed
// in another tab or browser, and the service restarted), the card is read
// again: it comes with the simulated state, or goes.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const STATES = [
    ['disconnected', 'Unplugged'],
    ['connected', 'Plugged in'],
    ['ready', 'Ready to charge'],
    ['offline', 'Charger offline'],
  ];
  // It answers as a charger whose vehicle is at most plugged in and ready:
  // it never reports charging.
  const NOTE = 'The demo charger simulates the vehicle only and never charges it: it shows the vehicle connected at ' +
    'most, its power stays at 0 W and no energy is counted.';
  const label = (name) => (STATES.find((s) => s[0] === name) || [name, name])[1];

  // The card for a GET /api/dummy/state answer: hidden unless `enabled`.
  function render(card, box, answer) {
    const enabled = !!(answer && answer.enabled === true);
    C.dom.show(card, enabled);
    if (card) card.dataset.enabled = String(enabled);
    C.dom.clear(box);
    if (!enabled) return;
    const line = C.dom.make('p', null, 'demo-state');
    line.setAttribute('role', 'status');
    const group = C.dom.make('div', null, 'segmented demo-buttons');
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', 'Simulated vehicle');
    const buttons = [];
    const mark = (state) => {
      C.dom.setText(line, 'Simulated vehicle: ' + (state ? label(state) : 'unknown'));
      for (const b of buttons) b.setAttribute('aria-pressed', String(b.dataset.state === state));
    };
    for (const [state, text] of STATES) {
      const b = C.dom.make('button', text);
      b.type = 'button';
      b.dataset.state = state;
      b.addEventListener('click', async () => {
        for (const x of buttons) x.disabled = true;
        try {
          // The body is the state's name as a JSON string.
          const r = await C.api.sendJson('PUT', '/api/dummy/state', state);
          mark(r && typeof r.state === 'string' ? r.state : state);
        } catch (e) {
          C.dom.setText(line, e.message);
          // Refused as no longer the demo charger: the card follows.
          if (e.status === 409) read();
        }
        for (const x of buttons) x.disabled = false;
      });
      buttons.push(b);
      group.appendChild(b);
    }
    box.appendChild(line);
    box.appendChild(group);
    // Its readings are no charger's: it never charges, so nothing is drawn.
    box.appendChild(C.dom.make('p', NOTE, 'muted demo-note'));
    mark(answer.state);
  }

  // What the card shows (null before the first read), what the last status
  // document said, and whether a read is under way.
  const seen = { shown: null, demo: null, reading: false };

  async function read() {
    if (seen.reading) return;
    seen.reading = true;
    const asked = seen.demo;
    let answer = null;
    try {
      answer = await C.api.getJson('/api/dummy/state', { cache: 'no-store' });
    } catch (_) {
      answer = null;
    }
    seen.reading = false;
    render(C.dom.$('demo-card'), C.dom.$('demo-controls'), answer);
    seen.shown = !!(answer && answer.enabled === true);
    // The charger changed again while it was read.
    if (seen.demo !== asked && seen.demo !== seen.shown) read();
  }

  // Each status document from the service.
  function follow(s) {
    if (!s || typeof s.demo_charger !== 'boolean') return;
    seen.demo = s.demo_charger;
    if (seen.shown !== null && seen.demo !== seen.shown) read();
  }

  C.dummy = { init: read, follow, render, STATES, NOTE };
})(typeof window !== 'undefined' ? window : globalThis);
