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
    PAGES, SWITCH_PAIRS, sectionsOf, fieldsOf, allFields, fixedReason, pageOfField, tabFromHash, getPath, setPath,
  };
})(typeof window !== 'undefined' ? window : globalThis);
