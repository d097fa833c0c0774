// The shape of the settings editor, read from the settings schema: its pages
// (by section category), the sections of each page in a fixed reading order,
// the fields of a section, the keys shown only while a switch is on, the
// settings fixed by the deployment, and dotted-path access to the
// configuration.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  // Pages of the editor; "planner" sections live on the Schedule page.
  const PAGES = Object.freeze([
    { id: 'corvane', title: 'Corvane' },
    { id: 'charger', title: 'Charger' },
    { id: 'victron_gx', title: 'Victron GX' },
  ]);

  // The order in which sections are read on their page; a section the list
  // does not know comes last, alphabetically.
  const SECTION_ORDER = [
    'charger_integration', 'modbus', 'defaults', 'device_instance',
    'controls', 'evcs', 'timezone', 'poll_interval_ms', 'pricing', 'web', 'updates', 'product_metrics_enabled',
    'logging', 'persistence_path',
    'victron_gx', 'modbus_server', 'victron_mqtt', 'position',
  ];

  // key -> the switch that must be on for the key to matter.
  const SWITCH_PAIRS = Object.freeze({
    'evcs.battery_grid_power_timeout_min': 'evcs.allow_battery_grid_power',
    'evcs.low_excess_power_w': 'evcs.allow_low_excess_solar',
    'evcs.emulated_battery_power_w': 'evcs.battery_emulation',
    'evcs.emulated_battery_soc_percent': 'evcs.battery_emulation',
    'evcs.feed_in_detection_grid_w': 'evcs.feed_in_detection',
  });

  // The Auto mode section under headings of its own: each field beside the
  // fields of the Auto mode it belongs to, in reading order, so that the
  // Feed-in and the Battery-powered "Start delay (s)" never stand side by
  // side. A key missing here is shown after the groups.
  const SECTION_GROUPS = Object.freeze({
    evcs: [
      { name: 'Auto mode', keys: ['auto_mode_type', 'start_delay_max_s', 'start_abort_delay_s', 'allow_battery_grid_power',
        'battery_grid_power_timeout_min', 'on_grid_detection_threshold_w'] },
      { name: 'Home battery', keys: ['start_soc_percent', 'off_grid_min_soc_percent', 'full_battery_soc_percent',
        'battery_emulation', 'emulated_battery_power_w', 'emulated_battery_soc_percent'] },
      { name: 'Feed-in', mode: 'feed_in', note: 'Used while Auto mode is Feed-in.',
        keys: ['feed_in_start_delay_s', 'feed_in_stop_delay_s', 'feed_in_start_grid_1p_w', 'feed_in_start_grid_3p_w',
          'feed_in_increase_grid_w', 'feed_in_decrease_grid_w', 'feed_in_battery_discharge_w', 'feed_in_current_step_a',
          'feed_in_time_step_ms'] },
      { name: 'Battery-powered', mode: 'battery_powered',
        note: 'Used while Auto mode is Battery-powered, and while it is Controlled by the Victron GX until the GX takes over.',
        keys: ['battery_start_delay_s', 'battery_stop_delay_s', 'sun_power_start_w', 'grid_start_threshold_w',
          'balance_power_w', 'balance_soc_max_percent', 'battery_decrease_threshold_w', 'grid_decrease_threshold_w',
          'discharge_detect_s', 'next_try_timeout_s', 'battery_time_step_s', 'battery_current_step_a',
          'allow_low_excess_solar', 'low_excess_power_w', 'feed_in_detection', 'feed_in_detection_grid_w'] },
      { name: 'Phase switching', keys: ['multiple_relay_charging', 'manual_mode_phase', 'auto_mode_phase',
        'three_phase_power_w', 'single_phase_power_w', 'phase_conditions_delay_s', 'phase_switch_interval_s',
        'relay_switch_delay_s', 'relays_off_delay_ms'] },
      { name: 'Overload protection', keys: ['overload_protection', 'input_current_limit_a', 'overload_cutoff_delay_s',
        'overload_restart_delay_s', 'overload_reduction_percent', 'overload_reduction_count',
        'overload_reduction_timeout_min'] },
      { name: 'Inverter temperature', keys: ['inverter_temperature_protection', 'inverter_temperature_hold_s'] },
    ],
    // The web interface in reading order (the schema document lists its
    // fields alphabetically): where it answers, then the sign-in switch and
    // the account it asks for.
    web: [{ name: '', keys: ['host', 'port', 'auth_enabled', 'username', 'password', 'cors_allowed_origins'] }],
  });

  // The fields of each charger type as "Change charger" and Settings show
  // them: in one order (the address or the account, the user name, the
  // password, the charger ID, then the rest) and each under one label.
  const MODBUS_FIELDS = ['host', 'port', 'timeout_ms', 'stale_after_ms'];
  const CHARGER_FIELDS = Object.freeze({
    dummy: [],
    alfen: [],
    zaptec_cloud: ['username', 'password', 'charger_id', 'timeout_ms', 'stale_after_ms'],
    easee_cloud: ['username', 'password', 'charger_id', 'model', 'authorize', 'smart_charging_light', 'timeout_ms', 'stale_after_ms'],
    keba_modbus: MODBUS_FIELDS,
    bender_modbus: MODBUS_FIELDS,
    peblar_modbus: ['host', 'port', 'unit_id', 'timeout_ms', 'stale_after_ms'],
    goe_http: ['url', 'timeout_ms', 'stale_after_ms'],
    warp_http: ['url', 'username', 'password', 'meter_index', 'timeout_ms', 'stale_after_ms'],
  });
  const CHARGER_LABELS = Object.freeze({
    url: 'Charger HTTP address', host: 'Charger IP address', port: 'Charger TCP port', unit_id: 'Modbus unit ID',
    charger_id: 'Charger ID', model: 'Easee model', authorize: 'Authorize charging', smart_charging_light: 'Smart charging light',
  });
  // The label of a charger type's field (`key` of charger_integration), or
  // null where the settings schema's title stands: a WARP asks for the
  // charger's own login, the clouds for an account.
  function chargerFieldLabel(type, key) {
    if (key === 'username') return type === 'warp_http' ? 'Charger user name' : 'Account user name';
    if (key === 'password') return type === 'warp_http' ? 'Charger password' : 'Account password';
    return Object.prototype.hasOwnProperty.call(CHARGER_LABELS, key) ? CHARGER_LABELS[key] : null;
  }
  // A charger_integration field's descriptor under the label of `type`.
  function chargerFieldDesc(type, path, desc) {
    const m = /^charger_integration\.(.+)$/.exec(String(path || ''));
    const label = m && desc ? chargerFieldLabel(type, m[1]) : null;
    return label && desc.title !== label ? Object.assign({}, desc, { title: label }) : desc;
  }
  // The fields of the charger section in that order for `type`: the type
  // first, then its own fields, then the others (which it does not show).
  function chargerFieldOrder(type, fields) {
    const own = CHARGER_FIELDS[type] || [];
    const rank = (f) => {
      const key = f.path.slice(f.path.indexOf('.') + 1);
      if (key === 'type') return -1;
      const i = own.indexOf(key);
      return i < 0 ? own.length : i;
    };
    return fields.slice().sort((a, b) => rank(a) - rank(b));
  }

  // Groups of fields (the descriptors' `group`) shown only with the advanced
  // settings, as advanced sections are.
  const ADVANCED_GROUPS = Object.freeze(['Advanced Control Loop']);

  // The fields of a section in groups: [{name, note, mode, fields}]. A
  // section the page groups itself takes its table; any other groups by the
  // descriptors' own `group` members, in their order, "" for none.
  function groupsOf(section, fields) {
    const table = SECTION_GROUPS[section];
    const groups = [];
    if (table) {
      const byKey = new Map(fields.map((f) => [f.path.slice(section.length + 1), f]));
      for (const grp of table) {
        const list = grp.keys.filter((k) => byKey.has(k)).map((k) => byKey.get(k));
        for (const k of grp.keys) byKey.delete(k);
        if (list.length) groups.push({ name: grp.name, note: grp.note || '', mode: grp.mode || '', fields: list });
      }
      if (byKey.size) groups.push({ name: 'More settings', note: '', mode: '', fields: Array.from(byKey.values()) });
      return groups;
    }
    for (const f of fields) {
      const name = f.desc.group || '';
      let grp = groups.find((x) => x.name === name);
      if (!grp) groups.push((grp = { name, note: '', mode: '', fields: [] }));
      grp.fields.push(f);
    }
    return groups;
  }

  const isPage = (id) => PAGES.some((p) => p.id === id);

  function sectionsOf(schema, page) {
    const sections = (schema && schema.sections) || {};
    const keys = Object.keys(sections).filter((k) => sections[k] && sections[k].category === page);
    const rank = (k) => {
      const i = SECTION_ORDER.indexOf(k);
      return i < 0 ? SECTION_ORDER.length : i;
    };
    return keys.sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
  }

  // The fields of a section as {path, desc}: one per entry of `fields` for a
  // section of type "object", the section itself for a single setting.
  function fieldsOf(schema, section) {
    const desc = schema && schema.sections && schema.sections[section];
    if (!desc) return [];
    if (desc.type !== 'object') return [{ path: section, desc }];
    return Object.entries(desc.fields || {}).map(([k, d]) => ({ path: section + '.' + k, desc: d }));
  }

  // Every editable field of every page.
  function allFields(schema) {
    const out = [];
    for (const p of PAGES) for (const s of sectionsOf(schema, p.id)) out.push(...fieldsOf(schema, s));
    return out;
  }

  function fixedReason(schema, path) {
    const dep = schema && schema.deployment;
    if (!dep) return null;
    if (dep.fixed && typeof dep.fixed[path] === 'string') return dep.fixed[path];
    if (dep.gx_connection === 'mqtt' && (path === 'victron_mqtt.enabled' || path === 'modbus_server.enabled'))
      return 'Corvane installed on this GX connects to it over MQTT.';
    return null;
  }

  // The page that holds a field named by a server error ("evcs.x",
  // "schedule.items[2].start_time", "timezone"); null when none does.
  function pageOfField(schema, field) {
    if (typeof field !== 'string' || field === '') return null;
    const section = field.replace(/^\.+/, '').split(/[.[]/)[0];
    const desc = schema && schema.sections && schema.sections[section];
    return desc && isPage(desc.category) ? desc.category : null;
  }

  function tabFromHash(hash) {
    const h = (hash || '').replace(/^#/, '');
    const tab = new URLSearchParams(h.includes('=') ? h : '').get('config-tab');
    return isPage(tab) ? tab : PAGES[0].id;
  }

  const split = (path) => path.split('.');
  function getPath(obj, path) {
    let v = obj;
    for (const k of split(path)) {
      if (v === null || typeof v !== 'object') return undefined;
      v = v[k];
    }
    return v;
  }
  function setPath(obj, path, value) {
    const keys = split(path);
    let v = obj;
    for (const k of keys.slice(0, -1)) {
      if (v[k] === null || typeof v[k] !== 'object') v[k] = {};
      v = v[k];
    }
    v[keys[keys.length - 1]] = value;
  }

  C.settingsMap = {
    PAGES, SWITCH_PAIRS, SECTION_GROUPS, ADVANCED_GROUPS, CHARGER_FIELDS, chargerFieldLabel, chargerFieldDesc,
    chargerFieldOrder, sectionsOf, fieldsOf, groupsOf, allFields, fixedReason, pageOfField, tabFromHash,
    getPath, setPath,
  };
})(typeof window !== 'undefined' ? window : globalThis);
