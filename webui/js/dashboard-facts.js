// The charger facts of the dashboard: the vehicle's state (the EVCS status
// name, under the heading "Vehicle": "Disconnected" means no vehicle is
// plugged in, not a lost charger), power, current, phases,
// session energy.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const STATUS_NAMES = {
    0: 'Disconnected',
    1: 'Connected',
    2: 'Charging',
    3: 'Charged',
    4: 'Waiting for sun',
    5: 'Waiting for card',
    6: 'Waiting to start',
    7: 'Home battery low',
    21: 'Starting to charge',
    22: 'Switching to 3 phases',
    23: 'Switching to 1 phase',
  };
  const num = (v, digits, unit) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) + ' ' + unit : '—');
  function statusName(code) {
    return STATUS_NAMES[code] || (typeof code === 'number' ? 'Status ' + code : '—');
  }
  function render(s) {
    const { $, setText } = C.dom;
    setText($('charger-status'), statusName(s.status));
    setText($('fact-power'), num(s.ac_power, 0, 'W'));
    setText($('fact-current'), num(s.ac_current, 1, 'A'));
    setText($('fact-phases'), typeof s.active_phases === 'number' ? String(s.active_phases) : '—');
    const energy = s.session && s.session.energy_delivered_kwh;
    setText($('fact-energy'), num(energy, 2, 'kWh'));
  }
  C.dashboardFacts = { STATUS_NAMES, statusName, render };
})(typeof window !== 'undefined' ? window : globalThis);
