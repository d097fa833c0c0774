// The frame around the settings form: the page tabs, the recovery notice
// and the usage-sharing report preview.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const make = (t, x, c) => C.dom.make(t, x, c);

  function renderTabs(pages, current, changedPages, onPick) {
    const strip = C.dom.$('settings-tabs');
    if (!strip) return;
    C.dom.clear(strip);
    strip.setAttribute('role', 'tablist');
    strip.setAttribute('aria-label', 'Settings pages');
    const buttons = pages.map((p) => {
      const b = make('button', p.title);
      b.type = 'button';
      b.id = 'settings-tab-' + p.id;
      b.dataset.tab = p.id;
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-controls', 'settings-form');
      b.setAttribute('aria-selected', String(p.id === current));
      b.tabIndex = p.id === current ? 0 : -1;
      if (changedPages.includes(p.id)) {
        const dot = make('span', ' \u2022', 'tab-changed');
        dot.setAttribute('aria-label', ' (unsaved changes)');
        b.appendChild(dot);
      }
      b.addEventListener('click', () => onPick(p.id));
      strip.appendChild(b);
      return b;
    });
    strip.onkeydown = (ev) => {
      const i = buttons.indexOf(g.document.activeElement);
      if (i < 0 || (ev.key !== 'ArrowRight' && ev.key !== 'ArrowLeft')) return;
      ev.preventDefault();
      const next = buttons[(i + (ev.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
      next.focus();
      onPick(next.dataset.tab);
    };
  }

  const STAGES = {
    read: 'reading config.yaml',
    parse: 'reading its YAML',
    load: 'loading the settings',
    validate: 'checking the settings',
  };

  // The recovery state: the stage, the cause (with its line and column in
  // the file where the service knows them) and the migration notices, with
  // "Reset to defaults" while the service runs in recovery.
  const recoveryPanel = {
    render(rec, loadError) {
      const box = C.dom.$('config-recovery');
      if (!box) return;
      C.dom.clear(box);
      if (!rec) {
        box.hidden = !loadError;
        if (loadError) box.appendChild(make('p', loadError, 'error'));
        return;
      }
      const notices = Array.isArray(rec.notices) ? rec.notices : [];
      box.hidden = !rec.active && notices.length === 0;
      box.dataset.tone = rec.active ? 'warn' : 'info';
      if (rec.active) {
        box.appendChild(make('h2', 'Settings recovery'));
        box.appendChild(make('p', 'Corvane could not load its settings and started with safe defaults. ' +
          'Repair the settings below and save them, or reset them to the defaults: Corvane then restarts with ' +
          'them and leaves settings recovery.'));
        const wizard = make('p', 'To set up the charger again step by step, use ');
        const a = make('a', 'Change charger');
        a.href = '/wizard.html';
        wizard.appendChild(a);
        wizard.appendChild(g.document.createTextNode('.'));
        box.appendChild(wizard);
        const dl = make('dl', null, 'kv');
        const row = (k, v) => {
          if (!v) return;
          dl.appendChild(make('dt', k));
          dl.appendChild(make('dd', v));
        };
        row('Failed while', STAGES[rec.stage] || rec.stage);
        row('Cause', rec.error);
        // The place of a YAML fault, when the service found one.
        if (Number.isInteger(rec.line) && Number.isInteger(rec.column))
          row('Where', 'Line ' + rec.line + ', column ' + rec.column + ' of the file');
        row('File', rec.path);
        box.appendChild(dl);
      } else {
        box.appendChild(make('h2', 'Settings updated'));
      }
      if (notices.length) {
        box.appendChild(make('p', rec.active ? 'Notices of the last settings update:' : 'Corvane updated your settings file:'));
        const ul = make('ul', null, 'recovery-notices');
        for (const n of notices) ul.appendChild(make('li', n));
        box.appendChild(ul);
      }
      if (rec.backup) box.appendChild(make('p', 'The previous file was kept as ' + rec.backup + '.', 'muted'));
      if (rec.active) {
        const b = make('button', 'Reset to defaults', 'danger');
        b.type = 'button';
        b.id = 'recovery-reset';
        b.addEventListener('click', () => C.configActions.reset());
        const bar = make('div', null, 'actions');
        bar.appendChild(b);
        box.appendChild(bar);
      }
    },
  };

  const words = (key) => {
    const s = String(key).replace(/[_.]+/g, ' ').trim();
    return s.charAt(0).toUpperCase() + s.slice(1);
  };

  // The line above the report: whether anything is sent and, while sharing
  // is on, how long the report has been gathered (its observed_minutes).
  function usageText(a) {
    if (!a || !a.enabled) return 'Sharing is off: nothing is sent. This is what a report would hold.';
    const counters = (a.report && a.report.counters) || {};
    const m = counters.observed_minutes;
    if (typeof m !== 'number' || !Number.isFinite(m)) return 'Sharing is on. This is the report being gathered.';
    return 'Sharing is on. Corvane has observed ' + m + ' min of operation for the report below.';
  }

  // The usage-sharing report as the service would send it, readable.
  const productMetrics = {
    async render() {
      const box = C.dom.$('product-metrics');
      if (!box) return;
      C.dom.clear(box);
      box.appendChild(make('h2', 'Usage and diagnostics report'));
      let a;
      try {
        a = await C.api.getJson('/api/product-metrics', { cache: 'no-store' });
      } catch (e) {
        box.appendChild(make('p', e.message, 'error'));
        return;
      }
      box.appendChild(make('p', usageText(a), 'muted'));
      const report = (title, r) => {
        if (!r) return;
        box.appendChild(make('h3', title));
        const dl = make('dl', null, 'kv metrics-report');
        const add = (k, v) => {
          dl.appendChild(make('dt', words(k)));
          dl.appendChild(make('dd', String(v)));
        };
        for (const [k, v] of Object.entries(r.dimensions || {})) add(k, v === '' ? '\u2014' : v);
        const counters = Object.entries(r.counters || {});
        for (const [k, v] of counters) add(k, v);
        if (!dl.firstChild) dl.appendChild(make('dd', 'Nothing recorded yet.', 'muted'));
        box.appendChild(dl);
      };
      report('Report being gathered', a.report);
      if (a.pending_report) report('Report waiting to be sent', a.pending_report);
    },
  };

  C.settingsPages = { renderTabs, words, usageText };
  C.recoveryPanel = recoveryPanel;
  C.productMetrics = productMetrics;
})(typeof window !== 'undefined' ? window : globalThis);
