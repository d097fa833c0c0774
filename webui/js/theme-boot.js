// Applies the saved light or dark theme before the first paint. Being the
// first script of every page, it also sees whether the page's own scripts
// and style sheets all arrive: a page loaded while Corvane restarts gets
// its document from one run and misses files that the restart refused, and
// without its scripts it can neither start nor try again. Such a page is
// loaded again as soon as Corvane answers; one that keeps missing them, at
// most three times a minute.
(function () {
  'use strict';
  try {
    var saved = window.localStorage.getItem('corvane-theme');
    var dark = saved ? saved === 'dark' : window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  } catch (e) {
    document.documentElement.setAttribute('data-theme', 'light');
  }

  if (typeof window.addEventListener !== 'function') return;
  var missed = false;
  window.addEventListener('error', function (ev) {
    var t = ev.target;
    if (t && (t.tagName === 'SCRIPT' || (t.tagName === 'LINK' && t.rel === 'stylesheet'))) missed = true;
  }, true);
  var KEY = 'corvane-reloads-for-missed-files';
  function recentReloads() {
    try {
      var list = JSON.parse(window.sessionStorage.getItem(KEY) || '[]');
      return Array.isArray(list) ? list.filter(function (t) { return Date.now() - t < 60000; }) : [];
    } catch (e) {
      return [];
    }
  }
  window.addEventListener('load', function () {
    if (!missed || typeof window.fetch !== 'function') return;
    var reloads = recentReloads();
    if (reloads.length >= 3) return;
    (function again() {
      window.fetch('/api/health', { cache: 'no-store' }).then(function () {
        reloads.push(Date.now());
        try {
          window.sessionStorage.setItem(KEY, JSON.stringify(reloads));
        } catch (e) {
          /* without the count, the page is loaded again all the same */
        }
        window.location.reload();
      }, function () {
        window.setTimeout(again, 2000);
      });
    })();
  });
})();
