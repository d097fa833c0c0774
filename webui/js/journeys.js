// The action link of the state panel: setup, settings, health or logs.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.journeys = {
    applyAction(link, action) {
      if (!link) return;
      if (!action) {
        link.hidden = true;
        link.removeAttribute('href');
        return;
      }
      link.hidden = false;
      link.textContent = action.label;
      link.setAttribute('href', action.href);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
