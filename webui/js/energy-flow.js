// Site power figures from the GX: grid, solar, battery.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function render(s) {
    const box = C.dom.$('energy-flow');
    if (!box) return;
    C.dom.clear(box);
    const add = (label, v, unit) => {
      if (typeof v === 'number' && Number.isFinite(v)) box.appendChild(C.dom.make('span', label + ' ' + Math.round(v) + ' ' + unit));
    };
    add('Grid', s.gx_grid_power_w, 'W');
    add('Solar', s.gx_pv_power_w, 'W');
    add('Battery', s.gx_battery_power_w, 'W');
    add('Battery SoC', s.gx_battery_soc, '%');
    add('PV excess', s.excess_pv_power_w, 'W');
  }
  C.energyFlow = { render };
})(typeof window !== 'undefined' ? window : globalThis);
