// The settings form: one page of the editor built from the schema and the
// draft. Sections with their descriptions and help, groups, advanced
// sections behind a switch, keys shown only while their switch is on, the
// integration's own members, settings fixed by the deployment, and the
// message under each field.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const state = { page: null, handles: new Map(), errors: new Map(), showAdvanced: false, onDirty: null };

  const firstKeys = ['type', 'enabled'];
  // The request timeout, whose entry the reading age follows as typed.
  const TIMEOUT = 'charger_integration.timeout_ms';
  function orderedFields(list) {
    const rank = (p) => {
      const i = firstKeys.indexOf(p.split('.').pop());
      return i < 0 ? firstKeys.length : i;
    };
    return list.slice().sort((a, b) => rank(a.path) - rank(b.path));
  }

  function sectionHead(fs, key, desc) {
    const legend = C.dom.make('legend', desc.type === 'object' ? desc.title : desc.title);
    fs.appendChild(legend);
    if (desc.type === 'object' && desc.help) {
      const p = C.dom.make('p', desc.help, 'section-desc muted');
      fs.appendChild(p);
    }
    if (desc.type === 'object' && desc.description) fs.appendChild(C.dom.make('p', desc.description, 'section-desc muted'));
    if (desc.advanced) {
      fs.classList.add('advanced');
      const tag = C.dom.make('span', 'Advanced', 'tag');
      legend.appendChild(tag);
    }
  }

  function buildField(draft, path, desc) {
    const schema = draft.schema;
    const values = draft.values();
    const max = path === 'controls.max_set_current' ? C.settingsIntegration.maxSetCurrent(schema, values, draft.config, true) : undefined;
    desc = C.settingsIntegration.timingDesc(schema, values, path, desc, draft.raw[TIMEOUT]);
    desc = C.settingsMap.chargerFieldDesc(draft.raw['charger_integration.type'], path, desc);
    const h = C.configFields.build(desc, {
      path,
      raw: draft.raw[path],
      fixed: C.settingsMap.fixedReason(schema, path),
      max,
      normalize: C.configFields.normalizer(path),
      onChange: (raw, badInput) => {
        if (path === 'charger_integration.type') {
          draft.setIntegrationType(raw);
          render(draft, state.page);
        } else {
          draft.set(path, raw, badInput);
          afterChange(draft, path);
        }
      },
    });
    if (state.errors.has(path)) h.setError(state.errors.get(path));
    state.handles.set(path, h);
    // Leaving a field checks it.
    h.row.addEventListener('focusout', (ev) => {
      if (!h.row.contains(ev.relatedTarget)) checkOne(draft, path);
    });
    return h;
  }

  function checkOne(draft, path) {
    const p = draft.problems().find((x) => x.path === path);
    if (p) state.errors.set(path, p.message);
    else state.errors.delete(path);
    const h = state.handles.get(path);
    if (h) h.setError(p ? p.message : '');
  }

  function afterChange(draft, path) {
    if (state.errors.has(path)) checkOne(draft, path);
    refresh(draft);
  }

  // Which Auto mode group the chosen mode uses: Controlled by the Victron GX
  // charges as Battery-powered until the GX takes over.
  function markModeGroups(form, values) {
    if (!form) return;
    const type = values.evcs && values.evcs.auto_mode_type;
    const used = type === 'gx_controlled' ? 'battery_powered' : type;
    for (const box of form.querySelectorAll('.field-group[data-mode]')) {
      const on = box.dataset.mode === used;
      box.dataset.inUse = String(on);
      C.dom.setText(box.querySelector('.group-state'), on ? ' \u2014 in use' : ' \u2014 not used with the chosen Auto mode');
    }
  }

  // Visibility of fields by integration type and switch, the charging
  // limit's note and the change markers.
  function refresh(draft) {
    const values = draft.values();
    const changed = new Set(draft.changedPaths());
    for (const [path, h] of state.handles) {
      if (path === C.configDraft.CONFIRM) {
        h.row.hidden = String(draft.raw['web.password']) === '';
        continue;
      }
      h.row.hidden = !draft.active(path, values);
      h.row.classList.toggle('changed', changed.has(path));
    }
    // A section whose every field is out of use (the Alfen connection of
    // another integration) is left out with its tests.
    const form = C.dom.$('settings-form');
    if (form)
      for (const fs of form.querySelectorAll('fieldset.settings-section')) {
        const rows = Array.from(fs.querySelectorAll('.field[data-path]')).filter((r) => !r.closest('.list'));
        fs.hidden = rows.length > 0 && rows.every((r) => r.hidden);
      }
    const mx = state.handles.get('controls.max_set_current');
    if (mx) {
      // The bound a value typed there is checked against.
      const limit = C.settingsIntegration.maxSetCurrent(draft.schema, values, draft.config, true);
      mx.setNote(C.configFields.rangeNote(draft.descOf('controls.max_set_current'), limit));
      if (mx.input) {
        if (limit !== null) mx.input.max = String(limit);
        else mx.input.removeAttribute('max');
      }
    }
    // The time limits follow the integration, and the reading age its
    // request timeout.
    for (const path of ['charger_integration.timeout_ms', 'charger_integration.stale_after_ms']) {
      const h = state.handles.get(path);
      if (!h) continue;
      const d = C.settingsIntegration.timingDesc(draft.schema, values, path, draft.descOf(path), draft.raw[TIMEOUT]);
      h.setNote(C.configFields.rangeNote(d));
      if (h.input) {
        h.input.min = String(d.min);
        h.input.max = String(d.max);
      }
    }
    markModeGroups(form, values);
    const unset = C.dom.$('charger-not-set-up');
    if (unset) {
      const note = C.settingsIntegration.notSetUpNote(draft.config, values, draft.raw['modbus.ip']);
      C.dom.setText(unset.firstChild, note || '');
      unset.hidden = !note;
    }
    const guide = C.dom.$('integration-guidance');
    if (guide) C.dom.setText(guide, C.settingsIntegration.guidance(draft.schema, values.charger_integration && values.charger_integration.type));
    if (state.onDirty) state.onDirty(changed.size > 0);
  }

  // Where the Alfen address is asked: that no charger is set up while it is
  // empty, and the way to the setup wizard to choose one.
  function notSetUpNotice() {
    const box = C.dom.make('div', null, 'notice charger-not-set-up');
    box.id = 'charger-not-set-up';
    box.dataset.tone = 'info';
    box.setAttribute('role', 'status');
    box.appendChild(C.dom.make('p', ''));
    const a = C.dom.make('a', 'Set up the charger');
    a.href = '/wizard.html';
    box.appendChild(a);
    box.hidden = true;
    return box;
  }

  // A group of fields under its heading, announced as a group by that
  // heading; a group of one Auto mode says when it is used.
  function groupBox(section, grp) {
    const box = C.dom.make('div', null, 'field-group');
    box.setAttribute('role', 'group');
    const h = C.dom.make('h3', grp.name);
    h.id = 'group-' + section + '-' + grp.name.toLowerCase().replace(/[^a-z0-9]+/g, '-');
    box.setAttribute('aria-labelledby', h.id);
    box.appendChild(h);
    if (grp.mode) {
      box.dataset.mode = grp.mode;
      h.appendChild(C.dom.make('span', '', 'group-state'));
    }
    if (C.settingsMap.ADVANCED_GROUPS.includes(grp.name)) {
      box.classList.add('advanced');
      h.appendChild(C.dom.make('span', 'Advanced', 'tag'));
    }
    if (grp.note) box.appendChild(C.dom.make('p', grp.note, 'group-note muted'));
    return box;
  }

  function render(draft, page) {
    const M = C.settingsMap;
    const form = C.dom.$('settings-form');
    C.dom.clear(form);
    state.page = page;
    state.handles = new Map();
    const schema = draft.schema;
    const sections = M.sectionsOf(schema, page);
    // Advanced sections and groups: the switch is shown when the page has any.
    let advancedCount = 0;
    for (const key of sections) {
      const desc = schema.sections[key];
      const fs = C.dom.make('fieldset', null, 'settings-section');
      fs.dataset.section = key;
      fs.id = 'section-' + key;
      if (desc.advanced) advancedCount++;
      if (desc.type === 'object') {
        sectionHead(fs, key, desc);
        const listed = key === 'charger_integration'
          ? M.chargerFieldOrder(draft.raw['charger_integration.type'], M.fieldsOf(schema, key))
          : orderedFields(M.fieldsOf(schema, key));
        const groups = M.groupsOf(key, listed);
        for (const grp of groups) {
          const box = grp.name ? groupBox(key, grp) : fs;
          if (grp.name) fs.appendChild(box);
          if (box.classList.contains('advanced')) advancedCount++;
          for (const f of grp.fields) {
            box.appendChild(buildField(draft, f.path, f.desc).row);
            if (f.path === 'modbus.ip') box.appendChild(notSetUpNotice());
            if (f.path === 'charger_integration.type') {
              const p = C.dom.make('p', '', 'integration-guidance muted');
              p.id = 'integration-guidance';
              box.appendChild(p);
            }
            if (f.path === 'web.password') {
              const cd = { type: 'string', ui: 'password', title: 'Confirm admin password' };
              const h = C.configFields.build(cd, {
                path: C.configDraft.CONFIRM,
                raw: draft.raw[C.configDraft.CONFIRM],
                fixed: M.fixedReason(schema, 'web.password'),
                onChange: (raw) => {
                  draft.set(C.configDraft.CONFIRM, raw);
                  afterChange(draft, C.configDraft.CONFIRM);
                },
              });
              if (state.errors.has(C.configDraft.CONFIRM)) h.setError(state.errors.get(C.configDraft.CONFIRM));
              state.handles.set(C.configDraft.CONFIRM, h);
              box.appendChild(h.row);
            }
          }
        }
      } else {
        if (desc.advanced) {
          fs.classList.add('advanced');
        }
        fs.classList.add('single');
        fs.appendChild(buildField(draft, key, desc).row);
      }
      if (C.configProbes) C.configProbes.attach(key, fs, draft);
      form.appendChild(fs);
    }
    const toggle = C.dom.$('settings-advanced');
    if (toggle) {
      toggle.checked = state.showAdvanced;
      toggle.closest('label').hidden = advancedCount === 0;
    }
    form.classList.toggle('show-advanced', state.showAdvanced);
    refresh(draft);
  }

  // Messages under fields; `list` replaces every earlier one. Returns the
  // first field shown (its page rendered), or null.
  function showErrors(list) {
    state.errors = new Map(list.map((p) => [p.path, p.message]));
    for (const [path, h] of state.handles) h.setError(state.errors.get(path) || '');
  }

  // One field's message beside the others (none: '' takes it away); false
  // when the page shows no such field.
  function showError(path, message) {
    const h = state.handles.get(path);
    if (!h) return false;
    if (message) state.errors.set(path, message);
    else state.errors.delete(path);
    h.setError(message || '');
    return true;
  }

  function focusField(path) {
    const h = state.handles.get(path);
    if (!h) return false;
    if (h.row.closest('.advanced') && !state.showAdvanced) setAdvanced(true);
    h.focus();
    return true;
  }

  function setAdvanced(on) {
    state.showAdvanced = !!on;
    const form = C.dom.$('settings-form');
    if (form) form.classList.toggle('show-advanced', state.showAdvanced);
    const t = C.dom.$('settings-advanced');
    if (t) t.checked = state.showAdvanced;
  }

  C.configForm = {
    render,
    refresh,
    showErrors,
    showError,
    focusField,
    setAdvanced,
    hasField: (path) => state.handles.has(path),
    errors: () => state.errors,
    page: () => state.page,
    onDirty(fn) {
      state.onDirty = fn;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
