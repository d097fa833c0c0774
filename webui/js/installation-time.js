// Times shown in the installation's time zone (the configuration's
// `timezone`), not the browser's.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let zone;
  let loading = null;
  const listeners = [];

  function toDate(value) {
    return typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  }

  function withZone(options) {
    return zone ? Object.assign({ timeZone: zone }, options) : options;
  }

  function format(value) {
    const d = toDate(value);
    if (Number.isNaN(d.getTime())) return '—';
    try {
      return d.toLocaleString(undefined, withZone({}));
    } catch (_) {
      return d.toLocaleString();
    }
  }

  // Fixed forms, the same in every browser language: "14:05", "14:05:09"
  // and "Wed 17 Dec, 14:05".
  const CLOCK = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  const CLOCK_SECONDS = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' };
  const DAY_CLOCK = { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  function formatWith(value, options) {
    const d = toDate(value);
    if (Number.isNaN(d.getTime())) return '—';
    try {
      return new Intl.DateTimeFormat('en-GB', withZone(options)).format(d);
    } catch (_) {
      return new Intl.DateTimeFormat('en-GB', options).format(d);
    }
  }
  const clock = (value) => formatWith(value, CLOCK);
  const dayClock = (value) => formatWith(value, DAY_CLOCK);
  const clockSeconds = (value) => formatWith(value, CLOCK_SECONDS);
  // A time as a "since" names it: "14:05" while less than a day has passed,
  // then with its day, "Wed 17 Dec, 14:05" (as the service says it too).
  const DAY_MS = 86400000;
  const since = (value, nowMs) => (nowMs - toDate(value).getTime() < DAY_MS ? clock(value) : dayClock(value));

  function setZone(z) {
    const next = typeof z === 'string' && z ? z : undefined;
    if (next === zone) return;
    zone = next;
    for (const fn of listeners) fn(zone);
  }

  // Reads the zone from the configuration once; later calls share that read,
  // until settings are saved, replaced or reset (here or in another tab of
  // this browser): then the zone is read again.
  function load() {
    if (!loading) {
      loading = C.api
        .getJson('/api/config')
        .then((cfg) => setZone(cfg && cfg.timezone))
        .catch(() => {
          loading = null;
        });
    }
    return loading;
  }
  // Read again after a change of settings; a service that restarts for
  // them answers once it is back, so a failed read is tried again a while.
  const RETRY_MS = 2000;
  const RETRIES = 45;
  let retry = null;
  function reload(left) {
    if (retry !== null) C.timers.clearTimeout(retry);
    retry = null;
    loading = C.api
      .getJson('/api/config', { cache: 'no-store' })
      .then((cfg) => setZone(cfg && cfg.timezone))
      .catch(() => {
        loading = null;
        if (left > 0) retry = C.timers.setTimeout(() => reload(left - 1), RETRY_MS);
      });
  }
  if (C.api && C.api.onSettingsChanged) C.api.onSettingsChanged(() => reload(RETRIES));

  C.installationTime = {
    setZone,
    zone: () => zone,
    load,
    onChange: (fn) => listeners.push(fn),
    format,
    clock,
    clockSeconds,
    dayClock,
    since,
  };
})(typeof window !== 'undefined' ? window : globalThis);
