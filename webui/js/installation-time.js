// Times shown in the installation's time zone (from the configuration).
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let zone;
  function format(value) {
    const d = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
    if (Number.isNaN(d.getTime())) return '—';
    try {
      return d.toLocaleString(undefined, zone ? { timeZone: zone } : {});
    } catch (_) {
      return d.toLocaleString();
    }
  }
  C.installationTime = {
    setZone(z) {
      zone = typeof z === 'string' && z ? z : undefined;
    },
    format,
  };
})(typeof window !== 'undefined' ? window : globalThis);
