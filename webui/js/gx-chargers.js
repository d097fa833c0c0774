// The charging-station instances on this GX. Used by the Chargers view and by
// "chargers.html", which loads no helpers.js and so keeps its own 401 rule.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  function toLogin() {
    const l = g.location;
    if (l.pathname !== '/login.html' && l.pathname !== '/login')
      l.replace('/login.html?next=' + encodeURIComponent(l.pathname + l.search + l.hash));
  }

  async function render(panel) {
    if (!panel) return;
    while (panel.firstChild) panel.removeChild(panel.firstChild);
    const p = (t) => {
      const el = g.document.createElement('p');
      el.textContent = t;
      panel.appendChild(el);
    };
    let res;
    try {
      res = await g.fetch('/api/gx/chargers', { credentials: 'same-origin' });
    } catch (_) {
      p('Cannot reach Corvane.');
      return;
    }
    if (res.status === 401) return toLogin();
    if (res.status === 404) return p('Not available in this version yet');
    let payload = null;
    try {
      payload = await res.json();
    } catch (_) {
      /* an empty answer */
    }
    if (!res.ok) return p((payload && typeof payload.error === 'string' && payload.error) || 'GET /api/gx/chargers failed');
    const list = Array.isArray(payload) ? payload : (payload && payload.instances) || [];
    if (list.length === 0) return p('No other chargers on this GX.');
    for (const item of list) {
      const row = g.document.createElement('div');
      row.className = 'charger-row';
      row.textContent = item.name || item.label || JSON.stringify(item);
      panel.appendChild(row);
    }
  }

  C.gxChargers = { render };
  if (g.document && g.document.body && g.document.body.classList.contains('standalone')) {
    g.document.addEventListener('DOMContentLoaded', () => render(g.document.getElementById('chargers-panel')));
  }
})(typeof window !== 'undefined' ? window : globalThis);
