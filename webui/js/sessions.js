// Past charging sessions, their start times in the installation's time zone
// (shown again in a new zone when it changes) and their cost in the currency
// of the pricing settings. The list is read again when a session ends, which
// every status document tells, whether its readings count or not: a save that
// lets go of the charger ends the session and leaves none behind (or one that
// does not answer).
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let shown = null;
  let currency = '';
  let watching = false;
  let lastSessionId; // undefined until the first snapshot
  let currentSessionId = null;

  // "€1.25": the symbol before the amount, as the schedule's prices read.
  function costText(cost, symbol) {
    return typeof cost === 'number' && Number.isFinite(cost) ? (symbol || '') + cost.toFixed(2) : '—';
  }

  function render(list) {
    const table = C.dom.$('sessions-table');
    if (!table) return;
    const body = table.tBodies[0];
    C.dom.clear(body);
    C.dom.show(C.dom.$('sessions-empty'), list.length === 0);
    // A charger without an energy meter: its sessions' energy is estimated.
    const note = C.dom.$('sessions-estimated');
    if (note) {
      C.dom.setText(note, C.fmt.ESTIMATED_ENERGY);
      C.dom.show(note, list.some((s) => s.energy_estimated === true));
    }
    for (const s of list) {
      const tr = C.dom.make('tr');
      const start = s.start_time ? C.installationTime.format(s.start_time) : '—';
      const dur = s.start_time && s.end_time ? C.fmt.formatDuration((Date.parse(s.end_time) - Date.parse(s.start_time)) / 1000) : '—';
      const energy = C.fmt.sessionEnergy(s.energy_delivered_kwh, s.energy_estimated);
      for (const v of [start, dur, energy, costText(s.cost, currency)]) tr.appendChild(C.dom.make('td', v));
      body.appendChild(tr);
    }
  }

  async function load() {
    if (!C.dom.$('sessions-table')) return;
    if (!watching && C.installationTime.onChange) {
      watching = true;
      C.installationTime.onChange(() => shown && render(shown));
    }
    let answer;
    try {
      // Start times read in the installation's time zone.
      if (C.installationTime.load) await C.installationTime.load();
      answer = await C.api.getJson('/api/sessions?limit=20');
    } catch (_) {
      return;
    }
    shown = Array.isArray(answer) ? answer : (answer && answer.sessions) || [];
    currency = answer && typeof answer.currency === 'string' ? answer.currency : '';
    render(shown);
  }

  // Every status document: a session has ended when the last session is
  // another than the one seen before, or when the session that was under way
  // is no longer (an orderly stop records it, and the service that starts
  // again knows no last session), so the list (shown on the Charging view)
  // is read again.
  const idOf = (x) => (x && typeof x.id === 'string' ? x.id : null);
  function noteSnapshot(s) {
    const session = s && s.session;
    const last = idOf(session && session.last_session);
    const current = idOf(session && session.current_session);
    const first = lastSessionId === undefined;
    const ended = (last !== null && last !== lastSessionId) ||
        (currentSessionId !== null && current !== currentSessionId);
    lastSessionId = last;
    currentSessionId = current;
    if (first || !ended) return;
    if (!C.views || !C.views.current || C.views.current() === 'dashboard') load();
  }

  C.sessions = { load, noteSnapshot, costText };
})(typeof window !== 'undefined' ? window : globalThis);
