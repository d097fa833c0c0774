// The API viewer follows the application's light or dark theme and finds the
// operations on the page's own origin.
(function () {
  'use strict';
  var dark = false;
  try {
    var saved = window.localStorage.getItem('corvane-theme');
    dark = saved ? saved === 'dark' : !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch (e) {
    dark = false;
  }
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  var viewer = document.getElementById('api-viewer');
  if (!viewer) return;
  viewer.setAttribute('server-url', window.location.origin);
  viewer.setAttribute('default-api-server', window.location.origin);
  if (dark) {
    viewer.setAttribute('theme', 'dark');
    viewer.setAttribute('bg-color', '#11161c');
    viewer.setAttribute('text-color', '#d7dee7');
  }
})();
