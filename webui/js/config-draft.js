// The settings draft: the configuration as last read with its schedule and
// settings revisions, every field's entry as typed, whether anything differs from what
// was read, the checks over the whole draft and the configuration to save.
// The draft lives until it is saved or discarded; switching pages keeps it,
// and so does a trip to the sign-in page when the sign-in ends (as does
// the unsaved work of other pages, kept here by kind).
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const CONFIRM = 'web.password_confirm';
  // The request timeout, whose entry the reading age follows as typed.
  const TIMEOUT = 'charger_integration.timeout_ms';

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  function createDraft(schema, config, revision, configRevision) {
    const M = C.settingsMap;
    const F = C.configFields;
    const fields = M.allFields(schema);
    const byPath = new Map(fields.map((f) => [f.path, f.desc]));
    const raw = {};
    const bad = {};
    for (const f of fields) raw[f.path] = F.toRaw(f.desc, M.getPath(config, f.path));
    raw[CONFIRM] = '';
    const initial = clone(raw);

    // The options of a field's check: its path (for the address kind) and,
    // for a number, whether it may be left empty: only when the
    // configuration read holds no number there (an unset optional value).
    const stored = (path) => M.getPath(config, path);
    const checkOpts = (f, extra) =>
      Object.assign({ path: f.path, badInput: bad[f.path], required: stored(f.path) !== null }, extra || {});

    // The configuration as edited, with every entry that passes its checks
    // put in; the charger integration shaped for its type.
    function values() {
      const out = clone(config) || {};
      for (const f of fields) {
        if (same(raw[f.path], initial[f.path])) continue;
        if (F.check(f.desc, raw[f.path], checkOpts(f))) continue;
        const taken = F.normalizer(f.path);
        M.setPath(out, f.path, F.parse(f.desc, taken ? taken(raw[f.path]) : raw[f.path], M.getPath(config, f.path)));
      }
      if (out.charger_integration && typeof out.charger_integration.type === 'string')
        out.charger_integration = C.settingsIntegration.shapeFor(out.charger_integration.type, out.charger_integration);
      return out;
    }

    // Whether a field matters for the draft as it stands: its integration
    // applies and its paired switch, if any, is on.
    function active(path, v) {
      const cur = v || values();
      if (!C.settingsIntegration.applies(path, cur)) return false;
      const sw = M.SWITCH_PAIRS[path];
      return !sw || M.getPath(cur, sw) === true;
    }

    // [{path, message}] for every active, changeable field that fails.
    function problems() {
      const v = values();
      const out = [];
      for (const f of fields) {
        if (!active(f.path, v) || M.fixedReason(schema, f.path)) continue;
        const max = f.path === 'controls.max_set_current' ? C.settingsIntegration.maxSetCurrent(schema, v, config) : undefined;
        const desc = C.settingsIntegration.timingDesc(schema, v, f.path, f.desc, raw[TIMEOUT]);
        const m = F.check(desc, raw[f.path], checkOpts(f, { max }));
        if (m) out.push({ path: f.path, message: m });
      }
      if (byPath.has('web.password') && String(raw['web.password']) !== '' && raw['web.password'] !== raw[CONFIRM])
        out.push({ path: CONFIRM, message: 'Passwords do not match.' });
      const dep = schema && schema.deployment;
      if (dep && dep.on_gx && v.victron_mqtt && v.modbus_server && !v.victron_mqtt.enabled && !v.modbus_server.enabled)
        out.push({ path: 'victron_mqtt.enabled', message: 'Corvane on the GX needs a GX connection: turn on MQTT integration or the Modbus TCP server.' });
      return out;
    }

    return {
      schema,
      config,
      revision,
      configRevision: configRevision || null,
      raw,
      // Under the label the chosen charger type gives it.
      descOf: (path) => M.chargerFieldDesc(raw['charger_integration.type'], path, byPath.get(path)),
      set(path, value, badInput) {
        raw[path] = value;
        bad[path] = !!badInput;
      },
      // The operator picked another integration type: its members start from
      // what was read for that type, or from the type's defaults.
      setIntegrationType(type) {
        raw['charger_integration.type'] = type;
        const saved = config && config.charger_integration && config.charger_integration.type === type ? config.charger_integration : null;
        const start = C.settingsIntegration.shapeFor(type, saved);
        for (const f of fields)
          if (f.path.startsWith('charger_integration.') && f.path !== 'charger_integration.type') {
            const key = f.path.slice('charger_integration.'.length);
            if (key in start) raw[f.path] = F.toRaw(f.desc, start[key]);
          }
      },
      dirty: () => Object.keys(raw).some((k) => !same(raw[k], initial[k])),
      changedPaths: () => Object.keys(raw).filter((k) => !same(raw[k], initial[k])),
      values,
      active,
      problems,
    };
  }

  // Unsaved changes that outlive a trip to the sign-in page (the sign-in
  // ended): the changed entries, passwords and tokens left out, in the
  // tab's own storage until the settings are next read.
  const KEPT = 'corvane.settings-draft';
  function storage() {
    try {
      return g.sessionStorage || null;
    } catch (_) {
      return null;
    }
  }
  const secret = (draft, path) => path === CONFIRM || (draft.descOf(path) || {}).ui === 'password';

  // The changes that a trip to the sign-in page would keep: {entries,
  // secrets (passwords and tokens typed, never kept), storable (the
  // browser keeps storage for the page)}.
  function keepable(draft) {
    const entries = {};
    let secrets = 0;
    if (draft && draft.dirty()) {
      for (const path of draft.changedPaths()) {
        if (secret(draft, path)) secrets += 1;
        else entries[path] = draft.raw[path];
      }
    }
    return { entries, secrets, storable: storage() !== null };
  }

  // Keeps the draft's changes; false when there are some and none could be
  // kept (the browser keeps no storage for the page).
  function keep(draft) {
    if (!draft || !draft.dirty()) return true;
    const { entries, secrets } = keepable(draft);
    const st = storage();
    if (!st) return false;
    try {
      st.setItem(KEPT, JSON.stringify({ entries, secrets }));
      return true;
    } catch (_) {
      return false;
    }
  }

  // The kept changes ({entries, secrets}), taken out of the storage; null
  // when none are kept.
  function takeKept() {
    const st = storage();
    if (!st) return null;
    let rec = null;
    try {
      rec = JSON.parse(st.getItem(KEPT) || 'null');
      st.removeItem(KEPT);
    } catch (_) {
      rec = null;
    }
    if (!rec || !rec.entries || typeof rec.entries !== 'object') return null;
    return { entries: rec.entries, secrets: Number.isInteger(rec.secrets) ? rec.secrets : 0 };
  }

  // Puts kept entries into a draft just read, the integration type first
  // as choosing it does; entries of fields the draft lacks are dropped, and
  // so are passwords and tokens unless `withSecrets` (the entries never left
  // the page). Gives how many were put in.
  function restore(draft, entries, withSecrets) {
    const TYPE = 'charger_integration.type';
    let n = 0;
    if (Object.prototype.hasOwnProperty.call(entries, TYPE) && draft.descOf(TYPE)) {
      draft.setIntegrationType(entries[TYPE]);
      n += 1;
    }
    for (const [path, raw] of Object.entries(entries)) {
      if (path === TYPE) continue;
      if (withSecrets && path === CONFIRM) {
        draft.set(path, raw);
        continue;
      }
      if (!draft.descOf(path) || (secret(draft, path) && !withSecrets)) continue;
      draft.set(path, raw);
      n += 1;
    }
    return n;
  }

  // Whether changes wait in this tab for the settings to be read again
  // (kept over a sign-in), without taking them.
  function waiting() {
    const st = storage();
    if (!st) return false;
    try {
      const rec = JSON.parse(st.getItem(KEPT) || 'null');
      return !!(rec && rec.entries && Object.keys(rec.entries).length);
    } catch (_) {
      return false;
    }
  }

  // Other unsaved work that outlives the same trip, by kind ("wizard": the
  // entries of "Change charger"; "schedule": an open window edit): a record
  // of the page's own making, never holding a password or token, in the
  // tab's storage until the page takes it back. False when it could not be
  // kept.
  const WORK = 'corvane.kept-';
  function keepWork(kind, record) {
    const st = storage();
    if (!st) return false;
    try {
      st.setItem(WORK + kind, JSON.stringify(record));
      return true;
    } catch (_) {
      return false;
    }
  }
  function takeWork(kind) {
    const st = storage();
    if (!st) return null;
    try {
      const rec = JSON.parse(st.getItem(WORK + kind) || 'null');
      st.removeItem(WORK + kind);
      return rec && typeof rec === 'object' ? rec : null;
    } catch (_) {
      return null;
    }
  }

  // The settings that differ between what the draft was read from and
  // `config` (read later), by their labels in the form's order, each once;
  // the schedule and the settings the form does not show are named last.
  // Names a field's own title leaves too short out of its section.
  const CHANGED_LABELS = { 'charger_integration.type': 'Charger integration' };

  function changedSince(draft, config) {
    const M = C.settingsMap;
    const labels = [];
    const add = (l) => {
      if (l && !labels.includes(l)) labels.push(l);
    };
    const shown = new Set();
    // A field under the label its charger type gives it (a draft's own,
    // else by the type of the settings given).
    const type = M.getPath(draft.config, 'charger_integration.type');
    const descOf = (f) => (typeof draft.descOf === 'function' ? draft.descOf(f.path) : M.chargerFieldDesc(type, f.path, f.desc));
    // The charger first: the rest of its settings follow from it.
    const fields = M.allFields(draft.schema).slice().sort((a, b) =>
      (b.path === 'charger_integration.type') - (a.path === 'charger_integration.type'));
    for (const f of fields) {
      shown.add(f.path.split('.')[0]);
      if (!same(M.getPath(draft.config, f.path), M.getPath(config, f.path))) add(CHANGED_LABELS[f.path] || (descOf(f) || {}).title || f.path);
    }
    const before = draft.config || {};
    const now = config || {};
    if (!same(before.schedule, now.schedule)) add('Charging schedule');
    const keys = new Set(Object.keys(before).concat(Object.keys(now)));
    for (const k of keys) {
      if (k === 'schedule' || same(before[k], now[k])) continue;
      if (!shown.has(k) || labels.length === 0) add('other settings');
    }
    return labels;
  }

  // A draft on `config` (read later, with its revisions) that carries the
  // changes of `draft` on top, passwords typed on this page included.
  function rebase(draft, config, revision, configRevision) {
    const next = createDraft(draft.schema, config, revision, configRevision);
    const entries = {};
    for (const path of draft.changedPaths()) entries[path] = draft.raw[path];
    restore(next, entries, true);
    return next;
  }

  C.configDraft = {
    CONFIRM,
    KEPT,
    WORK,
    createDraft,
    keepable,
    keep,
    takeKept,
    waiting,
    restore,
    keepWork,
    takeWork,
    changedSince,
    rebase,
    current: null,
  };
})(typeof window !== 'undefined' ? window : globalThis);
