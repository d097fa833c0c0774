// Why the phase choice is unavailable, if it is.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  // A refusal text, or null when the phase choice may send.
  function phaseBlock(s, phaseReadbackFresh) {
    if (s.single_phase_only === true) return 'Single-phase only';
    const caps = s.charger_capabilities || {};
    if (caps.phase_switching === 'unsupported') return 'Not supported by this charger integration';
    if (s.evcs && s.evcs.phases && s.evcs.phases.blocked_by === 'off') return 'Multiple relay charging is off in Settings';
    if (!phaseReadbackFresh || (s.active_phases !== 1 && s.active_phases !== 3)) return 'Phase readback unavailable';
    if (s.mode === 1) return 'Set by Auto. Switch to Manual or Scheduled to change it.';
    return null;
  }
  C.singlePhase = { phaseBlock };
})(typeof window !== 'undefined' ? window : globalThis);
