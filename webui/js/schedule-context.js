// What the schedule means now, on the dashboard while in Scheduled mode, with
// its times in the installation's time zone. A new zone asks for the preview
// again: the windows are local times of the installation.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let shownFor = null;
  let watching = false;

  // With a price limit and no VRM price known, the line says, as the
  // Schedule view does, that price limits need VRM prices.
  function text(p) {
    const when = C.installationTime ? C.installationTime.dayClock : undefined;
    const c = (p && p.current) || {};
    const limited = typeof c.max_price_per_kwh === 'number' || c.reason === 'price_unavailable';
    const note = limited && C.planner.priceSourceNote ? C.planner.priceSourceNote(p) : '';
    return C.planner.priceStatusText(p, null, when) + (note ? ' ' + note : '');
  }

  async function show() {
    const box = C.dom.$('schedule-context');
    try {
      if (C.installationTime && C.installationTime.load) await C.installationTime.load();
      const p = await C.api.getJson('/api/schedule/preview');
      if (shownFor !== 2) return; // left Scheduled mode meanwhile
      C.dom.setText(box, text(p));
      C.dom.show(box, true);
    } catch (_) {
      C.dom.show(box, false);
    }
  }

  function update(snapshot) {
    const box = C.dom.$('schedule-context');
    if (!box) return;
    if (snapshot.mode !== 2) {
      shownFor = null;
      return C.dom.show(box, false);
    }
    if (shownFor === 2 || !C.planner) return;
    shownFor = 2;
    if (!watching && C.installationTime) {
      watching = true;
      C.installationTime.onChange(() => shownFor === 2 && show());
    }
    return show();
  }
  C.scheduleContext = { update, text };
})(typeof window !== 'undefined' ? window : globalThis);
