// The theme switcher in the top bar.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function toggleTheme() {
    const root = g.document.documentElement;
    const next = root.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    root.setAttribute('data-theme', next);
    try {
      g.localStorage.setItem('corvane-theme', next);
    } catch (_) {
      /* private mode: the choice lasts for this page only */
    }
  }
  C.theme = {
    init() {
      const b = C.dom.$('theme-toggle');
      if (b) b.addEventListener('click', toggleTheme);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
