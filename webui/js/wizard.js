// The first-run wizard (and "Change charger" afterwards): four steps, rules
// checked in the browser, one JSON body for the setup endpoints, then the
// restart wait.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  // The built-in password that setup must replace (any letter case).
  const DEFAULT_PASSWORD = 'mirabel';

  const BUILTIN_TYPES = [
    ['dummy', 'Demo charger'],
    ['alfen', 'Alfen'],
    ['goe_http', 'go-e'],
    ['peblar_modbus', 'Peblar'],
    ['keba_modbus', 'KEBA P30/P40'],
    ['bender_modbus', 'Bender CC612/CC613'],
    ['zaptec_cloud', 'Zaptec'],
    ['easee_cloud', 'Easee'],
    ['warp_http', 'WARP2/3 Pro'],
  ];
  const LATER = ['later', 'Skip for now \u2014 choose the charger later'];
  // "Change charger" while no charger is set up: no make is preselected.
  const NONE = ['', 'Choose a charger'];
  const AUTO_TYPES = [
    ['gx_controlled', 'Controlled by the Victron GX'],
    ['battery_powered', 'Battery-powered'],
    ['feed_in', 'Feed-in'],
  ];
  const STEP_TITLES = ['Create your local account', 'Choose a charger', 'Connect your Victron GX', 'Review and finish'];
  // The port of a Modbus charger sent without one.
  const MODBUS_PORT = 502;
  // The GX's Modbus TCP port that GX data readings use unless told otherwise.
  const GX_MODBUS_PORT = 502;
  const GX_MQTT_PORT = 1883;
  // Under the usage-sharing choice of a build without an address to send to.
  const NO_METRICS_ADDRESS = 'This build has no address to send usage reports to: nothing is sent, whatever you choose here.';

  const blank = (v) => v === undefined || v === null || String(v).trim() === '';
  const isPortText = (v) => /^\d+$/.test(String(v).trim()) && Number(v) >= 1 && Number(v) <= 65535;
  // A charger's port that is no port, in the service's words.
  const CHARGER_PORT_TEXT = 'Must be a port from 1 to 65535';
  // An address of the kind ("ipv4", "ip", "host"), checked as the settings
  // editor checks the setting at `path` (config-fields.js), in its words;
  // null when good or empty.
  const addressProblem = (kind, v, path) => (C.configFields ? C.configFields.addressProblem(kind, v, path) : null);

  // --- rules ----------------------------------------------------------------

  // Each rule returns [{field, message}] for the fields of its step.
  function step1Problems(f) {
    const out = [];
    const user = (f.username || '').trim();
    if (user.length < 3 || user.length > 64) out.push({ field: 'username', message: 'Username must be between 3 and 64 characters.' });
    else if (!/^[\x21-\x7e]+$/.test(user))
      out.push({ field: 'username', message: 'Username may only contain printable ASCII characters (no spaces).' });
    const pw = f.password || '';
    if (pw.length < 8) out.push({ field: 'password', message: 'Password must be at least 8 characters.' });
    else if (pw.toLowerCase() === DEFAULT_PASSWORD.toLowerCase())
      out.push({ field: 'password', message: 'Pick a password other than the legacy default.' });
    if ((f.confirm_password || '') !== pw) out.push({ field: 'confirm_password', message: 'Passwords do not match.' });
    if (blank(f.timezone)) out.push({ field: 'timezone', message: 'Choose the timezone Corvane should use for charging windows.' });
    return out;
  }

  // The charger's HTTP address as the page takes it: a bare address or
  // host (with or without a port) gets "http://" in front (helpers.js).
  const chargerUrl = (text) => (C.fmt && C.fmt.chargerUrl ? C.fmt.chargerUrl(text) : String(text || '').trim());

  // The check is the one Settings makes (helpers.js), with its texts.
  function parseHttpOrigin(text) {
    const raw = chargerUrl(text);
    const message = C.fmt.chargerUrlProblem(raw);
    return message ? {ok: false, message} : {ok: true, origin: new URL(raw).origin, url: raw};
  }

  // The words Settings and the service have under an Easee serial of the
  // wrong form.
  const EASEE_SERIAL_MESSAGE =
    'Enter the charger\'s serial number as the Easee app shows it: 6 to 32 capital letters and digits, such as EH123456';

  function step2Problems(f, mode) {
    const out = [];
    const type = f.type;
    const add = (field, message) => out.push({ field, message });
    if (type === '') add('type', 'Choose a charger.');
    if (type === 'dummy' || type === 'later' || type === '') return out;
    if (type === 'easee_cloud') {
      if (blank(f.cloud_user) || (blank(f.cloud_password) && !f.keepPassword)) add('cloud_user', 'Enter the approved Easee account credentials.');
      if (!/^[A-Z0-9]{6,32}$/.test(f.charger_id || '')) add('charger_id', EASEE_SERIAL_MESSAGE);
      if (!['home', 'charge', 'charge_lite', 'charge_core'].includes(f.model)) add('model', 'Select the exact Easee model.');
      if (f.single_phase_only) add('single_phase_only', 'Easee phase switching is unavailable.');
      return out;
    }
    if (type !== 'alfen' && f.single_phase_only)
      add('single_phase_only', 'This integration cannot enforce single-phase-only charging. Review the installation setting.');
    if (type === 'zaptec_cloud') {
      if (blank(f.cloud_user) || (blank(f.cloud_password) && !f.keepPassword)) add('cloud_user', 'Enter the Zaptec API service account credentials.');
      if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test((f.charger_id || '').trim()))
        add('charger_id', 'Enter the Zaptec charger UUID.');
    }
    if (type === 'goe_http' || type === 'warp_http') {
      const r = parseHttpOrigin(f.url || '');
      if (!r.ok) add('url', r.message);
    }
    if (type === 'peblar_modbus') {
      if (!/^\d+$/.test(String(f.unit_id).trim()) || Number(f.unit_id) > 255) add('unit_id', 'Enter a Modbus unit ID from 0 to 255.');
    }
    if (['alfen', 'keba_modbus', 'bender_modbus', 'peblar_modbus'].includes(type)) {
      if (blank(f.host)) {
        add('host', 'Enter the charger IP address' + (mode === 'edit' ? '.' : ', or choose Skip for now under Charger integration.'));
      } else {
        // Alfen's address is the `modbus` section's, an IPv4 address.
        const bad = type === 'alfen' ? addressProblem('ipv4', f.host, 'modbus.ip') : addressProblem('ip', f.host, 'charger_integration.host');
        if (bad) add('host', bad);
      }
      if (type === 'peblar_modbus' && blank(f.port)) add('port', 'Enter the confirmed Peblar TCP port.');
      else if (!blank(f.port) && !isPortText(f.port)) add('port', CHARGER_PORT_TEXT);
    }
    return out;
  }

  function gxDataOverMqtt(f) {
    return f.auto_mode_type === 'gx_controlled' || !!f.savedUsesMqtt;
  }

  function step3Problems(f) {
    const out = [];
    if (f.auto_mode_type === 'gx_controlled') {
      if (blank(f.control_host)) out.push({ field: 'control_host', message: 'Enter a GX control host or IP, or choose another Auto mode.' });
      else if (addressProblem('host', f.control_host)) out.push({ field: 'control_host', message: addressProblem('host', f.control_host, 'victron_mqtt.broker_host') });
      const port = blank(f.control_port) ? String(GX_MQTT_PORT) : f.control_port;
      if (!isPortText(port)) out.push({ field: 'control_port', message: CHARGER_PORT_TEXT });
    }
    if (f.gx_enabled && !gxDataOverMqtt(f)) {
      if (blank(f.gx_host)) out.push({ field: 'gx_host', message: 'Enter a GX host or IP, or disable GX data readings to skip.' });
      else if (addressProblem('host', f.gx_host)) out.push({ field: 'gx_host', message: addressProblem('host', f.gx_host, 'victron_gx.ip') });
      if (!blank(f.gx_port) && !isPortText(f.gx_port)) out.push({ field: 'gx_port', message: CHARGER_PORT_TEXT });
    }
    return out;
  }

  function stepLine(problems) {
    return problems.length > 1 ? problems.length + ' fields need changes; see the message under each.' : '';
  }

  // The step (1 to 4) that shows a server refusal for `field`.
  function stepForField(field) {
    const f = field || '';
    if (['username', 'password', 'confirm_password', 'timezone'].includes(f)) return 1;
    if (f.startsWith('alfen') || f.startsWith('modbus.') || ['charger_integration', 'single_phase_only', 'charger_profile_id'].includes(f) ||
        f.startsWith('charger_integration'))
      return 2;
    if (f.startsWith('victron_gx') || f.startsWith('victron_mqtt') || f.startsWith('gx_control') || ['auto_mode_type', 'charging_managed_by'].includes(f))
      return 3;
    return 4;
  }

  // --- the body ---------------------------------------------------------------

  function intOrUndefined(v) {
    return blank(v) ? undefined : Number(String(v).trim());
  }

  function integrationBody(f, saved) {
    const t = f.type;
    const keep = (defaults) => {
      if (saved && saved.type === t) {
        for (const k of ['timeout_ms', 'stale_after_ms', 'meter_index']) if (saved[k] !== undefined && k in defaults) defaults[k] = saved[k];
      }
      return defaults;
    };
    if (t === 'alfen' || t === 'dummy' || t === 'later') return { type: t === 'later' ? 'alfen' : t };
    if (t === 'zaptec_cloud')
      return Object.assign({ type: t, username: f.cloud_user, password: f.cloud_password, charger_id: (f.charger_id || '').trim() },
        keep({ timeout_ms: 10000, stale_after_ms: 90000 }));
    if (t === 'easee_cloud')
      return Object.assign({ type: t, username: f.cloud_user, password: f.cloud_password, charger_id: f.charger_id, model: f.model,
        authorize: !!f.authorize, smart_charging_light: !!f.smart_charging_light }, keep({ timeout_ms: 20000, stale_after_ms: 90000 }));
    if (t === 'keba_modbus' || t === 'bender_modbus' || t === 'peblar_modbus') {
      const body = { type: t, host: (f.host || '').trim(), port: blank(f.port) ? MODBUS_PORT : Number(f.port) };
      if (t === 'peblar_modbus') body.unit_id = Number(f.unit_id);
      return Object.assign(body, keep({ timeout_ms: 3000, stale_after_ms: t === 'keba_modbus' ? 30000 : 15000 }));
    }
    if (t === 'goe_http') return Object.assign({ type: t, url: chargerUrl(f.url) }, keep({ timeout_ms: 3000, stale_after_ms: 15000 }));
    if (t === 'warp_http')
      return Object.assign({ type: t, url: chargerUrl(f.url) },
        keep({ timeout_ms: 3000, stale_after_ms: 15000 }), { username: f.cloud_user || '', password: f.cloud_password || '' },
        keep({ meter_index: 0 }));
    return { type: t };
  }

  // f: the form values; mode: "setup" or "edit"; saved: the saved integration when editing.
  function buildBody(f, mode, saved) {
    const body = {
      product_metrics_enabled: !!f.metrics,
      setup_metrics: f.metrics ? f.counters.slice() : [0, 0, 0, 0, 0, 0],
    };
    if (mode === 'setup') {
      body.username = (f.username || '').trim();
      body.password = f.password;
      body.confirm_password = f.confirm_password;
      body.timezone = blank(f.timezone) ? 'UTC' : f.timezone;
    }
    body.single_phase_only = !!f.single_phase_only;
    if (f.type === 'alfen' && !blank(f.host)) {
      body.modbus = { ip: f.host.trim() };
      if (!blank(f.port)) body.modbus.port = Number(f.port);
    }
    body.charger_integration = integrationBody(f, saved);
    const gx = { enabled: !!f.gx_enabled };
    if (!blank(f.gx_host)) gx.ip = f.gx_host.trim();
    const gxPort = intOrUndefined(f.gx_port);
    if (Number.isInteger(gxPort)) gx.port = gxPort;
    body.victron_gx = gx;
    body.auto_mode_type = f.auto_mode_type;
    if (f.auto_mode_type === 'gx_controlled')
      body.gx_control = { host: (f.control_host || '').trim(), port: blank(f.control_port) ? GX_MQTT_PORT : Number(f.control_port) };
    return body;
  }

  function countProblem(counters, index, on) {
    if (on && counters[index] < 100) counters[index] += 1;
  }

  const hostPort = (host, port) => C.fmt.hostPort(host, port);

  // Where "Cancel" of "Change charger" leaves to: "back" to the page of this
  // service it was opened from (its view and tab kept by the history entry),
  // else "/", the application's start. `previous` describes the history entry
  // before this one as the browser's navigation API tells it: undefined
  // without that API (then any earlier entry counts), null when there is no
  // earlier entry of this origin, else its URL, which the browser hides
  // (null) under this service's "no-referrer" policy.
  function cancelTarget(previous, length, origin) {
    if (previous === undefined) return length > 1 ? 'back' : '/';
    if (previous === null) return '/';
    if (previous.url === null) return 'back';
    let u = null;
    try {
      u = new URL(previous.url);
    } catch (_) {
      u = null;
    }
    const signIn = !!u && (u.pathname === '/login.html' || u.pathname === '/login');
    return u && u.origin === origin && !signIn ? 'back' : '/';
  }

  const isLoopback = (h) => h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h || '');

  // Enter in a text input before the review step: Continue, once per press.
  function enterActsAsContinue(ev, step) {
    if (ev.key !== 'Enter') return false;
    ev.preventDefault();
    if (ev.repeat || step >= 4) return false;
    const t = ev.target;
    return !!t && t.tagName === 'INPUT' && t.type !== 'checkbox';
  }

  // --- the page ---------------------------------------------------------------

  // Every request of the wizard is fresh and answered, not thrown.
  const call = (method, url, body) => C.api.attempt(method, url, body, { cache: 'no-store' });

  const FIELD_INPUTS = {
    username: 'w-username',
    password: 'w-password',
    confirm_password: 'w-confirm',
    timezone: 'w-timezone',
    type: 'w-type',
    charger_integration: 'w-type',
    host: 'w-host',
    port: 'w-port',
    unit_id: 'w-unit',
    url: 'w-url',
    cloud_user: 'w-cloud-user',
    charger_id: 'w-charger-id',
    model: 'w-model',
    single_phase_only: 'w-single-phase',
    auto_mode_type: 'w-auto-type',
    control_host: 'w-control-host',
    control_port: 'w-control-port',
    gx_host: 'w-gx-host',
    gx_port: 'w-gx-port',
    'victron_gx.ip': 'w-gx-host',
    'victron_gx.port': 'w-gx-port',
    'gx_control.host': 'w-control-host',
    'gx_control.port': 'w-control-port',
    'modbus.ip': 'w-host',
    'modbus.port': 'w-port',
    'charger_integration.url': 'w-url',
    'charger_integration.host': 'w-host',
    'charger_integration.port': 'w-port',
    'charger_integration.type': 'w-type',
    'charger_integration.username': 'w-cloud-user',
    'charger_integration.password': 'w-cloud-password',
    'charger_integration.charger_id': 'w-charger-id',
    'charger_integration.model': 'w-model',
    'charger_integration.unit_id': 'w-unit',
  };

  // The entries of "Change charger" that outlive a trip to the sign-in page
  // when the sign-in ends; the account password is never kept.
  const KEPT_INPUTS = ['w-type', 'w-host', 'w-port', 'w-unit', 'w-url', 'w-cloud-user', 'w-charger-id', 'w-model', 'w-authorize',
    'w-light', 'w-single-phase', 'w-auto-type', 'w-control-host', 'w-control-port', 'w-gx-enabled', 'w-gx-host', 'w-gx-port', 'w-metrics'];
  const SECRET_INPUTS = ['w-cloud-password'];
  // The entries of the charger step that belong to one charger type, and
  // what they hold when none is typed.
  const FAMILY_BLANK = {
    'w-host': '', 'w-port': '', 'w-unit': '255', 'w-url': '', 'w-cloud-user': '', 'w-cloud-password': '', 'w-charger-id': '',
    'w-model': '', 'w-authorize': false, 'w-light': false,
  };
  const FAMILY_INPUTS = Object.keys(FAMILY_BLANK);
  // The charger step's fields by their setting of charger_integration.
  const CHARGER_LABELLED = [['w-host', 'host'], ['w-port', 'port'], ['w-unit', 'unit_id'], ['w-url', 'url'],
    ['w-cloud-user', 'username'], ['w-cloud-password', 'password'], ['w-charger-id', 'charger_id'], ['w-model', 'model']];
  const MODBUS_TYPES = ['alfen', 'keba_modbus', 'bender_modbus', 'peblar_modbus'];
  const HTTP_TYPES = ['goe_http', 'warp_http'];
  // The first-run account, typed only in first setup.
  const ACCOUNT_INPUTS = ['w-username', 'w-password', 'w-confirm', 'w-timezone'];
  const BACK_TEXT = 'Your charger and GX entries are back after signing in again: review them and finish.';
  // A password typed in a field of `label` ("Charger password") that a
  // trip to the sign-in page did not keep.
  const secretLost = (label) =>
    'The ' + label.replace(/^([A-Z])(?=[a-z])/, (c) => c.toLowerCase()) + ' you had typed was not kept: type it again.';
  const LEAVE_QUESTION = 'Leave without saving? The charger and GX entries you made here are not kept.';
  const REVISION_HEADER = 'x-corvane-config-revision';
  const EXPECTED_REVISION_HEADER = 'x-corvane-expected-config-revision';

  function page() {
    const doc = g.document;
    const $ = (id) => doc.getElementById(id);
    const ui = {
      mode: 'setup',
      step: 1,
      onGx: true,
      pairedHost: null,
      savedIntegration: null,
      savedUsesMqtt: false,
      gxPort: null, // the GX data port in force
      mqttBroker: null, // the saved GX MQTT broker {host, port}
      counters: [0, 0, 0, 0, 0, 0],
      busy: false,
      loaded: null, // the entries as loaded
      stream: null, // the live stream that tells of an ended sign-in
      schema: null, // the settings schema, by the pages' names
      types: BUILTIN_TYPES, // the charger choices
      loadedConfig: null, // the settings as loaded, while editing
      configRevision: null, // their revision, sent back with Finish
      leaving: false, // Cancel was confirmed: the entries go
      chargerResult: null, // what "Test charger" found
      shownType: null, // the charger type whose fields show
      familyEntries: {}, // by charger type: its entries as left when another was chosen
    };
    const firstStep = () => (ui.mode === 'edit' ? 2 : 1);

    function values() {
      return {
        username: $('w-username').value,
        password: $('w-password').value,
        confirm_password: $('w-confirm').value,
        timezone: $('w-timezone').value,
        type: $('w-type').value,
        host: $('w-host').value,
        port: $('w-port').value,
        unit_id: $('w-unit').value,
        url: chargerUrl($('w-url').value),
        cloud_user: $('w-cloud-user').value,
        cloud_password: $('w-cloud-password').value,
        charger_id: $('w-charger-id').value,
        model: $('w-model').value,
        authorize: $('w-authorize').checked,
        smart_charging_light: $('w-light').checked,
        single_phase_only: $('w-single-phase').checked,
        auto_mode_type: $('w-auto-type').value,
        control_host: $('w-control-host').value,
        control_port: $('w-control-port').value,
        gx_enabled: $('w-gx-enabled').checked,
        gx_host: $('w-gx-host').value,
        gx_port: $('w-gx-port').value,
        metrics: $('w-metrics').checked,
        counters: ui.counters,
        savedUsesMqtt: ui.savedUsesMqtt,
        keepPassword: keepCloudPassword(),
      };
    }

    function keepCloudPassword() {
      const s = ui.savedIntegration;
      if (ui.mode !== 'edit' || !s || s.type !== $('w-type').value) return false;
      return s.username === $('w-cloud-user').value && s.charger_id === $('w-charger-id').value && (s.type !== 'easee_cloud' || s.model === $('w-model').value);
    }

    const entryOf = (el) => (el.type === 'checkbox' ? el.checked : el.value);
    function entries() {
      const out = {};
      for (const id of KEPT_INPUTS.concat(ACCOUNT_INPUTS)) out[id] = entryOf($(id));
      return out;
    }
    // The kept entries that differ from those loaded.
    function changedEntries() {
      const now = entries();
      const changed = {};
      for (const id of KEPT_INPUTS) if (now[id] !== ui.loaded[id]) changed[id] = now[id];
      return changed;
    }

    // Whether leaving now would lose typed entries: any that differ from
    // those loaded, or a typed password, until the settings are saved.
    function typedWork() {
      if (ui.leaving || !ui.loaded || !$('w-done').hidden) return false;
      const now = entries();
      return Object.keys(ui.loaded).some((id) => now[id] !== ui.loaded[id]) ||
        SECRET_INPUTS.concat(['w-password', 'w-confirm']).some((id) => $(id).value !== '');
    }

    // Leaving for the sign-in page while editing: what differs from what
    // was loaded, and the step, wait in the tab for after the sign-in.
    // True when nothing is lost on the way.
    function keepForSignIn() {
      if (ui.mode !== 'edit' || !ui.loaded || !$('w-done').hidden) return true;
      const changed = changedEntries();
      const secrets = SECRET_INPUTS.filter((id) => $(id).value !== '').length;
      if (!Object.keys(changed).length && !secrets && ui.step === firstStep()) return true;
      return C.configDraft.keepWork('wizard', { step: ui.step, entries: changed, secrets });
    }

    // Entries (by input) put back in the fields, the charger type first (it
    // decides which fields show).
    function putEntries(e) {
      const put = (id) => {
        if (!Object.prototype.hasOwnProperty.call(e, id) || !KEPT_INPUTS.includes(id)) return;
        const el = $(id);
        if (el.type === 'checkbox') el.checked = e[id] === true;
        else if (el.tagName !== 'SELECT' || Array.from(el.options).some((o) => o.value === e[id])) el.value = String(e[id]);
      };
      put('w-type');
      for (const id of KEPT_INPUTS) if (id !== 'w-type') put(id);
      updateTypeFields();
      updateGxFields();
    }

    // The kept entries back in the fields just loaded, the charger type
    // first (it decides which fields show), and the step they were on.
    function restoreKept() {
      const kept = C.configDraft && C.configDraft.takeWork('wizard');
      if (!kept || !kept.entries || typeof kept.entries !== 'object') return;
      putEntries(kept.entries);
      const step = Number.isInteger(kept.step) ? Math.min(4, Math.max(firstStep(), kept.step)) : firstStep();
      goTo(step);
      $('w-status').textContent = BACK_TEXT + (kept.secrets > 0 ? ' ' + secretLost($('w-cloud-password-label').textContent) : '');
    }

    // An ended sign-in reaches this page as the others: through the live
    // stream shared by the browser's tabs (the entries go along). A stream
    // that breaks is let go at once, as the Charging view lets go of its
    // own, so that the other tabs never wait for it; one refused for good
    // (a sign-in that ended while it was down) leads here, as there, to the
    // sign-in page through a status request that is refused too.
    function followSignIn() {
      if (!C.sharedStream || !g.EventSource) return;
      ui.stream = C.sharedStream.follow('/api/events', ['status'], {
        event() {},
        error(ended) {
          if (ended) C.api.rawFetch('/api/status', { cache: 'no-store' }).catch(() => null);
        },
      });
    }

    function clearErrors() {
      for (const p of doc.querySelectorAll('.field-error')) p.textContent = '';
      $('step-line').textContent = '';
    }

    function showProblems(problems, step) {
      clearErrors();
      let first = null;
      for (const p of problems) {
        const inputId = FIELD_INPUTS[p.field];
        const slot = inputId ? doc.querySelector('.field-error[data-for="' + inputId + '"]') : null;
        const section = slot ? slot.closest('section.step') : null;
        if (section && section.dataset.step === String(step)) {
          slot.textContent = p.message;
          if (!first) first = $(inputId);
        } else if (step === 4) {
          doc.querySelector('.field-error[data-for="w-step4"]').textContent = p.message;
        } else {
          $('step-line').textContent = p.message;
        }
      }
      if (problems.length > 1) $('step-line').textContent = stepLine(problems);
      if (first && first.focus) first.focus();
    }

    function problemsOf(step) {
      const f = values();
      if (step === 1) return ui.mode === 'edit' ? [] : step1Problems(f);
      if (step === 2) return step2Problems(f, ui.mode);
      if (step === 3) return step3Problems(f);
      return [];
    }

    function renderStepper() {
      const list = $('stepper');
      while (list.firstChild) list.removeChild(list.firstChild);
      const steps = ui.mode === 'edit' ? [2, 3, 4] : [1, 2, 3, 4];
      steps.forEach((s, i) => {
        const li = doc.createElement('li');
        li.textContent = i + 1 + '. ' + STEP_TITLES[s - 1] + (s < ui.step ? ' (completed)' : '');
        if (s === ui.step) li.setAttribute('aria-current', 'step');
        list.appendChild(li);
      });
    }

    function goTo(step) {
      ui.step = step;
      for (const s of doc.querySelectorAll('section.step')) s.hidden = Number(s.dataset.step) !== step;
      $('w-cancel').hidden = ui.mode !== 'edit';
      $('w-back').hidden = step === firstStep();
      $('w-next').hidden = step === 4;
      $('w-finish').hidden = step !== 4;
      if (step === 4) renderSummary();
      renderStepper();
    }

    function next() {
      const problems = problemsOf(ui.step);
      if (problems.length) {
        countProblem(ui.counters, ui.step - 1, $("w-metrics").checked);
        showProblems(problems, ui.step);
        return;
      }
      clearErrors();
      goTo(ui.step + 1);
    }

    function renderSummary() {
      const dl = $('w-summary');
      while (dl.firstChild) dl.removeChild(dl.firstChild);
      const b = buildBody(values(), ui.mode, ui.savedIntegration);
      const row = (k, v) => {
        const dt = doc.createElement('dt');
        dt.textContent = k;
        const dd = doc.createElement('dd');
        dd.textContent = v;
        dl.appendChild(dt);
        dl.appendChild(dd);
      };
      if (ui.mode === 'setup') {
        row('Username', b.username);
        row('Time zone', b.timezone);
      }
      const typeLabel = $('w-type').selectedOptions[0] ? $('w-type').selectedOptions[0].textContent : b.charger_integration.type;
      row('Charger', $('w-type').value === 'later' ? 'Not set up yet \u2014 choose it later from the Charging page' : typeLabel);
      const ci = b.charger_integration;
      if (ci.host) row('Charger address', hostPort(ci.host, ci.port));
      else if (b.modbus && b.modbus.ip) row('Charger address', hostPort(b.modbus.ip, b.modbus.port || MODBUS_PORT));
      if (ci.url) row('Charger address', ci.url);
      if (ci.type === 'peblar_modbus') row('Modbus unit ID', String(ci.unit_id));
      // Who signs in, and to which charger; never the password.
      if (['warp_http', 'zaptec_cloud', 'easee_cloud'].includes(ci.type))
        row($('w-cloud-user-label').textContent, ci.username ? ci.username : 'Not set');
      if (ci.charger_id) row('Charger ID', ci.charger_id);
      if (ci.type === 'easee_cloud') {
        const model = $('w-model').selectedOptions[0];
        row('Easee model', model && model.value ? model.textContent : 'Not chosen');
        row('Authorize charging', ci.authorize ? 'Yes' : 'No');
        row('Smart charging light', ci.smart_charging_light ? 'Yes' : 'No');
      }
      row('Single-phase only', b.single_phase_only ? 'Yes' : 'No');
      row('Auto mode', (AUTO_TYPES.find((a) => a[0] === b.auto_mode_type) || [0, b.auto_mode_type])[1]);
      if (b.gx_control) row('GX control', hostPort(b.gx_control.host, b.gx_control.port));
      row('GX data readings', gxDataText(b));
    }

    // Where the GX data readings come from: over MQTT from the GX control
    // broker, else from the GX's Modbus TCP server at its address and port
    // (a port left empty keeps the one in force).
    function gxDataText(b) {
      if (!b.victron_gx.enabled) return 'Off';
      if (gxDataOverMqtt(values())) {
        const broker = b.gx_control || (ui.mqttBroker && ui.mqttBroker.host ? ui.mqttBroker : null);
        return 'Over MQTT' + (broker ? ' from ' + hostPort(broker.host, broker.port) : '');
      }
      const port = b.victron_gx.port !== undefined ? b.victron_gx.port : ui.gxPort;
      return hostPort(b.victron_gx.ip || '', port);
    }

    function fillSelect(sel, options, chosen) {
      while (sel.firstChild) sel.removeChild(sel.firstChild);
      for (const [value, label] of options) {
        const o = doc.createElement('option');
        o.value = value;
        o.textContent = label;
        sel.appendChild(o);
      }
      if (chosen !== undefined && options.some((o) => o[0] === chosen)) sel.value = chosen;
    }

    // Another charger type chosen on the charger step: the entries and
    // messages of the one before are not the new one's. Its entries wait in
    // case it is chosen again; a type chosen again gets its own back, one
    // chosen for the first time only the address and port typed for the
    // type before, and only where they hold for it as well (an account,
    // login or charger ID belongs to its make alone). Every message of the
    // step was about the entries before.
    function switchFamily() {
      const from = ui.shownType;
      const to = $('w-type').value;
      if (from === null || from === to) return;
      const mine = {};
      for (const id of FAMILY_INPUTS) mine[id] = entryOf($(id));
      ui.familyEntries[from] = mine;
      const put = (id, v) => {
        const el = $(id);
        if (el.type === 'checkbox') el.checked = v === true;
        else el.value = v;
      };
      const back = ui.familyEntries[to];
      if (back) {
        for (const id of FAMILY_INPUTS) put(id, back[id]);
      } else {
        const carried = {};
        // Changing charger, the address of the charger being replaced is
        // that charger's, not the new one's: only one typed here goes along.
        const replaced = (id) => ui.mode === 'edit' && !!ui.loaded && from === ui.loaded['w-type'] &&
          String(mine[id]).trim() !== '' && String(mine[id]).trim() === String(ui.loaded[id] || '').trim();
        const own = Object.assign({}, mine);
        if (replaced('w-host')) own['w-host'] = own['w-port'] = '';
        if (replaced('w-url')) own['w-url'] = '';
        const host = own['w-host'].trim();
        if (MODBUS_TYPES.includes(from) && MODBUS_TYPES.includes(to) && host !== '' &&
            !step2Problems({ type: to, host, port: '', unit_id: '0' }, ui.mode).some((p) => p.field === 'host'))
          carried['w-host'] = own['w-host'];
        // A Peblar's port is one confirmed for it.
        if (MODBUS_TYPES.includes(from) && MODBUS_TYPES.includes(to) && to !== 'peblar_modbus' && isPortText(own['w-port']))
          carried['w-port'] = own['w-port'];
        if (HTTP_TYPES.includes(from) && HTTP_TYPES.includes(to) && parseHttpOrigin(own['w-url']).ok) carried['w-url'] = own['w-url'];
        for (const id of FAMILY_INPUTS) put(id, carried[id] !== undefined ? carried[id] : FAMILY_BLANK[id]);
      }
      const step = doc.querySelector('section.step[data-step="2"]');
      for (const slot of step.querySelectorAll('.field-error')) slot.textContent = '';
      $('step-line').textContent = '';
    }

    function updateTypeFields() {
      const t = $('w-type').value;
      ui.shownType = t;
      const show = {
        address: ['alfen', 'keba_modbus', 'bender_modbus', 'peblar_modbus'].includes(t),
        port: ['alfen', 'keba_modbus', 'bender_modbus', 'peblar_modbus'].includes(t),
        unit: t === 'peblar_modbus',
        url: t === 'goe_http' || t === 'warp_http',
        account: ['zaptec_cloud', 'easee_cloud', 'warp_http'].includes(t),
        'charger-id': t === 'zaptec_cloud' || t === 'easee_cloud',
        easee: t === 'easee_cloud',
      };
      for (const div of doc.querySelectorAll('#w-type-fields [data-field]')) div.hidden = !show[div.dataset.field];
      // Changing charger, the charger can be tried before it is saved (the
      // test needs a sign-in, which first setup has not).
      const probe = $('w-charger-probe');
      const testable = ui.mode === 'edit' && !['dummy', 'later', ''].includes(t);
      if (probe.dataset.type !== t && ui.chargerResult) C.configProbes.say(ui.chargerResult, null, []);
      probe.dataset.type = t;
      probe.hidden = !testable;
      // Each field under the label Settings gives it for this type (a WARP
      // asks for the charger's own login, the clouds for an account).
      for (const [id, key] of CHARGER_LABELLED) {
        const label = C.settingsMap.chargerFieldLabel(t, key);
        const el = doc.querySelector('label[for="' + id + '"]');
        if (label && el) el.textContent = label;
      }
    }

    function updateGxFields() {
      const gxc = $('w-auto-type').value === 'gx_controlled';
      $('w-gx-control').hidden = !gxc;
      const mqtt = gxDataOverMqtt(values());
      for (const id of ['w-gx-host', 'w-gx-port', 'w-gx-test']) $(id).disabled = mqtt || !$('w-gx-enabled').checked;
      $('w-gx-data').hidden = !$('w-gx-enabled').checked;
    }

    function autoTypeOptions(defaultType) {
      return AUTO_TYPES.map(([v, l]) => [v, v === defaultType ? l + ' (default)' : l]);
    }

    // A field's message goes when the field is changed (or tested): it was
    // about the value before. The step line goes with the last of them.
    function clearFieldError(inputId) {
      const slot = doc.querySelector('.field-error[data-for="' + inputId + '"]');
      if (!slot || slot.textContent === '') return;
      slot.textContent = '';
      const section = slot.closest('section.step');
      const left = section ? Array.from(section.querySelectorAll('.field-error')).some((p) => p.textContent !== '') : false;
      if (!left) $('step-line').textContent = '';
    }

    // Leaves "Change charger" without saving anything; typed entries are
    // asked about first, in the page's own question (the browser's then
    // asks nothing more).
    async function cancel() {
      if (ui.busy) return;
      if (typedWork()) {
        const leave = await C.confirmAction(LEAVE_QUESTION, { confirmLabel: 'Leave without saving', cancelLabel: 'Stay' });
        if (!leave) return;
        ui.leaving = true;
      }
      const nav = g.navigation;
      let previous;
      if (nav && nav.currentEntry && typeof nav.entries === 'function') {
        const i = nav.currentEntry.index;
        const entry = i > 0 ? nav.entries()[i - 1] : null;
        previous = entry ? { url: entry.url } : null;
      }
      const target = cancelTarget(previous, g.history.length, g.location.origin);
      if (target === 'back') g.history.back();
      else g.location.replace(target);
    }

    async function testGx() {
      const host = $('w-gx-host').value.trim();
      const port = $('w-gx-port').value.trim();
      const out = $('w-gx-result');
      clearFieldError('w-gx-host');
      clearFieldError('w-gx-port');
      if (!host) return (out.textContent = 'Enter a GX host or IP first.');
      if (port && !isPortText(port)) return (out.textContent = CHARGER_PORT_TEXT);
      out.textContent = 'Testing\u2026';
      const body = { ip: host };
      if (port) body.port = Number(port);
      const r = await call('POST', ui.mode === 'edit' ? '/api/setup/configuration/test-gx' : '/api/setup/test-gx', body);
      const ok = r.ok && r.payload && r.payload.ok === true;
      countProblem(ui.counters, ok ? 4 : 5, $('w-metrics').checked);
      // In the words of Settings' GX test.
      out.textContent = C.configProbes.gxText(host, port, ok ? r.payload : null);
    }

    // "Test charger" as Settings has it, on the charger step's entries as
    // they stand (an Alfen's as "Run Alfen control test" reads it): entries
    // the step refuses are shown under their fields instead of being sent.
    function chargerProbe() {
      const P = C.configProbes;
      const box = P.resultBox();
      box.id = 'w-charger-result';
      ui.chargerResult = box;
      // The field the last test's refusal stood under: each test says anew.
      let placed = null;
      const button = P.probeButton('Test charger', box, async () => {
        if (placed) clearFieldError(placed);
        placed = null;
        const problems = step2Problems(values(), ui.mode).filter((p) => p.field !== 'single_phase_only');
        if (problems.length) {
          showProblems(problems, 2);
          P.say(box, false, 'Correct the entries marked above, then test the charger.');
          return;
        }
        const body = buildBody(values(), ui.mode, ui.savedIntegration);
        // An Alfen is read on the socket its settings name (the first one
        // unless set otherwise in Settings).
        const saved = (ui.loadedConfig && ui.loadedConfig.modbus) || {};
        const modbus = body.modbus && Object.assign({ socket_id: saved.socket_id }, body.modbus);
        P.show(box, await P.testCharger(body.charger_integration, modbus));
      }, (field, text) => {
        const inputId = FIELD_INPUTS[field];
        const slot = inputId ? doc.querySelector('.field-error[data-for="' + inputId + '"]') : null;
        if (!slot) return false;
        slot.textContent = text;
        placed = inputId;
        return true;
      });
      button.id = 'w-charger-test';
      $('w-charger-probe').appendChild(button);
      $('w-charger-probe').appendChild(box);
    }

    function lock(locked) {
      ui.busy = locked;
      for (const id of ['w-cancel', 'w-back', 'w-next', 'w-finish']) $(id).disabled = locked;
    }

    async function finish() {
      for (const s of ui.mode === 'edit' ? [2, 3] : [1, 2, 3]) {
        const problems = problemsOf(s);
        if (problems.length) {
          goTo(s);
          showProblems(problems, s);
          return;
        }
      }
      lock(true);
      // The save decides where the page goes: an ended sign-in waits for it.
      const release = C.api.holdSignInEnd();
      try {
        await send();
      } finally {
        release();
      }
    }

    async function send() {
      $('w-finish').textContent = 'Saving and restarting\u2026';
      $('w-status').textContent =
        ui.mode === 'edit'
          ? 'Saving your settings. Corvane restarts and then returns to the Charging page.'
          : 'Saving your settings. Corvane restarts and then shows the sign-in page.';
      const body = buildBody(values(), ui.mode, ui.savedIntegration);
      // The settings as loaded: a save over settings changed since is
      // refused, instead of putting them back.
      const headers = ui.configRevision ? { [EXPECTED_REVISION_HEADER]: ui.configRevision } : {};
      const r = ui.mode === 'edit'
        ? await C.api.attempt('PUT', '/api/setup/configuration', body, { cache: 'no-store', headers })
        : await call('POST', '/api/setup/complete', body);
      if (r.status === 401) {
        // On the way to the sign-in page, the entries kept for after it.
        lock(false);
        $('w-finish').textContent = 'Finish setup';
        $('w-status').textContent = '';
        return;
      }
      if (!r.reached) {
        lock(false);
        $('w-finish').textContent = 'Finish setup';
        $('w-status').textContent = '';
        goTo(4);
        showProblems([{ field: 'step4', message: 'Could not reach the server. Check the connection and try again.' }], 4);
        return;
      }
      if (!r.ok && r.status === 409 && r.payload && r.payload.reason === 'config_changed') {
        lock(false);
        $('w-finish').textContent = 'Finish setup';
        $('w-status').textContent = '';
        await changedElsewhere();
        return;
      }
      if (!r.ok) {
        lock(false);
        $('w-finish').textContent = 'Finish setup';
        $('w-status').textContent = '';
        let msg = r.payload && typeof r.payload.error === 'string' && r.payload.error ? r.payload.error : 'Setup failed. Please review your inputs.';
        if (msg === 'setup_already_completed') msg = 'Setup already finished. You can sign in normally.';
        const field = r.payload && typeof r.payload.field === 'string' ? r.payload.field : '';
        const step = Math.max(stepForField(field), firstStep());
        countProblem(ui.counters, step - 1, $('w-metrics').checked);
        goTo(step);
        showProblems([{ field, message: msg }], step);
        return;
      }
      $('wizard-form').hidden = true;
      $('w-done').hidden = false;
      if (ui.stream) ui.stream.close();
      ui.stream = null;
      const answer = r.payload || {};
      if (answer.restart_pending === true && C.restart) {
        C.restart.waitForRestart({
          answer,
          onText: (t) => ($('w-done-text').textContent = t),
          onGiveUp: (dest) => doneLink('Settings are saved, but the restart has not completed. ', dest, 'Open Corvane again'),
          // Back after letting go of the charger: what became of it stays
          // to be read, as Settings says it.
          onBack: (dest, released) => doneLink(C.restart.backText(released), dest, C.restart.backLink(dest)),
        });
      } else {
        $('w-done-text').textContent = 'Settings saved.';
        const target = typeof answer.redirect === 'string' ? C.safeRedirect(answer.redirect, g.location.origin) : '/login.html';
        g.setTimeout(() => g.location.replace(target === '/' && answer.redirect !== '/' ? '/login.html' : target), 300);
      }
    }

    // The done text, ending in a link to `dest`.
    function doneLink(text, dest, label) {
      const p = $('w-done-text');
      p.textContent = text;
      const a = doc.createElement('a');
      a.href = dest;
      a.id = 'w-done-link';
      a.textContent = label;
      p.appendChild(a);
    }

    // A note above the actions in `tone` ("error", "info"), with an action
    // of its own.
    function conflictNote(text, tone, action) {
      const box = $('w-conflict');
      while (box.firstChild) box.removeChild(box.firstChild);
      box.hidden = false;
      box.dataset.tone = tone;
      const p = doc.createElement('p');
      p.textContent = text;
      box.appendChild(p);
      if (action) {
        const b = doc.createElement('button');
        b.type = 'button';
        b.id = 'w-conflict-action';
        b.textContent = action.label;
        b.addEventListener('click', action.run);
        box.appendChild(b);
      }
    }

    // Finish refused because the settings changed since this page loaded
    // them: nothing was saved, the entries stay, and the note names what
    // changed (as Settings names it) and offers the settings as they are
    // now with the owner's entries on top.
    async function changedElsewhere() {
      const [st, fresh] = [await call('GET', '/api/setup/status'), await call('GET', '/api/config')];
      const intro = 'The settings were changed elsewhere since this page loaded them';
      const kept = '. Nothing was saved, and your entries are kept.';
      if (!st.ok || !st.payload || !fresh.ok || !fresh.payload) {
        conflictNote(intro + kept + ' Load this page again to see the settings as they are now.', 'error');
        return;
      }
      const labels = ui.schema && C.settingsMap ? C.configDraft.changedSince({ schema: ui.schema, config: ui.loadedConfig }, fresh.payload) : [];
      conflictNote(intro + (labels.length ? ': ' + labels.join(', ') : '') + kept, 'error',
        { label: 'Use the new settings with my entries', run: () => rebase(st.payload, fresh) });
    }

    // The settings as they are now in the fields, with the entries the
    // owner changed on top, ready to finish against them.
    function rebase(status, fresh) {
      const mine = changedEntries();
      applyStatus(status);
      fillSaved(fresh);
      ui.loaded = entries();
      putEntries(mine);
      goTo(4);
      conflictNote('The form now holds the settings as they are, with your entries on top: check them and finish.', 'info');
    }

    function applyStatus(s) {
      if (s.dummy_selected) $('w-type').value = 'dummy';
      $('w-single-phase').checked = !!s.single_phase_only_default;
      if (s.username_default) $('w-username').value = s.username_default;
      const gx = s.victron_gx_default || {};
      $('w-gx-enabled').checked = !!gx.enabled;
      $('w-gx-host').value = gx.ip || '';
      $('w-gx-port').value = gx.port == null ? '' : String(gx.port);
      ui.savedUsesMqtt = !!gx.via_mqtt;
      ui.gxPort = Number.isInteger(gx.port) ? gx.port : GX_MODBUS_PORT;
      const ctl = s.gx_control_default || {};
      ui.onGx = ctl.on_gx !== false;
      const host = ctl.host || '';
      $('w-control-host').value = !ui.onGx && isLoopback(host) ? '' : host;
      $('w-control-port').value = ctl.port == null ? '' : String(ctl.port);
      ui.pairedHost = ctl.paired && host ? host.toLowerCase() : null;
      ui.mqttBroker = { host: $('w-control-host').value, port: ctl.port == null ? GX_MQTT_PORT : ctl.port };
      const unsent = s.product_metrics_upload_address_configured === false;
      $('w-metrics-note').textContent = unsent ? NO_METRICS_ADDRESS : '';
      $('w-metrics-note').hidden = !unsent;
    }

    function fillFromConfig(cfg) {
      let ci = cfg.charger_integration || { type: 'alfen' };
      if (ci.type === 'peblar_http') ci = { type: 'peblar_modbus' };
      ui.savedIntegration = ci;
      $('w-type').value = ci.type;
      $('w-host').value = ci.host || (ci.type === 'alfen' && cfg.modbus ? cfg.modbus.ip || '' : '');
      const port = ci.port != null ? ci.port : ci.type === 'alfen' && cfg.modbus ? cfg.modbus.port : null;
      $('w-port').value = port == null ? '' : String(port);
      $('w-unit').value = ci.unit_id == null ? '255' : String(ci.unit_id);
      $('w-url').value = ci.url || '';
      $('w-cloud-user').value = ci.username || '';
      $('w-charger-id').value = ci.charger_id || '';
      if (ci.model) $('w-model').value = ci.model;
      $('w-authorize').checked = !!ci.authorize;
      $('w-light').checked = !!ci.smart_charging_light;
      if (cfg.controls && typeof cfg.controls.single_phase_only === 'boolean') $('w-single-phase').checked = cfg.controls.single_phase_only;
      const auto = savedAutoMode(cfg, ui.onGx);
      if (auto) $('w-auto-type').value = auto;
      $('w-metrics').checked = !!cfg.product_metrics_enabled || !!(cfg.updates && cfg.updates.product_metrics_enabled);
    }

    // The saved settings in the fields, with their revision.
    function fillSaved(cfg) {
      ui.familyEntries = {};
      fillSelect($('w-type'), ui.types, 'alfen');
      fillFromConfig(cfg.payload);
      if (!chargerSetUp(cfg.payload)) {
        fillSelect($('w-type'), [NONE].concat(ui.types), '');
        $('w-type').value = '';
      }
      ui.loadedConfig = cfg.payload;
      ui.configRevision = (cfg.headers && cfg.headers.get(REVISION_HEADER)) || null;
    }

    // In settings recovery after a file that could not be read, the
    // settings start from the built-in ones: said, with the owner's file
    // to take instead.
    async function recoveryNote() {
      const rec = await call('GET', '/api/config/recovery');
      const box = $('w-recovery');
      if (!rec.ok || !rec.payload || rec.payload.active !== true || rec.payload.kept_settings !== false) return;
      const p = doc.createElement('p');
      p.textContent = 'Corvane could not read its settings file, so this form starts from the built-in defaults, ' +
        'not your settings, and so does every setting it does not show (the time zone, the poll interval and ' +
        'the rest): finishing saves them in place of your settings.';
      const q = doc.createElement('p');
      if (rec.payload.kept_file === false) {
        // The service could not read the file: nothing to download.
        q.textContent = 'Corvane does not offer your settings file for download: Settings shows why.';
      } else {
        q.appendChild(doc.createTextNode('Your file is kept as it was: '));
        q.appendChild(C.api.keptFileLink(doc, 'w-kept-file'));
        q.appendChild(doc.createTextNode(C.api.KEPT_FILE_TAIL + ' to repair it and upload it in Settings with ' +
          '\u201cUpload settings file\u201d.'));
      }
      box.appendChild(p);
      box.appendChild(q);
      box.hidden = false;
    }

    async function load() {
      const failLoad = () => {
        $('step-line').textContent = 'Unable to load saved setup. Sign in again and retry.';
        lock(true);
      };
      const st = await call('GET', '/api/setup/status');
      if (!st.ok || !st.payload) return failLoad();
      const s = st.payload;
      if (s.required === false && s.editable !== true) {
        g.location.replace('/');
        return;
      }
      ui.mode = s.required === false && s.editable === true ? 'edit' : 'setup';
      const zones = [];
      let types = BUILTIN_TYPES.slice();
      const schema = await call('GET', '/api/config/schema');
      if (schema.ok && schema.payload && schema.payload.sections) {
        zones.push(...zonesOf(schema.payload));
        // The demo charger by the name the settings page gives it too.
        const named = C.configFields ? C.configFields.withIntegrationNames(schema.payload) : schema.payload;
        const ci = findTypeChoices(named);
        if (ci) types = ci;
        ui.schema = named;
      }
      ui.types = types;
      const detected = (() => {
        try {
          return Intl.DateTimeFormat().resolvedOptions().timeZone;
        } catch (_) {
          return null;
        }
      })();
      const zoneList = zones.length ? zones : Array.from(new Set([detected, 'UTC'].filter(Boolean)));
      fillSelect($('w-timezone'), zoneList.map((z) => [z, z]), detected && zoneList.includes(detected) ? detected : 'UTC');
      fillSelect($('w-type'), ui.mode === 'setup' ? types.concat([LATER]) : types, 'alfen');
      applyStatus(s);
      // Off the GX, the GX controls charging only once its MQTT connection
      // is set up: the default there is a mode that works without it.
      const defaultAuto = ui.onGx ? 'gx_controlled' : 'battery_powered';
      fillSelect($('w-auto-type'), autoTypeOptions(defaultAuto), defaultAuto);
      if (ui.mode === 'edit') {
        $('wizard-title').textContent = 'Change charger';
        $('wizard-lead').textContent = 'Review your charger and GX settings. Your existing account is kept.';
        for (const id of ACCOUNT_INPUTS) $(id).disabled = true;
        const cfg = await call('GET', '/api/config');
        if (!cfg.ok || !cfg.payload) return failLoad();
        fillSaved(cfg);
        await recoveryNote();
      }
      updateTypeFields();
      updateGxFields();
      goTo(firstStep());
      ui.loaded = entries();
      if (ui.mode === 'edit') {
        restoreKept();
        followSignIn();
      }
    }

    function findTypeChoices(schema) {
      for (const sec of Object.values(schema.sections || {})) {
        const fields = (sec && sec.fields) || {};
        for (const [name, field] of Object.entries(fields)) {
          if ((name === 'charger_integration.type' || name === 'type') && field && Array.isArray(field.values) && field.values.length) {
            return field.values.map((v) => (typeof v === 'string' ? [v, v] : [v.value, v.label || v.title || v.value]));
          }
        }
      }
      return null;
    }

    function init() {
      $('w-next').addEventListener('click', next);
      $('w-back').addEventListener('click', () => {
        clearErrors();
        goTo(Math.max(firstStep(), ui.step - 1));
      });
      $('w-finish').addEventListener('click', finish);
      $('w-cancel').addEventListener('click', cancel);
      for (const el of doc.querySelectorAll('#wizard-form input, #wizard-form select')) {
        el.addEventListener(el.tagName === 'SELECT' || el.type === 'checkbox' ? 'change' : 'input', () => clearFieldError(el.id));
      }
      $('w-type').addEventListener('change', () => {
        switchFamily();
        updateTypeFields();
      });
      // The address as it is taken: a bare one shows its http:// on leaving.
      $('w-url').addEventListener('change', () => {
        const taken = chargerUrl($('w-url').value);
        if (taken !== $('w-url').value) $('w-url').value = taken;
      });
      $('w-auto-type').addEventListener('change', updateGxFields);
      $('w-gx-enabled').addEventListener('change', updateGxFields);
      $('w-gx-test').addEventListener('click', testGx);
      chargerProbe();
      $('w-metrics').addEventListener('change', () => {
        if (!$('w-metrics').checked) ui.counters.fill(0);
      });
      $('wizard-form').addEventListener('submit', (ev) => ev.preventDefault());
      // Typed entries are asked about before the page goes, unless kept for
      // after a sign-in that ended.
      C.api.askBeforeLeaving(typedWork, keepForSignIn);
      $('wizard-form').addEventListener('keydown', (ev) => {
        if (enterActsAsContinue(ev, ui.step) && !ui.busy) next();
      });
      load();
    }
    return { init };
  }

  // The time zones of the settings schema: the choices of the top-level
  // "timezone" setting (older documents nested it under "corvane").
  function zonesOf(schema) {
    const secs = (schema && schema.sections) || {};
    const tz = (secs.timezone && secs.timezone.values) ||
      (secs.corvane && secs.corvane.fields && secs.corvane.fields.timezone && secs.corvane.fields.timezone.values);
    if (!Array.isArray(tz)) return [];
    return tz.map((z) => (typeof z === 'string' ? z : z && z.value)).filter((z) => typeof z === 'string' && z !== '');
  }

  // Whether a saved configuration has a charger: an Alfen without an
  // address connects to none.
  function chargerSetUp(cfg) {
    const ci = (cfg && cfg.charger_integration) || { type: 'alfen' };
    return ci.type !== 'alfen' || !blank(cfg.modbus && cfg.modbus.ip);
  }

  // The saved Auto mode type (evcs.auto_mode_type). Off the GX, only the
  // MQTT connection to a GX lets the GX control charging: without it (the
  // Modbus EVCS server alone, or no GX connection at all, as the built-in
  // settings have it) a saved gx_controlled is shown as battery_powered.
  function savedAutoMode(cfg, onGx) {
    let auto = cfg && cfg.evcs && cfg.evcs.auto_mode_type;
    if (auto && typeof auto === 'object') auto = Object.keys(auto)[0];
    if (typeof auto !== 'string' || !AUTO_TYPES.some((a) => a[0] === auto)) return null;
    const gxControl = !!(cfg.victron_mqtt && cfg.victron_mqtt.enabled);
    if (!onGx && auto === 'gx_controlled' && !gxControl) return 'battery_powered';
    return auto;
  }

  C.wizard = {
    zonesOf,
    savedAutoMode,
    chargerSetUp,
    DEFAULT_PASSWORD,
    BUILTIN_TYPES,
    step1Problems,
    step2Problems,
    step3Problems,
    stepLine,
    stepForField,
    buildBody,
    parseHttpOrigin,
    enterActsAsContinue,
    isLoopback,
    cancelTarget,
  };
  if (g.document && g.document.getElementById && g.document.getElementById('wizard-form')) {
    const p = page();
    if (g.document.readyState === 'loading') g.document.addEventListener('DOMContentLoaded', p.init);
    else p.init();
  }
})(typeof window !== 'undefined' ? window : globalThis);
