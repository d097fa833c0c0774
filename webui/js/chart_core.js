// Chart data: live points made from snapshots exactly as the server's
// history sampler makes them, merged with the history answer.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const f32 = Math.fround;
  const RETENTION_S = 86400;
  const RANGES = [300, 3600, 21600, 86400];

  function phaseFactor(phases) {
    return phases >= 3 ? 3.0 : 1.0;
  }

  function commandedPower(commanded, phases) {
    if (commanded === 0) return 0.0;
    if (phases === 1 || phases === 3) return f32(f32(commanded * 230) * phaseFactor(phases));
    return undefined;
  }

  // One point from a snapshot; `t` in whole seconds.
  function livePoint(s, nowMs) {
    let t = Date.parse(s.timestamp);
    if (!Number.isFinite(t)) t = nowMs;
    t = Math.floor(t / 1000);
    const phases = s.active_phases | 0;
    const factor = phaseFactor(phases);
    const commanded = f32(s.applied_current);
    const requested = f32(s.set_current);
    const allowed = s.mode === 1 || s.mode === 2 ? commanded : requested;
    const station = f32(s.station_max_current);
    const p = {
      t,
      current: f32(s.ac_current),
      commanded_current: commanded,
      requested_current: requested,
      allowed,
      station,
      phases,
      power: f32(s.ac_power),
      allowed_power: f32(f32(allowed * 230) * factor),
      station_power: f32(f32(station * 230) * factor),
      mode: s.mode,
      pv_excess_w: f32(s.excess_pv_power_w),
    };
    const cp = commandedPower(commanded, phases);
    if (cp !== undefined) p.commanded_power = cp;
    return p;
  }

  // The held points and new ones, by time, without duplicates, cut to the
  // last 24 hours before the newest.
  function mergePoints(held, incoming) {
    const byT = new Map();
    for (const p of held) byT.set(p.t, p);
    for (const p of incoming) byT.set(p.t, p);
    const all = Array.from(byT.values()).sort((a, b) => a.t - b.t);
    if (all.length === 0) return all;
    const cutoff = all[all.length - 1].t - RETENTION_S;
    return all.filter((p) => p.t >= cutoff);
  }

  C.chart = Object.assign(C.chart || {}, { phaseFactor, commandedPower, livePoint, mergePoints, RANGES });
})(typeof window !== 'undefined' ? window : globalThis);
