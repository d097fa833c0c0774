// The vehicle as the GX reports it, when it does.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function render(s) {
    const box = C.dom.$('vehicle-info');
    const v = s.vehicle;
    if (!box) return;
    if (!v || typeof v !== 'object') return C.dom.show(box, false);
    const parts = [];
    if (typeof v.soc === 'number') parts.push('Vehicle ' + Math.round(v.soc) + '%');
    if (typeof v.range_km === 'number') parts.push(Math.round(v.range_km) + ' km');
    if (typeof v.state === 'string') parts.push(v.state);
    C.dom.setText(box, parts.join(' \u00b7 '));
    C.dom.show(box, parts.length > 0);
  }
  C.vehicle = { render };
})(typeof window !== 'undefined' ? window : globalThis);
