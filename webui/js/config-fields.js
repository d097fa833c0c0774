// Field helpers of the settings editor: one labelled read-only line per value.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function fieldLine(label, value) {
    const row = C.dom.make('label');
    row.appendChild(C.dom.make('span', label + ': ', 'muted'));
    row.appendChild(C.dom.make('span', typeof value === 'object' ? JSON.stringify(value) : String(value)));
    return row;
  }
  C.configFields = { fieldLine };
})(typeof window !== 'undefined' ? window : globalThis);
