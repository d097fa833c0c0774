// The charger facts of the dashboard: the vehicle's state (the EVCS status
// name, under the heading "Vehicle": "Disconnected" means no vehicle is
// plugged in, not a lost charger; under "Charger" what the charger waits
// for), power, current, phases, session energy (marked where it is
// estimated from the charging power).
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
  // What the status card says of the status in snapshot `s`: its name,
  // except that "Waiting to start" after a stop (start/stop off) waits for
  // nothing Corvane would do: charging stays stopped until it is started.
  function statusText(s) {
    if (s && s.status === 6 && s.start_stop === 0) return 'Charging stopped';
    return statusName(s && s.status);
  }
  const num = (v, digits, unit) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) + ' ' + unit : '—');
  function statusName(code) {
    return STATUS_NAMES[code] || (typeof code === 'number' ? 'Status ' + code : '—');
  }
  // The heading of the status: the vehicle's state while the status is one
  // (plugged in or not, charging, charged); what the charger waits for or
  // does otherwise ("Home battery low" is the home's battery, not the
  // vehicle's).
  const VEHICLE_STATES = [0, 1, 2, 3];
  const statusHeading = (code) => (typeof code === 'number' && !VEHICLE_STATES.includes(code) ? 'Charger' : 'Vehicle');
  const phaseCount = (v) => (Number.isInteger(v) && v >= 1 && v <= 3 ? v : null);
  // The phases in use: those the charger reports switched, else those its
  // readings show current on (a charger without phase readback reports 0
  // switched), else none known.
  function phasesText(s) {
    const n = phaseCount(s.active_phases) || phaseCount(s.detected_phases);
    return n === null ? '—' : String(n);
  }
  // A session is under way while the snapshot carries its record; after it
  // ended the snapshot holds only a zero time.
  function sessionActive(s) {
    const sess = s.session;
    return !!(sess && typeof sess === 'object' && (sess.current_session || sess.start_ts));
  }
  function render(s) {
    const { $, setText } = C.dom;
    setText($('charger-status'), statusText(s));
    setText($('charger-status-label'), statusHeading(s.status));
    setText($('fact-power'), num(s.ac_power, 0, 'W'));
    setText($('fact-current'), num(s.ac_current, 1, 'A'));
    setText($('fact-phases'), phasesText(s));
    const active = sessionActive(s);
    const current = active ? s.session.current_session : null;
    const estimated = !!(current && current.energy_estimated === true);
    const energy = $('fact-energy');
    setText(energy, active ? C.fmt.sessionEnergy(s.session.energy_delivered_kwh, estimated) : '—');
    if (energy) {
      if (estimated) energy.title = C.fmt.ESTIMATED_ENERGY;
      else energy.removeAttribute('title');
    }
    const sec = active ? s.session.charging_time_sec : null;
    setText($('fact-session-time'), Number.isFinite(sec) ? C.fmt.formatDuration(sec) : '—');
  }
  // No charger: every reading goes.
  function clear() {
    const { $, setText } = C.dom;
    setText($('charger-status-label'), 'Vehicle');
    for (const id of ['charger-status', 'fact-power', 'fact-current', 'fact-phases', 'fact-energy', 'fact-session-time'])
      setText($(id), '—');
  }
  C.dashboardFacts = { STATUS_NAMES, statusName, statusText, statusHeading, phasesText, sessionActive, render, clear };
})(typeof window !== 'undefined' ? window : globalThis);
