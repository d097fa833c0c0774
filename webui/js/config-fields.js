// Fields of the settings editor, built from a schema field descriptor: the
// entry as typed (the "raw" value), the checks with their texts, the
// conversion into the configuration value, and the input elements.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

  // Addresses. IPv4: four decimal numbers 0-255 without leading zeros
  // (helpers.js). A host name: dot-separated labels of letters, digits and
  // inner hyphens, at most 253 characters, whose last label is not all
  // digits (so "300.1.1.1" is no host name either).
  const isIPv4 = (t) => C.fmt.isIPv4(t);
  const LABEL = /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
  function isHostName(t) {
    const s = String(t);
    if (s.length === 0 || s.length > 253) return false;
    const labels = s.split('.');
    return labels.every((l) => LABEL.test(l)) && !/^[0-9]+$/.test(labels[labels.length - 1]);
  }
  // IPv6 in its text forms: eight groups of 1-4 hex digits, one "::" for a
  // run of zero groups, an IPv4 tail in place of the last two.
  function isIPv6(t) {
    let s = String(t);
    if (!/^[0-9A-Fa-f:.]+$/.test(s)) return false;
    let groups = 8;
    if (s.includes('.')) {
      const cut = s.lastIndexOf(':');
      if (!isIPv4(s.slice(cut + 1))) return false;
      s = s.slice(0, cut + 1);
      if (!s.endsWith('::')) s = s.slice(0, -1);
      groups = 6;
    }
    const halves = s.split('::');
    if (halves.length > 2) return false;
    const list = (x) => (x === '' ? [] : x.split(':'));
    const hex = (p) => /^[0-9A-Fa-f]{1,4}$/.test(p);
    if (halves.length === 2) {
      const both = list(halves[0]).concat(list(halves[1]));
      return both.every(hex) && both.length < groups;
    }
    const all = list(s);
    return all.length === groups && all.every(hex);
  }

  // What an address field takes, by its schema format, or for the fields the
  // page knows when the schema names none: "ipv4", "ip" (an IPv4 or IPv6
  // literal) or "host" (an IP address or a host name, as the service takes it).
  const FORMAT_KINDS = { ipv4: 'ipv4', ip: 'ip', ipv6_or_ipv4: 'ip', host: 'host', hostname: 'host', ipv4_or_hostname: 'host', host_or_ipv4: 'host' };
  // The charger's HTTP address is checked as on the wizard (helpers.js).
  const ADDRESS_FIELDS = {
    'modbus.ip': 'ipv4',
    'web.host': 'ip',
    'victron_gx.ip': 'host',
    'victron_mqtt.broker_host': 'host',
    'charger_integration.url': 'http_origin',
  };
  // The rules, with the service's words for an entry that breaks them
  // (src/config/address_checks.hpp, src/config/integration_checks.hpp): the
  // same under the field in Settings and the wizard as in the service's
  // refusal of a save, an upload or a setup. A browser test holds each
  // text and rule to the service's answer.
  const ADDRESS_CHECKS = {
    ipv4: [isIPv4, 'Must be an IPv4 address, such as 192.168.1.100'],
    ip: [(t) => isIPv4(t) || isIPv6(t), 'Must be an IP address, such as 192.168.1.100'],
    host: [
      (t) => isIPv4(t) || isIPv6(t) || isHostName(t),
      'Must be an IP address or a host name, such as 192.168.1.10 or venus.local'
    ],
    http_origin: [(t) => C.fmt.chargerUrlProblem(t) === null, (t) => C.fmt.chargerUrlProblem(t)],
  };
  const PORT_TEXT = 'Must be a port from 1 to 65535';
  // Fields whose words differ from their kind's: the address the web
  // interface listens at.
  const ADDRESS_TEXTS = { 'web.host': 'Must be an IPv4 or IPv6 address, such as 0.0.0.0' };
  function addressKind(desc, path) {
    if (desc && typeof desc.format === 'string' && FORMAT_KINDS[desc.format]) return FORMAT_KINDS[desc.format];
    return (path && ADDRESS_FIELDS[path]) || null;
  }
  // The message for an entry that is no address of that kind (in the words
  // of the field at `path`, when given); null for a good or an empty one.
  function addressProblem(kind, text, path) {
    const t = String(text === undefined || text === null ? '' : text).trim();
    if (!kind || t === '' || ADDRESS_CHECKS[kind][0](t)) return null;
    if (path && ADDRESS_TEXTS[path]) return ADDRESS_TEXTS[path];
    const message = ADDRESS_CHECKS[kind][1];
    return typeof message === 'function' ? message(t) : message;
  }

  // Fields whose entry is taken in a fuller form than typed: the charger's
  // HTTP address, where a bare address or host gets its "http://"
  // (helpers.js). The field shows the form taken once it is left.
  const NORMALIZED_FIELDS = { 'charger_integration.url': (t) => C.fmt.chargerUrl(t) };
  function normalizer(path) {
    return (path && NORMALIZED_FIELDS[path]) || null;
  }

  const isNumeric = (d) => d.type === 'integer' || d.type === 'number';
  const isDays = (d) => d.type === 'array' && d.ui === 'days';
  const fmtNum = (n) => String(n);
  // Stored single-precision values (0.10000000149011612) are shown as typed (0.1).
  const shown = (n) => (Number.isInteger(n) ? String(n) : String(parseFloat(n.toPrecision(7))));

  // Charger integrations by the names the pages give them: the simulated
  // charger is the demo charger whatever label a schema gives it (older
  // ones said "Dummy"). Every other name is the schema's own
  // label ("go-e local HTTP"); a type the schema does not list is "Charger",
  // never its tag.
  const INTEGRATION_NAMES = { dummy: 'Demo charger' };
  function integrationName(schema, type) {
    if (Object.prototype.hasOwnProperty.call(INTEGRATION_NAMES, type)) return INTEGRATION_NAMES[type];
    const entry = schema && schema.charger_integrations && schema.charger_integrations[type];
    return entry && typeof entry.label === 'string' && entry.label.trim() ? entry.label : 'Charger';
  }
  // The schema as the pages show it: the integrations' labels, and those of
  // the choices of `charger_integration.type`, by the names above. A copy;
  // the schema given stays as served.
  function withIntegrationNames(schema) {
    if (!schema || typeof schema !== 'object') return schema;
    const out = Object.assign({}, schema);
    if (schema.charger_integrations && typeof schema.charger_integrations === 'object') {
      out.charger_integrations = {};
      for (const [type, entry] of Object.entries(schema.charger_integrations)) {
        out.charger_integrations[type] = INTEGRATION_NAMES[type] ? Object.assign({}, entry, { label: INTEGRATION_NAMES[type] }) : entry;
      }
    }
    const ci = schema.sections && schema.sections.charger_integration;
    const type = ci && ci.fields && ci.fields.type;
    if (type && Array.isArray(type.values)) {
      const values = type.values.map((v) =>
        v !== null && typeof v === 'object' && INTEGRATION_NAMES[v.value] ? Object.assign({}, v, { label: INTEGRATION_NAMES[v.value] }) : v);
      const fields = Object.assign({}, ci.fields, { type: Object.assign({}, type, { values }) });
      out.sections = Object.assign({}, schema.sections, { charger_integration: Object.assign({}, ci, { fields }) });
    }
    return out;
  }

  // The texts of the update settings for a build without a release feed
  // (GET /api/update/status says `built_in_feed` false): the service's own
  // texts offer an empty Repository URL as the public release channel, which
  // such a build does not have. A copy, as above.
  const NO_FEED = {
    description: 'This build has no built-in release channel: to look for updates, name a GitHub or GitLab ' +
      'repository that publishes signed Corvane releases in Repository URL. Without one, install signed update ' +
      'bundles on the Updates page.',
    repository: 'The GitHub or GitLab project whose releases carry the signed packages. Empty: Corvane looks ' +
      'for no updates, as this build has no built-in release channel.',
  };
  function withoutBuiltInFeed(schema) {
    const up = schema && schema.sections && schema.sections.updates;
    if (!up || up.type !== 'object') return schema;
    const fields = Object.assign({}, up.fields);
    if (fields.repository) fields.repository = Object.assign({}, fields.repository, { help: NO_FEED.repository });
    const updates = Object.assign({}, up, { description: NO_FEED.description, fields });
    return Object.assign({}, schema, { sections: Object.assign({}, schema.sections, { updates }) });
  }

  function choiceList(desc) {
    return (desc.values || []).map((v) =>
      v !== null && typeof v === 'object' ? { value: v.value, label: String(v.label) } : { value: v, label: String(v) });
  }

  // The configuration value -> what the input holds.
  function toRaw(desc, value) {
    switch (desc.type) {
      case 'boolean':
        return value === true;
      case 'integer':
      case 'number':
        return typeof value === 'number' && Number.isFinite(value) ? shown(value) : '';
      case 'enum':
        return value === undefined || value === null ? '' : String(value);
      case 'time':
        return typeof value === 'string' && value !== '' ? value : '00:00';
      case 'array':
        if (isDays(desc)) return Array.isArray(value) ? value.filter((d) => Number.isInteger(d)).slice() : [];
        return Array.isArray(value) ? value.map((v) => String(v)).join('\n') : '';
      case 'list': {
        const fields = (desc.item && desc.item.fields) || {};
        return (Array.isArray(value) ? value : []).map((entry) => {
          const e = {};
          for (const [k, d] of Object.entries(fields)) e[k] = toRaw(d, entry ? entry[k] : undefined);
          return e;
        });
      }
      default:
        return value === undefined || value === null ? '' : String(value);
    }
  }

  const arrayLines = (text) =>
    String(text || '')
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '');

  // The entry -> the configuration value (only called for entries that pass
  // the checks). An empty optional number becomes null, and so does the
  // empty choice of a text enum ("Same as Level"), which stands for unset,
  // unless the stored value was the empty text itself.
  function parse(desc, raw, stored) {
    switch (desc.type) {
      case 'boolean':
        return raw === true;
      case 'integer':
      case 'number':
        return String(raw).trim() === '' ? null : Number(String(raw).trim());
      case 'enum': {
        if (desc.value_type === 'integer') return raw === '' ? null : Number(raw);
        if (raw === '' && stored !== '' && choiceList(desc).some((c) => c.value === '')) return null;
        return raw;
      }
      case 'array': {
        if (isDays(desc)) return raw.slice().sort((a, b) => a - b);
        const lines = arrayLines(raw);
        const it = desc.items || {};
        return it.type === 'integer' || it.type === 'number' ? lines.map(Number) : lines;
      }
      case 'list': {
        const fields = (desc.item && desc.item.fields) || {};
        return raw.map((e) => {
          const out = {};
          for (const [k, d] of Object.entries(fields)) out[k] = parse(d, e[k]);
          return out;
        });
      }
      default:
        return raw;
    }
  }

  // The checks the editor derives from the descriptor; `opts.max` replaces
  // the descriptor's upper bound (the charging limit of an integration),
  // `opts.required` marks a number that cannot be left empty (one the
  // configuration holds), `opts.path` names the field for its address kind.
  // Returns the message or null. A list answers the first entry's problem.
  function check(desc, raw, opts) {
    const o = opts || {};
    const max = o.max !== undefined && o.max !== null ? o.max : desc.max;
    if (isNumeric(desc)) {
      const t = String(raw === undefined || raw === null ? '' : raw).trim();
      // A port, by the one port rule and in its words (helpers.js, as the
      // service's src/config/address_checks.hpp).
      if (desc.format === 'port' && (o.badInput || (t !== '' && !C.fmt.isPortText(t)))) return PORT_TEXT;
      if (o.badInput) return 'Must be a number';
      if (t === '') return desc.required || o.required ? 'Required' : null;
      const n = Number(t);
      if (!Number.isFinite(n)) return 'Must be a number';
      if (desc.type === 'integer' && !Number.isInteger(n)) return 'Must be a whole number';
      if (typeof desc.min === 'number' && n < desc.min) return 'Must be \u2265 ' + fmtNum(desc.min) + why(desc);
      if (typeof max === 'number' && n > max) return 'Must be \u2264 ' + fmtNum(max);
      return null;
    }
    if (isDays(desc)) return desc.required && (!Array.isArray(raw) || raw.length === 0) ? 'Select at least one day' : null;
    if (desc.type === 'array') {
      const lines = arrayLines(raw);
      if (desc.required && lines.length === 0) return 'Required';
      const it = desc.items || {};
      for (const l of lines) {
        const m = check(Object.assign({ type: it.type }, it), l);
        if (m) return l + ': ' + m;
      }
      return null;
    }
    if (desc.type === 'list') {
      const fields = (desc.item && desc.item.fields) || {};
      for (let i = 0; i < (raw || []).length; i++)
        for (const [k, d] of Object.entries(fields)) {
          const m = check(d, raw[i][k]);
          if (m) return 'Entry ' + (i + 1) + ', ' + d.title + ': ' + m;
        }
      return null;
    }
    if (desc.type === 'boolean') return null;
    const t = String(raw === undefined || raw === null ? '' : raw);
    if (desc.required && t.trim() === '') return 'Required';
    return addressProblem(addressKind(desc, o.path), t, o.path);
  }

  // What a lower bound that follows another setting stands for
  // (`desc.minWhy`: "the request timeout").
  const why = (desc) => (desc.minWhy ? ' (' + desc.minWhy + ')' : '');

  function rangeNote(desc, maxOverride) {
    const max = maxOverride !== undefined && maxOverride !== null ? maxOverride : desc.max;
    const parts = [];
    if (typeof desc.min === 'number') parts.push('min ' + fmtNum(desc.min) + why(desc));
    if (typeof max === 'number') parts.push('max ' + fmtNum(max));
    return parts.length ? 'Allowed range: ' + parts.join(', ') : '';
  }

  // ---- elements ----

  let seq = 0;
  const make = (tag, text, cls) => C.dom.make(tag, text, cls);

  function labelFor(desc, forId) {
    const label = make('label', desc.title);
    if (forId) label.htmlFor = forId;
    if (desc.required) {
      const star = make('span', ' *', 'required-mark');
      star.setAttribute('aria-hidden', 'true');
      label.appendChild(star);
    }
    return label;
  }

  function helpParts(desc, row, head) {
    if (!desc.help) return;
    const btn = make('button', '?', 'help-toggle');
    btn.type = 'button';
    btn.setAttribute('aria-label', 'Help: ' + desc.title);
    btn.setAttribute('aria-expanded', 'false');
    const p = make('p', desc.help, 'field-help');
    p.id = 'help-' + ++seq;
    p.hidden = true;
    btn.setAttribute('aria-controls', p.id);
    btn.addEventListener('click', () => {
      p.hidden = !p.hidden;
      btn.setAttribute('aria-expanded', String(!p.hidden));
    });
    head.appendChild(btn);
    row.appendChild(p);
  }

  // One field. opts: {path, raw, fixed (reason text), max, onChange(raw, badInput),
  // normalize (the form a text entry is taken in, shown when the field is left)}.
  // Returns {row, input, setError(text), setNote(text), focus()}.
  function build(desc, opts) {
    const o = opts || {};
    const id = 'cf-' + (o.path || 'f').replace(/[^a-zA-Z0-9_-]/g, '-') + '-' + ++seq;
    const row = make('div', null, 'field field-' + desc.type);
    if (o.path) row.dataset.path = o.path;
    const head = make('div', null, 'field-head');
    row.appendChild(head);
    let input;
    let raw = o.raw;
    const changed = (badInput) => o.onChange && o.onChange(raw, !!badInput);

    if (desc.type === 'boolean') {
      const label = make('label', null, 'check');
      input = g.document.createElement('input');
      input.type = 'checkbox';
      input.id = id;
      input.checked = raw === true;
      input.addEventListener('change', () => {
        raw = input.checked;
        changed();
      });
      label.appendChild(input);
      label.appendChild(make('span', desc.title));
      head.appendChild(label);
      helpParts(desc, row, head);
    } else {
      head.appendChild(labelFor(desc, desc.type === 'list' || isDays(desc) ? null : id));
      helpParts(desc, row, head);
      if (desc.type === 'enum') {
        input = g.document.createElement('select');
        const choices = choiceList(desc);
        if (raw !== '' && !choices.some((c) => String(c.value) === raw)) choices.push({ value: raw, label: raw + ' (current)' });
        for (const c of choices) {
          const op = make('option', c.label);
          op.value = String(c.value);
          input.appendChild(op);
        }
        input.value = raw;
        input.addEventListener('change', () => {
          raw = input.value;
          changed();
        });
      } else if (isDays(desc)) {
        input = make('div', null, 'days');
        input.setAttribute('role', 'group');
        input.setAttribute('aria-label', desc.title);
        DAYS.forEach((name, day) => {
          const b = make('button', name);
          b.type = 'button';
          b.setAttribute('aria-pressed', String(raw.includes(day)));
          b.addEventListener('click', () => {
            raw = raw.includes(day) ? raw.filter((d) => d !== day) : raw.concat([day]);
            b.setAttribute('aria-pressed', String(raw.includes(day)));
            changed();
          });
          input.appendChild(b);
        });
      } else if (desc.type === 'array') {
        input = g.document.createElement('textarea');
        input.rows = Math.max(2, Math.min(6, String(raw).split('\n').length + 1));
        input.value = raw;
        input.addEventListener('input', () => {
          raw = input.value;
          changed();
        });
      } else if (desc.type === 'list') {
        input = buildList(desc, raw, (r) => {
          raw = r;
          changed();
        });
      } else {
        input = g.document.createElement('input');
        if (isNumeric(desc)) {
          input.type = 'number';
          input.inputMode = desc.type === 'integer' ? 'numeric' : 'decimal';
          input.step = desc.type === 'integer' ? '1' : desc.step !== undefined ? String(desc.step) : 'any';
          if (typeof desc.min === 'number') input.min = String(desc.min);
          const max = o.max !== undefined && o.max !== null ? o.max : desc.max;
          if (typeof max === 'number') input.max = String(max);
        } else if (desc.type === 'time') {
          input.type = 'time';
        } else {
          input.type = desc.ui === 'password' ? 'password' : 'text';
          if (desc.ui === 'password') input.autocomplete = 'new-password';
          else input.autocomplete = 'off';
          input.spellcheck = false;
        }
        input.value = raw;
        input.addEventListener('input', () => {
          raw = input.value;
          changed(input.validity && input.validity.badInput);
        });
        if (o.normalize) {
          input.addEventListener('change', () => {
            const taken = o.normalize(input.value);
            if (taken === input.value) return;
            input.value = raw = taken;
            changed();
          });
        }
      }
      if (input.tagName !== 'DIV') input.id = id;
      row.appendChild(input);
    }
    if (o.fixed) {
      row.classList.add('fixed');
      for (const el of row.querySelectorAll('input, select, textarea, .days button, .list button')) el.disabled = true;
      row.appendChild(make('p', o.fixed, 'field-fixed'));
    }
    const note = make('p', rangeNote(desc, o.max), 'field-note');
    note.hidden = note.textContent === '';
    row.appendChild(note);
    if (desc.description) row.appendChild(make('p', desc.description, 'field-desc muted'));
    const err = make('p', '', 'field-error');
    err.id = id + '-error';
    err.hidden = true;
    row.appendChild(err);
    if (input && input.setAttribute) input.setAttribute('aria-describedby', err.id);
    return {
      row,
      input,
      setError(text) {
        C.dom.setText(err, text || '');
        err.hidden = !text;
        row.classList.toggle('invalid', !!text);
        if (input && input.setAttribute) input.setAttribute('aria-invalid', text ? 'true' : 'false');
      },
      setNote(text) {
        C.dom.setText(note, text);
        note.hidden = !text;
      },
      focus() {
        const el = input && input.matches && input.matches('input, select, textarea') ? input : input && input.querySelector('input, select, textarea, button');
        if (el) el.focus();
        row.scrollIntoView && row.scrollIntoView({ block: 'center' });
      },
    };
  }

  // An editable list of objects: each entry a group of inputs, with Remove,
  // and an "Add entry" button.
  function buildList(desc, raw, onChange) {
    const fields = (desc.item && desc.item.fields) || {};
    const box = make('div', null, 'list');
    let entries = raw.map((e) => Object.assign({}, e));
    function render() {
      C.dom.clear(box);
      entries.forEach((entry, i) => {
        const fs = make('fieldset', null, 'list-entry');
        fs.appendChild(make('legend', 'Entry ' + (i + 1)));
        for (const [k, d] of Object.entries(fields)) {
          const f = build(d, {
            raw: entry[k],
            onChange: (r) => {
              entry[k] = r;
              onChange(entries);
            },
          });
          fs.appendChild(f.row);
        }
        const rm = make('button', 'Remove entry ' + (i + 1));
        rm.type = 'button';
        rm.addEventListener('click', () => {
          entries = entries.filter((_, j) => j !== i);
          render();
          onChange(entries);
        });
        fs.appendChild(rm);
        box.appendChild(fs);
      });
      const add = make('button', 'Add entry');
      add.type = 'button';
      add.addEventListener('click', () => {
        const e = {};
        for (const [k, d] of Object.entries(fields)) e[k] = toRaw(d, undefined);
        entries.push(e);
        render();
        onChange(entries);
      });
      box.appendChild(add);
    }
    render();
    return box;
  }

  C.configFields = {
    DAYS, toRaw, parse, check, rangeNote, choiceList, build, isIPv4, isIPv6, isHostName, addressKind, addressProblem, normalizer,
    integrationName, withIntegrationNames, withoutBuiltInFeed,
  };
})(typeof window !== 'undefined' ? window : globalThis);
