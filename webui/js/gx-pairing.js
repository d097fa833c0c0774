// GX broker pairing state in the settings view.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.gxPairing = {
    init() {
      C.views.onOpen('config', () => C.showEndpoint(C.dom.$('gx-pairing'), '/api/gx/pairing', 'GX pairing'));
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
