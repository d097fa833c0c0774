// The power chart (delivered, allowed, station maximum, PV excess), the
// history range and the redraw pacing.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const SERIES = [
    { key: 'power', label: 'Delivered' },
    { key: 'allowed_power', label: 'Allowed' },
    { key: 'station_power', label: 'Station max' },
    { key: 'pv_excess_w', label: 'PV excess' },
  ];
  let points = [];
  let controller = null;
  let lastDraw = 0;
  let drawTimer = null;

  function range() {
    const sel = C.dom.$('chart-range');
    return sel ? Number(sel.value) : 3600;
  }

  function redraw() {
    drawTimer = null;
    lastDraw = C.timers.now();
    // The axis is the chosen range up to now, however few points there are.
    const to = Math.floor(C.timers.now() / 1000);
    const axis = { from: to - range(), to };
    C.chart.draw(C.dom.$('chart-power'), points, SERIES, 'W', axis);
    C.chart.drawCurrent(points, axis);
  }

  function scheduleDraw() {
    if (drawTimer !== null) return;
    const wait = Math.max(0, lastDraw + C.dashboardState.TIMING.CHART_REDRAW_MS - C.timers.now());
    drawTimer = C.timers.setTimeout(redraw, wait);
  }

  async function loadHistory() {
    if (controller) controller.abort();
    const mine = (controller = typeof AbortController !== 'undefined' ? new AbortController() : null);
    try {
      const answer = await C.api.getJson('/api/history?window=' + range() + '&max_points=5000',
        mine ? { signal: mine.signal } : undefined);
      if (controller !== mine) return;
      points = C.chart.mergePoints(points, (answer && answer.points) || []);
      scheduleDraw();
    } catch (_) {
      /* the live points go on; a later range change retries */
    }
  }

  C.chart = Object.assign(C.chart || {}, {
    init() {
      const sel = C.dom.$('chart-range');
      if (sel)
        sel.addEventListener('change', () => {
          redraw();
          loadHistory();
        });
      // The colours follow the theme.
      if (typeof MutationObserver !== 'undefined')
        new MutationObserver(redraw).observe(g.document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
      if (C.installationTime) {
        C.installationTime.onChange(redraw);
        C.installationTime.load();
      }
      redraw();
      loadHistory();
    },
    loadHistory,
    addLive(snapshot) {
      points = C.chart.mergePoints(points, [C.chart.livePoint(snapshot, C.timers.now())]);
      scheduleDraw();
    },
  });
})(typeof window !== 'undefined' ? window : globalThis);
