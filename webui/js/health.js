// The Health view: the health answer and the poll metrics with labels and
// units, refreshed every 2 s while the view is open. A charger that is not
// connected is said on the status row, and gives no reading age.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const REFRESH_MS = 2000;

  const STATUS = {
    ok: ['OK', 'ok'],
    degraded: ['Degraded', 'warning'],
    starting: ['Starting', 'info'],
    setup_required: ['Setup required', 'info'],
    config_recovery: ['Configuration recovery', 'warning'],
    shutting_down: ['Shutting down', 'warning'],
  };
  const DRIVER = {
    Initializing: 'Initializing',
    SetupRequired: 'Setup required',
    ConfigRecovery: 'Configuration recovery',
    Running: 'Running',
    Error: 'Error',
    ShuttingDown: 'Shutting down',
  };
  const STEPS = [
    ['read_status_ms', 'Read status'],
    ['read_currents_ms', 'Read currents'],
    ['read_voltages_ms', 'Read voltages'],
    ['read_powers_ms', 'Read powers'],
    ['read_energy_ms', 'Read energy'],
    ['read_station_max_ms', 'Read station maximum'],
    ['pv_excess_ms', 'Solar surplus'],
    ['compute_effective_ms', 'Compute current'],
    ['write_current_ms', 'Write current'],
    ['snapshot_build_ms', 'Build snapshot'],
    ['finalize_cycle_ms', 'Finish cycle'],
  ];

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  function ms(v, missing) {
    if (!isNum(v)) return missing || 'Not measured';
    if (v >= 10000) return (v / 1000).toFixed(0) + ' s';
    if (v >= 1000) return (v / 1000).toFixed(1) + ' s';
    return Math.round(v) + ' ms';
  }
  function count(v) {
    return isNum(v) ? v.toLocaleString() : '—';
  }
  function yesNo(v) {
    return v === true ? 'Yes' : v === false ? 'No' : 'Unknown';
  }
  function link(v) {
    return v === true ? ['Connected', 'ok'] : v === false ? ['Disconnected', 'error'] : ['Unknown', 'muted'];
  }
  // The charger link: down because the charger refused the sign-in, or as
  // the answer says.
  function chargerLink(h) {
    if (h.modbus_connected === false && h.charger_credentials_refused === true)
      return ['Refused the user name or password', 'error'];
    return link(h.modbus_connected);
  }
  // The GX data link: a running driver without it reads no GX data at all
  // (GX readings are off).
  function gxDataLink(v, driverState) {
    if (v === null && driverState === 'Running') return ['Not in use', 'muted'];
    return link(v);
  }
  // The GX control link, which only Auto under the GX over MQTT has: lost,
  // Auto waits for the GX, since the time the link went down.
  function lostSince(h) {
    const at = h.gx_control_link_down_since;
    if (typeof at !== 'string' || at === '') return '';
    return ' since ' + C.installationTime.since(at, C.timers.now());
  }
  function controlLink(h) {
    const v = h.gx_control_link;
    if (v === 'up') return ['Up', 'ok'];
    if (v === 'down') return ['Lost' + lostSince(h) + ': Auto waits for the GX', 'error'];
    // A planned new session: Corvane registers with the GX again each time
    // Auto under the GX begins.
    if (v === 'registering') return ['Registering with the GX', 'muted'];
    if (v === 'unknown') return ['Unknown', 'muted'];
    return ['Not in use', 'muted'];
  }

  // The service's status, unless it runs but cannot reach the charger: then
  // it is not OK for the owner, whose charging it cannot control; nor while
  // the GX that controls Auto cannot be reached.
  function statusCell(h) {
    if (h.status === 'ok' && h.modbus_connected === false) {
      return h.charger_credentials_refused === true ? ['Charger refused the sign-in', 'error'] : ['Charger not connected', 'error'];
    }
    if (h.status === 'ok' && h.gx_control_link === 'down') return ['GX link lost' + lostSince(h), 'warning'];
    const held = heldBy(h);
    if (h.status === 'ok' && held) return ['OK, charging paused until ' + held.clock, 'warning'];
    return STATUS[h.status] || [String(h.status || 'Unknown'), 'warning'];
  }
  // How old the latest reading is: none comes from a charger that is not
  // connected, whatever the age of the service's last poll.
  function readingAgeCell(h) {
    if (h.modbus_connected === false) return ['None: the charger is not connected', 'warning'];
    return [ms(h.snapshot_age_ms, '—'),
      isNum(h.snapshot_age_ms) && isNum(h.stale_after_ms) && h.snapshot_age_ms > h.stale_after_ms ? 'warning' : ''];
  }

  // The charger's hold while it keeps charging back ({charger, clock,
  // why}); null otherwise.
  function heldBy(h) {
    const held = h && h.charging_held;
    return held && held.holds_back === true && typeof held.clock === 'string' && held.clock ? held : null;
  }

  // Rows [label, text, tone?] of the health answer.
  function healthRows(h) {
    const status = statusCell(h);
    // Charging is controlled only through a charger link that is up.
    const ready = h.ready === true && h.modbus_connected === true;
    const rows = [
      ['Status', status[0], status[1]],
      ['Driver', DRIVER[h.driver_state] || String(h.driver_state || 'Unknown')],
      ['Ready to control charging', yesNo(ready), ready ? 'ok' : 'warning'],
      ['Service alive', yesNo(h.live), h.live ? 'ok' : 'error'],
    ];
    const held = heldBy(h);
    if (held) rows.push(['Charging held', (held.charger || 'The charger') + ': resuming at ' + held.clock + ' — ' + (held.why || 'it must not resume yet'), 'warning']);
    const kept = C.statusNotes.gxViewHeld(h);
    if (kept) rows.push(['GX view', kept.health, 'info']);
    if (typeof h.config_recovery_stage === 'string') rows.push(['Recovery stage', h.config_recovery_stage]);
    rows.push(['Charger link', ...chargerLink(h)]);
    rows.push(['GX data link', ...gxDataLink(h.gx_connected, h.driver_state)]);
    rows.push(['GX control link', ...controlLink(h)]);
    if (typeof h.gx_device_id_shared === 'string') {
      rows.push(['GX device id', 'Shared: another station answers as ' + h.gx_device_id_shared +
        ' on the GX broker and obeys its commands too. Give each installation its own device id in Settings.', 'error']);
    }
    // Another client connects to the broker with this station's client id:
    // each throws the other off, and neither follows the GX.
    if (typeof h.gx_mqtt_session_taken_over === 'string') {
      rows.push(['GX broker session', 'Taken over: another client connects as ' + h.gx_mqtt_session_taken_over +
        ', and the GX broker drops this station. Give each installation its own MQTT client ID in Settings ' +
        '(Advanced GX MQTT control).', 'error']);
    }
    rows.push(['Latest reading age', ...readingAgeCell(h)]);
    // The service's own limit (three polls, at least 5 s), not the
    // charger's maximum reading age of the Charger settings.
    rows.push(['Controls lock after', isNum(h.stale_after_ms) ? ms(h.stale_after_ms) + ' without a reading' : '—']);
    return rows;
  }
  function metricsRows(m) {
    return [
      ['Polls since start', count(m.total_polls)],
      ['Overruns', count(m.overrun_count), isNum(m.overrun_count) && m.overrun_count > 0 ? 'warning' : ''],
      ['Last poll took', ms(m.poll_duration_ms)],
      ['Poll interval', ms(m.poll_interval_ms, '—')],
    ];
  }
  // The steps the last poll timed; a step it did not (a charger without
  // register reads, a current left as it was) is named once, below them.
  function stepRows(m) {
    const steps = m && m.poll_steps_ms;
    if (!steps || typeof steps !== 'object') return [];
    return STEPS.filter(([key]) => isNum(steps[key])).map(([key, label]) => [label, ms(steps[key])]);
  }
  // The steps the last poll did not time. A charger read in one exchange
  // (go-e, WARP, the clouds) times none of the reads one by one: those are
  // not listed as missed then.
  function skippedSteps(m) {
    const steps = m && m.poll_steps_ms;
    if (!steps || typeof steps !== 'object') return [];
    const isRead = (key) => key.startsWith('read_');
    const readsTimed = STEPS.some(([key]) => isRead(key) && isNum(steps[key]));
    return STEPS.filter(([key]) => !isNum(steps[key]) && (readsTimed || !isRead(key))).map(([, label]) => label);
  }

  // What the last poll did not time, in words: a poll that left the
  // charging current as it was wrote none, which is no step missed.
  function stepsNote(m) {
    const skipped = skippedSteps(m);
    const others = skipped.filter((label) => label !== 'Write current');
    const out = [];
    if (others.length) out.push('Not timed in the last poll: ' + others.join(', ') + '.');
    if (others.length < skipped.length)
      out.push('The last poll left the charging current as it was and wrote none.');
    return out.join(' ');
  }

  function fill(list, rows) {
    if (!list) return;
    C.dom.clear(list);
    for (const [label, text, tone] of rows) {
      list.appendChild(C.dom.make('dt', label));
      const dd = C.dom.make('dd', text);
      if (tone) dd.dataset.tone = tone;
      list.appendChild(dd);
    }
  }

  let timer = null;
  let seq = 0;
  async function refresh() {
    const mine = ++seq;
    const [h, m] = await Promise.all([
      C.api.getJson('/api/health', { cache: 'no-store' }).then((v) => ({ v }), (e) => ({ e })),
      C.api.getJson('/api/metrics', { cache: 'no-store' }).then((v) => ({ v }), (e) => ({ e })),
    ]);
    if (mine !== seq) return;
    const $ = C.dom.$;
    if (h.v) fill($('health-list'), healthRows(h.v));
    if (m.v) {
      fill($('metrics-list'), metricsRows(m.v));
      const steps = stepRows(m.v);
      fill($('metrics-steps'), steps);
      C.dom.show($('metrics-steps-card'), steps.length > 0);
      const note = $('metrics-steps-skipped');
      C.dom.setText(note, stepsNote(m.v));
      C.dom.show(note, note.textContent !== '');
    }
    const err = h.e || m.e;
    const stamp = $('health-updated');
    if (err) {
      C.dom.setText(stamp, err.status ? err.message : 'Cannot reach Corvane. Check the device connection.');
      stamp.dataset.tone = 'error';
    } else {
      C.dom.setText(stamp, 'Updated ' + C.installationTime.clockSeconds(C.timers.now() / 1000));
      stamp.dataset.tone = 'muted';
    }
  }
  function stop() {
    if (timer !== null) C.timers.clearInterval(timer);
    timer = null;
  }
  function start() {
    stop();
    // Times in the installation's zone: read it before the first stamp.
    C.installationTime.load();
    refresh();
    timer = C.timers.setInterval(() => {
      if (C.views.current() !== 'status') return stop();
      refresh();
    }, REFRESH_MS);
  }

  C.healthView = {
    init() { C.views.onOpen('status', start); },
    healthRows,
    metricsRows,
    stepRows,
    skippedSteps,
    stepsNote,
    ms,
    fill,
  };
})(typeof window !== 'undefined' ? window : globalThis);
