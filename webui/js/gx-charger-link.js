// Shows the "Chargers on this GX" link only when the instance list answers.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.gxChargerLink = {
    async init() {
      const link = C.dom.$('chargers-link');
      try {
        await C.api.getJson('/api/gx/chargers');
        C.dom.show(link, true);
      } catch (_) {
        C.dom.show(link, false);
      }
      C.views.onOpen('chargers', () => C.gxChargers && C.gxChargers.render(C.dom.$('chargers-panel')));
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
