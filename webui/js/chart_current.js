// The current chart: measured, requested, allowed and station maximum.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const SERIES = [
    { key: 'current', label: 'Measured' },
    { key: 'requested_current', label: 'Requested' },
    { key: 'allowed', label: 'Allowed' },
    { key: 'station', label: 'Station max' },
  ];
  C.chart = Object.assign(C.chart || {}, {
    drawCurrent(points, axis) {
      C.chart.draw(C.dom.$('chart-current'), points, SERIES, 'A', axis);
    },
  });
})(typeof window !== 'undefined' ? window : globalThis);
