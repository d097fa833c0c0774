// VRM pricing connection state in the settings view.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.vrmPricing = {
    init() {
      C.views.onOpen('config', () => C.showEndpoint(C.dom.$('vrm-pricing'), '/api/pricing/vrm', 'VRM pricing'));
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
