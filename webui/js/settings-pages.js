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

  // The cause as Settings shows it: the service's message ends by sending
  // the owner to Settings, where this already is. A setting that could not
  // be read is named by its label, with its value and what it takes.
  function causeText(rec) {
    const text = String(rec.error || '').replace(/\s*Open Settings for details\.\s*$/, '');
    const A = C.configActions;
    if (!A) return text;
    // A check that failed ("evcs.start_soc_percent: Must be between 0 and
    // 100 (EVCS register 5066)"): the setting by its label, the check in words.
    const checked = /^([a-z_][a-z0-9_]*(?:\.[a-z0-9_]+|\[\d+\])+): (.+)$/s.exec(text);
    if ((typeof rec.field !== 'string' || !rec.field) && !checked) return text;
    const place = rec.field ? A.placeOf(rec) : { field: checked[1], text: checked[2] };
    const draft = C.configDraft && C.configDraft.current;
    const desc = draft && draft.descOf(place.field);
    const phrase = A.refusalPhrase(place, desc);
    return A.shownSettingName(place.field, desc, draft && draft.schema) + ': ' + phrase + (/[.!?]$/.test(phrase) ? '' : '.');
  }

  const STAGES = {
    read: 'reading config.yaml',
    parse: 'reading its YAML',
    load: 'loading the settings',
    validate: 'checking the settings',
  };

  // What the form holds in recovery: the file's own settings where the
  // service could read them, else the built-in ones; in a page loaded
  // before the service went into recovery (`shownBefore`), the settings it
  // showed then, with the owner's changes.
  function formText(rec, shownBefore) {
    const then = ' Corvane then restarts with them and leaves settings recovery.';
    if (shownBefore) {
      const cause = rec.kept_settings === false
        ? 'Corvane could not read its settings file and runs on the built-in defaults until it is repaired. '
        : 'Corvane could not load its settings and runs on safe defaults until they are repaired. ';
      return make('p', cause + 'The form below holds the settings this page showed before Corvane restarted, ' +
        'with your changes: save them, or reset them to the defaults.' + then);
    }
    if (rec.kept_settings === true)
      return make('p', 'Corvane could not load its settings and runs on safe defaults until they are repaired. ' +
        'The form below holds the settings of your file: repair them and save them, or reset them to the defaults.' + then);
    if (rec.kept_settings === false)
      return make('p', 'Corvane could not read its settings file, so the form below holds the built-in defaults, ' +
        'not your settings: saving it replaces them. Set the settings up again and save them, or reset them to the ' +
        'defaults.' + then);
    return make('p', 'Corvane could not load its settings and started with safe defaults. ' +
      'Repair the settings below and save them, or reset them to the defaults.' + then);
  }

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
        // A draft read before the restart into recovery keeps the settings
        // that page showed; one read since holds what the service holds.
        const current = C.configDraft && C.configDraft.current;
        const shownBefore = !!current && current.inRecovery === false;
        box.appendChild(formText(rec, shownBefore));
        const kept = rec.kept_settings === true && !shownBefore;
        const defaulted = kept && Array.isArray(rec.defaulted) ? rec.defaulted.filter((f) => typeof f === 'string') : [];
        // A schedule window that could not be read is left out whole; any
        // other place shows its default.
        const windowOf = (f) => /^schedule\.items\.(\d+)(?:\.(.+))?$/.exec(f);
        const leftOut = defaulted.filter((f) => { const w = windowOf(f); return w && !w[2]; });
        const shown = defaulted.filter((f) => !leftOut.includes(f));
        if (shown.length) {
          const draft = C.configDraft && C.configDraft.current;
          const named =
              shown.map((f) => C.configActions.shownSettingName(f, windowOf(f) ? null : draft && draft.descOf(f),
                draft && draft.schema));
          box.appendChild(make('p', (shown.length === 1 ? 'This setting of the file could not be used and ' +
            'shows its default: ' : 'These settings of the file could not be used and show their defaults: ') +
            named.join(', ') + '.', 'recovery-defaulted'));
        }
        if (leftOut.length) {
          const numbers = leftOut.map((f) => String(Number(windowOf(f)[1]) + 1));
          const list = numbers.length === 1 ? numbers[0]
            : numbers.slice(0, -1).join(', ') + ' and ' + numbers[numbers.length - 1];
          box.appendChild(make('p', (numbers.length === 1 ? 'Charging window ' + list + ' of the schedule could not ' +
            'be used and is left out.' : 'Charging windows ' + list + ' of the schedule could not be used and are ' +
            'left out.'), 'recovery-left-out'));
        }
        // Where the service answers when the file's address settings are
        // none it can listen at.
        const replaced = Array.isArray(rec.listener_defaulted)
          ? rec.listener_defaulted.filter((f) => f === 'web.host' || f === 'web.port') : [];
        if (replaced.length && rec.web && typeof rec.web === 'object') {
          const draft = C.configDraft && C.configDraft.current;
          const named = replaced.map((f) => C.configActions.shownSettingName(f, draft && draft.descOf(f), draft && draft.schema));
          const at = [];
          // A host that is no address gives this device alone, as at a
          // normal start; a port that is none, the default one.
          if (replaced.includes('web.host')) {
            at.push('bind address ' + rec.web.host + (rec.web.host === '127.0.0.1' ? ' (this device only)' : ''));
          }
          if (replaced.includes('web.port')) at.push('its default port ' + rec.web.port);
          box.appendChild(make('p', 'Corvane cannot answer where your file says (' + named.join(', ') + '), so until the ' +
            'settings are repaired it answers at ' + at.join(' and ') + '.', 'recovery-listener'));
        }
        if (rec.kept_settings === false && rec.kept_file === false) {
          // The service could not read the file: nothing to download.
          box.appendChild(make('p', 'Corvane does not offer your settings file for download: see the cause below.',
            'recovery-no-kept-file'));
        } else if (rec.kept_settings === false) {
          const p = make('p', 'Your file is kept as it was: ');
          p.appendChild(C.api.keptFileLink(g.document, 'recovery-kept-file'));
          p.appendChild(g.document.createTextNode(C.api.KEPT_FILE_TAIL + ' to repair it and upload it with ' +
            '\u201cUpload settings file\u201d.'));
          box.appendChild(p);
        }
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
        row('Cause', causeText(rec));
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

  // The report's classes in words: each dimension's label and the words of
  // its values ("Charger: go-e", not "adapter: goe_http"). A value the page
  // does not know is shown as it is (versions, firmware families).
  const NOT_KNOWN = 'Not known yet';
  const SUPPORT = { supported: 'Supported', unsupported: 'Not supported', unknown: NOT_KNOWN };
  const DIMENSIONS = {
    version: ['Corvane version'],
    channel: ['Release channel', { stable: 'Stable', nightly: 'Nightly', staging: 'Staging' }],
    platform: ['Platform', { venus: 'Victron GX (Venus OS)', linux: 'Linux', other: 'Other' }],
    architecture: ['Processor', { arm: 'ARM, 32-bit', aarch64: 'ARM, 64-bit', x86: 'x86, 32-bit', x86_64: 'x86, 64-bit', other: 'Other' }],
    venus_version: ['Venus OS version', { unknown: 'Not a GX, or not known' }],
    adapter: ['Charger', {
      alfen: 'Alfen', bender_modbus: 'Bender', zaptec_cloud: 'Zaptec (cloud)', easee_cloud: 'Easee (cloud)',
      keba_modbus: 'KEBA', warp_http: 'WARP', goe_http: 'go-e', peblar_http: 'Peblar (HTTP)',
      peblar_modbus: 'Peblar', demo: 'Demo charger',
    }],
    model: ['Charger model', {
      eve: 'Alfen Eve', p30: 'KEBA P30', p40: 'KEBA P40', warp2: 'WARP2', warp3: 'WARP3', goe: 'go-e',
      peblar: 'Peblar', other: 'Another model', unknown: NOT_KNOWN, demo: 'Demo charger',
    }],
    firmware: ['Charger firmware', { unknown: NOT_KNOWN }],
    current_control: ['Current control', SUPPORT],
    enable_control: ['Start and stop', SUPPORT],
    phase_switching: ['Phase switching', SUPPORT],
  };
  // The counters: what each counts, and how its number reads. Counters that
  // are only ever set to 1 say "Yes".
  const POLLS = (n) => n + (n === 1 ? ' poll' : ' polls');
  const TIMES = (n) => n + (n === 1 ? ' time' : ' times');
  const YES = () => 'Yes';
  const COUNTERS = {
    observed_minutes: ['Time observed', (n) => n + ' min'],
    polls: ['Charger polls', (n) => String(n)],
    unavailable_polls: ['Charger not reachable', POLLS],
    stale_polls: ['Charger readings incomplete', POLLS],
    reconnects: ['Charger reconnected', TIMES],
    recoveries: ['Readings complete again', TIMES],
    overruns: ['Polls that took longer than the interval', (n) => String(n)],
    command_confirmed: ['Charger commands confirmed', (n) => String(n)],
    command_failed: ['Charger commands failed', (n) => String(n)],
    poll_under_100ms: ['Polls under 100 ms', (n) => String(n)],
    poll_under_500ms: ['Polls of 100 to 500 ms', (n) => String(n)],
    poll_under_1000ms: ['Polls of 0.5 to 1 s', (n) => String(n)],
    poll_under_5000ms: ['Polls of 1 to 5 s', (n) => String(n)],
    poll_5000ms_plus: ['Polls of 5 s or more', (n) => String(n)],
    mode_manual: ['Manual mode used', YES],
    mode_auto: ['Auto mode used', YES],
    mode_scheduled: ['Scheduled mode used', YES],
    auto_local: ['Auto decided by Corvane', YES],
    auto_gx: ['Auto decided by the GX', YES],
    control_manual: ['Under manual control', POLLS],
    control_corvane: ['Under Auto control by Corvane', POLLS],
    control_gx: ['Under Auto control by the GX', POLLS],
    control_scheduled: ['Under the schedule', POLLS],
    control_unknown: ['Auto without a known controller', POLLS],
    gx_link_up: ['GX control link up', POLLS],
    gx_link_down: ['GX control link down', POLLS],
    gx_link_unknown: ['GX control link not known', POLLS],
    error_charger_connection_lost: ['Charger connection lost', POLLS],
    error_config_recovery: ['In settings recovery', POLLS],
    error_single_phase_verification: ['Single-phase check needed', POLLS],
    error_phase_switching_unsupported: ['Phase switching not supported', POLLS],
    error_gx_data_unavailable: ['GX data missing for Auto', POLLS],
    single_phase_only: ['Single-phase only', YES],
    auto_phase_switch: ['Automatic phase switching on', YES],
    setup_account_errors: ['Setup: account entries refused', (n) => String(n)],
    setup_charger_errors: ['Setup: charger entries refused', (n) => String(n)],
    setup_gx_errors: ['Setup: GX entries refused', (n) => String(n)],
    setup_submit_errors: ['Setup: submissions refused', (n) => String(n)],
    setup_gx_probe_ok: ['Setup: GX tests passed', (n) => String(n)],
    setup_gx_probe_failed: ['Setup: GX tests failed', (n) => String(n)],
    setup_completed: ['Setups completed', (n) => String(n)],
    update_attempted: ['Updates started', (n) => String(n)],
    update_installed: ['Updates installed', (n) => String(n)],
    update_failed: ['Updates failed', (n) => String(n)],
    update_failed_network: ['Updates failed on the network', (n) => String(n)],
    update_failed_validation: ['Updates failed their checks', (n) => String(n)],
    update_failed_io: ['Updates failed writing files', (n) => String(n)],
    update_failed_other: ['Updates failed otherwise', (n) => String(n)],
  };

  // [[label, value in words]] of one report: its dimensions, then its
  // counters, each in the order above; names the page does not know come
  // last, in plain words. `noCharger`: the service sets up no charger (the
  // report still names the charger type of the settings).
  function reportRows(r, noCharger) {
    const rows = [];
    const dims = (r && r.dimensions) || {};
    const counters = (r && r.counters) || {};
    const known = (table, obj, render) => {
      for (const k of Object.keys(table)) if (k in obj) rows.push(render(k, obj[k]));
      for (const k of Object.keys(obj)) if (!(k in table)) rows.push([words(k), String(obj[k])]);
    };
    known(DIMENSIONS, dims, (k, v) => {
      const [label, values] = DIMENSIONS[k];
      const text = v === '' ? '\u2014' : (values && values[v]) || String(v);
      if (k === 'adapter' && noCharger)
        return [label, 'None set up (reported as ' + text + ')'];
      return [label, text];
    });
    known(COUNTERS, counters, (k, v) => {
      const [label, fmt] = COUNTERS[k];
      return [label, typeof v === 'number' ? fmt(v) : String(v)];
    });
    return rows;
  }

  // The line above the report: whether anything is sent and, while sharing
  // is on, how long the report has been gathered (its observed_minutes). A
  // build without an address to send to says so in the service's words,
  // whatever the setting.
  function usageText(a) {
    const unsent = a && a.upload_address_configured === false;
    if (unsent) {
      const note = typeof a.upload_note === 'string' && a.upload_note !== '' ? a.upload_note : 'This build sends no usage reports.';
      return note + ' This is what a report would hold.';
    }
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
      const line = make('p', usageText(a), 'muted');
      line.id = 'product-metrics-state';
      box.appendChild(line);
      const report = (title, r) => {
        if (!r) return;
        box.appendChild(make('h3', title));
        const dl = make('dl', null, 'kv metrics-report');
        for (const [k, v] of reportRows(r, a.charger_set_up === false)) {
          dl.appendChild(make('dt', k));
          dl.appendChild(make('dd', v));
        }
        if (!dl.firstChild) dl.appendChild(make('dd', 'Nothing recorded yet.', 'muted'));
        box.appendChild(dl);
      };
      const unsent = a.upload_address_configured === false;
      report(unsent ? 'What a report would hold' : 'Report being gathered', a.report);
      if (a.pending_report) report('Report waiting to be sent', a.pending_report);
    },
  };

  C.settingsPages = { renderTabs, words, usageText, reportRows, causeText };
  C.recoveryPanel = recoveryPanel;
  C.productMetrics = productMetrics;
})(typeof window !== 'undefined' ? window : globalThis);
