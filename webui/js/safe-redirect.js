// Keeps a redirect target to a relative path of this page's own origin.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  // The path itself when it is safe, else "/".
  function safeRedirect(next, origin) {
    const base = origin || (g.location && g.location.origin) || 'http://localhost';
    if (typeof next !== 'string' || next === '') return '/';
    if (!next.startsWith('/') || next.startsWith('//')) return '/';
    if (/[\u0000-\u001f\u007f\\]/.test(next)) return '/';
    let url;
    try {
      url = new URL(next, base);
    } catch (_) {
      return '/';
    }
    if (url.origin !== new URL(base).origin) return '/';
    if (url.pathname.startsWith('//')) return '/';
    return url.pathname + url.search + url.hash;
  }

  C.safeRedirect = safeRedirect;
})(typeof window !== 'undefined' ? window : globalThis);
