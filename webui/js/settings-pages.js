// The tab strip of the settings view.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function renderTabs(names, onPick) {
    const strip = C.dom.$('settings-tabs');
    C.dom.clear(strip);
    for (const n of names) {
      const b = C.dom.make('button', n);
      b.type = 'button';
      b.addEventListener('click', () => onPick(n));
      strip.appendChild(b);
    }
  }
  C.settingsPages = { renderTabs };
})(typeof window !== 'undefined' ? window : globalThis);
