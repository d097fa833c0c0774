// View switching by the address fragment: "#name" or "#view=name".
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const TITLES = {
    dashboard: 'Charging',
    planner: 'Schedule',
    config: 'Settings',
    updates: 'Updates',
    status: 'Health',
    logs: 'Logs',
    chargers: 'Chargers on this GX',
  };
  const ALIASES = { charging: 'dashboard', schedule: 'planner', settings: 'config', system: 'status' };
  const NAV_PARENT = { logs: 'status', updates: 'status', chargers: 'status' };

  function parseHash(hash) {
    const h = (hash || '').replace(/^#/, '');
    const params = new URLSearchParams(h.includes('=') ? h : '');
    let name = params.get('view');
    if (name === null && !h.includes('=')) name = h;
    if (name === null && params.has('config-tab')) name = 'config';
    name = ALIASES[name] || name;
    return TITLES[name] ? name : 'dashboard';
  }

  const listeners = {};
  let current = null;

  function show(name) {
    const doc = g.document;
    for (const s of doc.querySelectorAll('section.view')) s.hidden = s.dataset.view !== name;
    // The view's own entry is the page; the entry it sits under (Health for
    // Logs) is marked as the current one of its group, in a quieter style.
    const parent = NAV_PARENT[name];
    for (const a of doc.querySelectorAll('[data-nav]')) {
      if (a.dataset.nav === name)
        a.setAttribute('aria-current', 'page');
      else if (parent && a.dataset.nav === parent)
        a.setAttribute('aria-current', 'true');
      else a.removeAttribute('aria-current');
    }
    C.dom.setText(C.dom.$('view-title'), TITLES[name]);
    doc.title = TITLES[name] + ' \u00b7 Corvane';
    const changed = current !== name;
    current = name;
    if (changed) for (const fn of listeners[name] || []) fn();
  }

  C.views = {
    TITLES,
    parseHash,
    current: () => current,
    onOpen(name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
    },
    init() {
      g.addEventListener('hashchange', () => show(parseHash(g.location.hash)));
      show(parseHash(g.location.hash));
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
