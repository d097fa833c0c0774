// Shows the "Chargers on this GX" link only where charger management exists:
// the list answers `available` false everywhere but in the default
// installation on a GX.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.gxChargerLink = {
    async init() {
      const link = C.dom.$('chargers-link');
      C.views.onOpen('chargers', () => C.gxChargers && C.gxChargers.render(C.dom.$('chargers-panel')));
      let available = false;
      try {
        const answer = await C.api.getJson('/api/gx/chargers');
        available = !!answer && answer.available !== false;
      } catch (e) {
        // Refused (setup or account not complete) still means the feature
        // exists here: the view says why it cannot be used yet.
        available = e && e.status === 403;
      }
      C.dom.show(link, available);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
