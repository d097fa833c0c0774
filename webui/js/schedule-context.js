// What the schedule means now, on the dashboard while in Scheduled mode, with
// its times in the installation's time zone. The line follows what changes
// it: a new zone (the windows are local times of the installation), settings
// saved in this tab or another of this browser, a change of the service's
// explanation of the present state (a schedule saved in another browser
// that changes what is in force), and the clock: it is read again just after
// the next instant the preview names (a window's start or end, the next
// 15-minute price slot while a price is shown), not by polling.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const HORIZON_MS = 72 * 3600 * 1000;
  const SLOT_MS = 15 * 60 * 1000;
  // Asked this long after a boundary, so that the service has passed it.
  const AFTER_BOUNDARY_MS = 1000;
  let shownFor = null;
  let watching = false;
  let reasonCode;
  let asked = 0;
  let timer = null;

  // With a price limit and no VRM price known, the line says, as the
  // Schedule view does, that price limits need VRM prices.
  function text(p) {
    const when = C.installationTime ? C.installationTime.dayClock : undefined;
    const c = (p && p.current) || {};
    const limited = typeof c.max_price_per_kwh === 'number' || c.reason === 'price_unavailable';
    const note = limited && C.planner.priceSourceNote ? C.planner.priceSourceNote(p) : '';
    return C.planner.priceStatusText(p, null, when) + (note ? ' ' + note : '');
  }

  // How long after the preview `p` was answered its line changes: until
  // just after the first instant it names that lies ahead of the service's
  // own clock (its `horizon_end` less 72 h, so that a browser clock that
  // runs off does not matter); null when it names none.
  function refreshAfter(p) {
    if (!p || !p.current) return null;
    const now = Date.parse(p.horizon_end) - HORIZON_MS;
    if (!Number.isFinite(now)) return null;
    const ahead = [Date.parse(p.next_start), Date.parse(p.next_end)].filter((t) => Number.isFinite(t) && t > now);
    const c = p.current;
    if (typeof c.current_price === 'number' || typeof c.max_price_per_kwh === 'number') ahead.push(Math.floor(now / SLOT_MS) * SLOT_MS + SLOT_MS);
    return ahead.length ? Math.min(...ahead) - now + AFTER_BOUNDARY_MS : null;
  }

  function plan(p) {
    if (timer !== null) C.timers.clearTimeout(timer);
    timer = null;
    const after = p ? refreshAfter(p) : null;
    if (after !== null) timer = C.timers.setTimeout(() => {
      timer = null;
      if (shownFor === 2) show();
    }, after);
  }

  async function show() {
    const box = C.dom.$('schedule-context');
    const mine = ++asked;
    try {
      if (C.installationTime && C.installationTime.load) await C.installationTime.load();
      const p = await C.api.getJson('/api/schedule/preview', { cache: 'no-store' });
      if (mine !== asked || shownFor !== 2) return; // a later read, or left Scheduled mode meanwhile
      C.dom.setText(box, text(p));
      C.dom.show(box, true);
      plan(p);
    } catch (_) {
      if (mine !== asked) return;
      C.dom.show(box, false);
      plan(null);
    }
  }

  function update(snapshot) {
    const box = C.dom.$('schedule-context');
    if (!box) return;
    if (snapshot.mode !== 2) {
      shownFor = null;
      plan(null);
      return C.dom.show(box, false);
    }
    if (!C.planner) return;
    const code = snapshot.status_reason && snapshot.status_reason.code;
    if (shownFor === 2 && code === reasonCode) return;
    reasonCode = code;
    shownFor = 2;
    if (!watching) {
      watching = true;
      if (C.installationTime) C.installationTime.onChange(() => shownFor === 2 && show());
      if (C.api.onSettingsChanged) C.api.onSettingsChanged(() => shownFor === 2 && show());
    }
    return show();
  }
  C.scheduleContext = { update, text, refreshAfter };
})(typeof window !== 'undefined' ? window : globalThis);
