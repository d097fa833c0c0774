// Site power figures from the GX: grid, solar, battery.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  function render(s) {
    const box = C.dom.$('energy-flow');
    if (!box) return;
    C.dom.clear(box);
    const add = (label, v, unit) => {
      if (finite(v)) box.appendChild(C.dom.make('span', label + ' ' + Math.round(v) + ' ' + unit));
    };
    add('Grid', s.gx_grid_power_w, 'W');
    add('Solar', s.gx_pv_power_w, 'W');
    add('Battery', s.gx_battery_power_w, 'W');
    add('Battery SoC', s.gx_battery_soc, '%');
    // The surplus is worked out from the GX's solar and consumption figures:
    // without them there is none to show, not 0 W.
    if (finite(s.gx_pv_power_w) && finite(s.gx_ac_consumption_w)) add('PV excess', s.excess_pv_power_w, 'W');
  }
  C.energyFlow = { render };
})(typeof window !== 'undefined' ? window : globalThis);
