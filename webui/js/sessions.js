// Past charging sessions, their start times in the installation's time zone
// (shown again in a new zone when it changes).
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let shown = null;
  let watching = false;

  function render(list) {
    const table = C.dom.$('sessions-table');
    if (!table) return;
    const body = table.tBodies[0];
    C.dom.clear(body);
    C.dom.show(C.dom.$('sessions-empty'), list.length === 0);
    for (const s of list) {
      const tr = C.dom.make('tr');
      const start = s.start_time ? C.installationTime.format(s.start_time) : '—';
      const dur = s.start_time && s.end_time ? C.fmt.formatDuration((Date.parse(s.end_time) - Date.parse(s.start_time)) / 1000) : '—';
      const energy = typeof s.energy_delivered_kwh === 'number' ? s.energy_delivered_kwh.toFixed(2) + ' kWh' : '—';
      const cost = typeof s.cost === 'number' ? s.cost.toFixed(2) : '—';
      for (const v of [start, dur, energy, cost]) tr.appendChild(C.dom.make('td', v));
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
    render(shown);
  }
  C.sessions = { load };
})(typeof window !== 'undefined' ? window : globalThis);
