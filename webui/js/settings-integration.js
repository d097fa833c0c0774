// The charger integration section of the settings editor: which members
// each integration type has, the members a type starts with, which fields
// apply to the chosen type, and the charging limit that the chosen
// integration accepts.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  // Each type's members, in the order the pages show them.
  const MEMBERS = C.settingsMap.CHARGER_FIELDS;

  // What a type starts with when the operator picks it.
  function defaultsFor(type) {
    const d = { type };
    const put = (k, v) => {
      if ((MEMBERS[type] || []).includes(k)) d[k] = v;
    };
    put('host', '');
    put('port', 502);
    put('unit_id', 255);
    put('url', '');
    put('username', '');
    put('password', '');
    put('charger_id', '');
    put('model', '');
    put('authorize', false);
    put('smart_charging_light', false);
    put('meter_index', 0);
    const timeouts = { zaptec_cloud: 10000, easee_cloud: 20000 };
    put('timeout_ms', timeouts[type] || 3000);
    put('stale_after_ms', type === 'keba_modbus' ? 30000 : type.endsWith('_cloud') ? 90000 : 15000);
    return d;
  }

  // The charger_integration object of a type: the members of that type taken
  // from `current` where it has them, the defaults otherwise.
  function shapeFor(type, current) {
    const d = defaultsFor(type);
    for (const k of MEMBERS[type] || []) if (current && current[k] !== undefined) d[k] = current[k];
    return d;
  }

  // Whether a settings field applies to the configuration as edited: the
  // integration's members by type, and the Alfen connection only for alfen.
  function applies(path, values) {
    const type = values && values.charger_integration && values.charger_integration.type;
    if (path.startsWith('charger_integration.')) {
      const key = path.slice('charger_integration.'.length);
      return key === 'type' || !MEMBERS[type] || MEMBERS[type].includes(key);
    }
    if (path.startsWith('modbus.')) return type === 'alfen';
    return true;
  }

  // The upper bound of controls.max_set_current: the chosen integration's
  // maximum, and the station maximum when the operator changed either value
  // (the service judges the station maximum only then). `typed`: the bound
  // of a value typed now, which is such a change: the range the field's
  // note shows.
  function maxSetCurrent(schema, values, original, typed) {
    const type = values && values.charger_integration && values.charger_integration.type;
    const entry = schema && schema.charger_integrations && schema.charger_integrations[type];
    const range = entry && entry.capabilities && entry.capabilities.current_range;
    const get = (o, s, k) => (o && o[s] ? o[s][k] : undefined);
    let limit = range && Number.isFinite(range.max_a) && range.max_a > 0 ? range.max_a : null;
    const station = get(values, 'defaults', 'station_max_current');
    const changed = !!typed ||
      get(values, 'defaults', 'station_max_current') !== get(original, 'defaults', 'station_max_current') ||
      get(values, 'controls', 'max_set_current') !== get(original, 'controls', 'max_set_current');
    if (changed && Number.isFinite(station) && station > 0 && (limit === null || station <= limit)) limit = station;
    return limit;
  }

  // The charger of a configuration in words ("Alfen Eve (Modbus TCP) at
  // 192.168.7.20:502", "Demo charger"), or null when none is set up: an
  // Alfen without an address connects to no charger.
  function chargerInWords(schema, config) {
    const ci = (config && config.charger_integration) || {};
    const label = C.configFields.integrationName(schema, ci.type);
    const text = (v) => (typeof v === 'string' ? v.trim() : '');
    if (ci.type === 'alfen') {
      const ip = text(config.modbus && config.modbus.ip);
      return ip ? label + ' at ' + C.fmt.hostPort(ip, config.modbus.port) : null;
    }
    if (text(ci.host)) return label + ' at ' + C.fmt.hostPort(text(ci.host), ci.port);
    if (text(ci.url)) return label + ' at ' + text(ci.url);
    if (text(ci.charger_id)) return label + ', charger ' + text(ci.charger_id);
    return label;
  }

  // What the settings say where the Alfen address is asked while it is
  // empty: no charger is set up (yet, or once the draft is saved); null
  // while an address is there (`entered`, the field as typed, even one that
  // its check refuses: its own message says what is wrong) or another
  // charger is chosen.
  function notSetUpNote(saved, values, entered) {
    const empty = (c) =>
      !!c && c.charger_integration && c.charger_integration.type === 'alfen' &&
      !String((c.modbus && c.modbus.ip) || '').trim();
    if (!empty(values) || (entered !== undefined && String(entered).trim() !== '')) return null;
    if (empty(saved))
      return 'No charger is set up yet: Corvane connects to no charger until you enter its address here and ' +
        'save. Your other settings save without it.';
    return 'Without an address no charger is set up: after saving, Corvane connects to no charger.';
  }

  function guidance(schema, type) {
    const entry = schema && schema.charger_integrations && schema.charger_integrations[type];
    return (entry && entry.capabilities && entry.capabilities.phase_switch_guidance) || '';
  }

  // The descriptor of a time limit for the chosen integration: the bounds
  // its configuration is checked against (the integration's "timing" in the
  // schema). A local charger's reading age starts at its request timeout,
  // as typed (`typedTimeout`, the entry of its field, when given): an entry
  // that is no number sets no start. Any other field's descriptor is
  // returned as it is.
  const TIMING = /^charger_integration\.(timeout_ms|stale_after_ms)$/;
  function timingDesc(schema, values, path, desc, typedTimeout) {
    const m = TIMING.exec(path);
    if (!m || !desc) return desc;
    const ci = (values && values.charger_integration) || {};
    const entry = schema && schema.charger_integrations && schema.charger_integrations[ci.type];
    const t = entry && entry.timing && entry.timing[m[1]];
    if (!t || !Number.isFinite(t.min) || !Number.isFinite(t.max)) return desc;
    const out = Object.assign({}, desc, { min: t.min, max: t.max });
    // A request timeout outside its own range moves nothing.
    const tr = entry.timing.timeout_ms || {};
    const typed = typedTimeout === undefined || typedTimeout === null ? null : String(typedTimeout).trim();
    const timeout = typed === null ? ci.timeout_ms : typed === '' ? NaN : Number(typed);
    if (t.at_least === 'timeout_ms' && Number.isFinite(timeout) && timeout > out.min && !(timeout > tr.max)) {
      out.min = timeout;
      out.minWhy = 'the request timeout';
    }
    return out;
  }

  C.settingsIntegration = {
    MEMBERS, defaultsFor, shapeFor, applies, maxSetCurrent, timingDesc,
    guidance, chargerInWords, notSetUpNote,
  };
})(typeof window !== 'undefined' ? window : globalThis);
