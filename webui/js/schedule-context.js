// What the schedule means now, on the dashboard while in Scheduled mode.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let shownFor = null;
  async function update(snapshot) {
    const box = C.dom.$('schedule-context');
    if (!box) return;
    if (snapshot.mode !== 2) {
      shownFor = null;
      return C.dom.show(box, false);
    }
    if (shownFor === 2 || !C.planner) return;
    shownFor = 2;
    try {
      const p = await C.api.getJson('/api/schedule/preview');
      C.dom.setText(box, C.planner.priceStatusText(p, null));
      C.dom.show(box, true);
    } catch (_) {
      C.dom.show(box, false);
    }
  }
  C.scheduleContext = { update };
})(typeof window !== 'undefined' ? window : globalThis);
