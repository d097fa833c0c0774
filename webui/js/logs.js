// The Logs view: the latest lines of the log, as text.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  async function refresh() {
    const pre = C.dom.$('log-lines');
    try {
      const res = await C.api.rawFetch('/api/logs/tail?lines=200');
      if (res.status === 404) return C.dom.setText(pre, 'Not available in this version yet');
      C.dom.setText(pre, await res.text());
    } catch (_) {
      C.dom.setText(pre, 'Cannot reach Corvane.');
    }
  }
  C.logsView = {
    init() {
      const b = C.dom.$('logs-refresh');
      if (b) b.addEventListener('click', refresh);
      C.views.onOpen('logs', refresh);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
