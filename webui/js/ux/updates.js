// The Updates view: the update status as the service reports it.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.updatesView = {
    init() {
      C.views.onOpen('updates', () => C.showEndpoint(C.dom.$('updates-panel'), '/api/update/status', 'Update status'));
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
