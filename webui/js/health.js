// The Health view: the latest health answer and the poll metrics.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function fill(list, obj) {
    if (!list) return;
    C.dom.clear(list);
    for (const [k, v] of Object.entries(obj || {})) {
      list.appendChild(C.dom.make('dt', k));
      list.appendChild(C.dom.make('dd', v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v)));
    }
  }
  async function open() {
    try {
      fill(C.dom.$('health-list'), await C.api.getJson('/api/health', { cache: 'no-store' }));
    } catch (e) {
      fill(C.dom.$('health-list'), { error: e.message });
    }
    try {
      fill(C.dom.$('metrics-list'), await C.api.getJson('/api/metrics', { cache: 'no-store' }));
    } catch (e) {
      fill(C.dom.$('metrics-list'), { error: e.message });
    }
  }
  C.healthView = {
    init() {
      C.views.onOpen('status', open);
    },
    fill,
  };
})(typeof window !== 'undefined' ? window : globalThis);
