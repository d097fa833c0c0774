// The charger integration section: links to the wizard's "Change charger".
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.settingsIntegration = {
    link() {
      const a = C.dom.make('a', 'Change charger');
      a.href = '/wizard.html';
      return a;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
