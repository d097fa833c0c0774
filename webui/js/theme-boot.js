// Applies the saved light or dark theme before the first paint.
(function () {
  'use strict';
  try {
    var saved = window.localStorage.getItem('corvane-theme');
    var dark = saved ? saved === 'dark' : window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  } catch (e) {
    document.documentElement.setAttribute('data-theme', 'light');
  }
})();
