// The fail-closed dashboard state: which health answers are accepted, which
// snapshots qualify for the controls, the state derived from both (every
// state but "fresh" locks the controls) and the recovery gate.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  const TIMING = Object.freeze({
    HEALTH_PERIOD_MS: 2000,
    HEALTH_TIMEOUT_MS: 1500,
    HEALTH_FAILURES_UNAVAILABLE: 3,
    BADGE_PERIOD_MS: 1500,
    NO_ANSWER_MS: 10000,
    STATUS_POLL_MS: 2000,
    STATUS_POLL_MIN_MS: 1000,
    STATUS_POLL_MAX_MS: 10000,
    STREAM_RETRY_MS: 2000,
    STREAM_CREATE_RETRY_MS: 3000,
    HIDDEN_PAUSE_MS: 10000,
    MODE_CONFIRM_MS: 3000,
    STARTSTOP_CONFIRM_MS: 10000,
    CURRENT_DEBOUNCE_MS: 400,
    CURRENT_HOLD_MS: 2000,
    CURRENT_HOLD_PRESSED_MS: 5000,
    CURRENT_HOLD_RELEASED_MS: 1500,
    MESSAGE_CLEAR_MS: 5000,
    SESSION_TICK_MS: 1000,
    CHART_REDRAW_MS: 2000,
    DEFAULT_STALE_MS: 5000,
  });

  const DRIVER_STATES = ['Initializing', 'SetupRequired', 'ConfigRecovery', 'Running', 'Error', 'ShuttingDown'];
  const isSafeUint = (v) => Number.isSafeInteger(v) && v >= 0;
  const isText = (v) => typeof v === 'string' && v !== '';
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  // null for a failed check; otherwise {health, consistent}.
  function acceptHealth(h) {
    if (!h || typeof h !== 'object' || Array.isArray(h)) return null;
    if (!isText(h.status) || typeof h.live !== 'boolean' || typeof h.ready !== 'boolean') return null;
    if (!isText(h.driver_state)) return null;
    if (!isSafeUint(h.snapshot_age_ms) || !isSafeUint(h.stale_after_ms) || !isSafeUint(h.poll_interval_ms)) return null;
    if (!Object.prototype.hasOwnProperty.call(h, 'modbus_connected')) return null;
    if (h.modbus_connected !== null && typeof h.modbus_connected !== 'boolean') return null;
    if (h.config_recovery_stage !== undefined && h.config_recovery_stage !== null && typeof h.config_recovery_stage !== 'string')
      return null;
    return { health: h, consistent: consistentHealth(h) };
  }

  function expectedStatus(h) {
    if (h.driver_state === 'SetupRequired') return 'setup_required';
    if (h.driver_state === 'ConfigRecovery') return 'config_recovery';
    if (!h.live) return 'shutting_down';
    if (h.ready) return 'ok';
    if (h.driver_state === 'Initializing') return 'starting';
    return 'degraded';
  }

  function consistentHealth(h) {
    if (!DRIVER_STATES.includes(h.driver_state)) return false;
    if (h.stale_after_ms !== Math.max(3 * h.poll_interval_ms, 5000)) return false;
    if (h.live !== (h.driver_state !== 'ShuttingDown')) return false;
    if (h.ready !== (h.driver_state === 'Running' && h.snapshot_age_ms <= h.stale_after_ms)) return false;
    return h.status === expectedStatus(h);
  }

  // Whether a snapshot from the live channel counts for the controls.
  function qualifies(s) {
    if (!s || typeof s !== 'object') return false;
    if (s.driver_state !== 'Running') return false;
    if (s.modbus_connected !== undefined && s.modbus_connected !== null && s.modbus_connected !== true) return false;
    if (s.modbus_connected === false) return false;
    for (const k of ['mode', 'start_stop', 'set_current', 'station_max_current', 'active_phases']) {
      if (!finite(s[k])) return false;
    }
    const t = s.charger_telemetry;
    if (t && typeof t === 'object') {
      const req = (s.charger_capabilities && s.charger_capabilities.required_telemetry) || {};
      if (t.status !== true || !finite(s.status)) return false;
      if (req.currents === true && (t.currents !== true || !finite(s.ac_current))) return false;
      if (req.powers === true && (t.powers !== true || !finite(s.ac_power))) return false;
    }
    return true;
  }

  const DRIVER_WORDS = {
    Initializing: 'starting up',
    SetupRequired: 'waiting for first-run setup',
    ConfigRecovery: 'recovering its settings',
    Running: 'running',
    Error: 'reporting an error',
    ShuttingDown: 'shutting down',
  };
  const OPEN_HEALTH = { label: 'Open Health', href: '#view=status' };
  const OPEN_LOGS = { label: 'Open Logs', href: '#view=logs' };

  // ctx: {health (accepted answer or null), consistent, failures,
  //       snapshot (last qualifying or null), snapshotReceivedAt,
  //       lastRefused, everReceived, now, confirming,
  //       chargerNotSetUp (the latest snapshot says no charger is set up),
  //       newCharger (another charger was set up, and no readings have come
  //       from it yet),
  //       refusal (the latest status document's reason when it says what
  //       else the charger refuses: its API closed, or no such charger in
  //       the account; {code, title, detail})}
  function deriveState(ctx) {
    const h = ctx.health;
    const retainedAvail = !!ctx.snapshot;
    const any = !!ctx.everReceived;
    const NONE_FROM_NEW = 'No readings have come from the new charger yet.';
    const newCharger = !retainedAvail && !!ctx.newCharger;
    const out = (state, title, tone, detail, action, retained) => ({
      state,
      title,
      tone,
      detail,
      action: action || null,
      retained: !!retained,
      locked: state !== 'fresh',
    });

    if (h && ctx.consistent) {
      if (h.status === 'setup_required')
        return out('setup_required', 'Setup required', 'warning',
          'Complete first-run setup before using charging controls.', { label: 'Open setup', href: '/wizard.html' }, any);
      if (h.status === 'config_recovery') {
        if (h.config_recovery_stage === 'peblar_modbus_migration')
          return out('config_recovery', 'Peblar connection update required', 'warning',
            "Corvane now connects to Peblar over Modbus TCP and has kept your other settings. Add the charger's Modbus address in Settings and save it; Corvane then restarts, controls the charger again and shows its readings on the GX.",
            { label: 'Open Settings', href: '#view=config' }, any);
        return out('config_recovery', 'Settings recovery', 'warning',
          'Corvane started with safe defaults. Repair your settings in Settings and save them; Corvane then restarts with them and charging controls return.',
          { label: 'Open Settings', href: '#view=config' }, any);
      }
      if (h.status === 'starting')
        return out('starting', 'Corvane starting', 'info',
          retainedAvail ? 'Corvane is starting up. The values below are the last known readings.'
            : newCharger ? 'Corvane is starting up. ' + NONE_FROM_NEW
              : 'Corvane is starting up. Charger readings are not available yet.', null, any);
      if (h.status === 'shutting_down')
        return out('shutting_down', 'Corvane shutting down', 'info', 'Corvane is stopping. Charging controls are unavailable.', null, any);
      if (ctx.chargerNotSetUp && h.driver_state === 'Running')
        return out('charger_not_set_up', 'Charger not set up yet', 'info',
          'Corvane is not connected to a charger. Choose your charger and enter its address to start charging control.',
          { label: 'Set up the charger', href: '/wizard.html' }, false);
    }
    if (!h) {
      if ((ctx.failures || 0) >= TIMING.HEALTH_FAILURES_UNAVAILABLE)
        return out('driver_unavailable', 'Corvane unavailable', 'error',
          'Corvane did not answer three consecutive status checks. Charging controls stay locked until it responds. If this continues, check this device\'s connection to Corvane.', null, any);
      const failed = (ctx.failures || 0) > 0;
      return out('health_checking', 'Checking Corvane status', failed ? 'warning' : 'info',
        failed ? 'A status check did not complete. Charging controls stay locked while Corvane is re-checked.'
               : 'Checking that Corvane is running before enabling charging controls.', null, any);
    }
    if (!ctx.consistent)
      return out('driver_unavailable', 'Corvane unavailable', 'error',
        'Corvane reported a status that does not make sense (' + h.status + ' while ' + h.driver_state + '). Charging controls stay locked.',
        OPEN_LOGS, any);
    if (h.modbus_connected === false && h.charger_credentials_refused === true)
      return out('link_refused', 'Charger refused the sign-in', 'error',
        'The charger refused the user name or password Corvane signs in with, so Corvane cannot read or control it. Enter the ones the charger uses in Settings.' +
          (newCharger ? ' ' + NONE_FROM_NEW : ''),
        { label: 'Open Settings', href: '#view=config' }, any);
    const refusal = ctx.refusal;
    if (h.modbus_connected === false && refusal && isText(refusal.title) && isText(refusal.detail))
      return out('link_refused', refusal.title, 'error', refusal.detail + (newCharger ? ' ' + NONE_FROM_NEW : ''),
        refusal.code === 'charger_not_in_account' ? { label: 'Open Settings', href: '#view=config' } : OPEN_HEALTH, any);
    if (h.modbus_connected === false)
      return out('link_disconnected', 'Charger link disconnected', 'warning',
        retainedAvail ? 'Corvane cannot reach the charger. The values below are the last known charger readings.'
          : newCharger ? 'Corvane cannot reach the charger. ' + NONE_FROM_NEW
            : 'Corvane cannot reach the charger. No current charger readings are available.', OPEN_HEALTH, any);
    if (ctx.lastRefused)
      return out('snapshot_invalid', 'Charger readings unavailable', 'warning',
        retainedAvail ? 'The latest charger reading was incomplete. The values below are the last complete readings.'
          : newCharger ? 'The latest charger reading was incomplete. No complete readings have come from the new charger yet.'
            : 'The latest charger reading was incomplete. No complete charger readings are available yet.', OPEN_HEALTH, any);
    if (!ctx.snapshot)
      return out('loading', 'Loading charger status', 'info',
        newCharger ? 'Corvane is reachable. ' + NONE_FROM_NEW + ' Waiting for the first one before enabling controls.'
          : 'Corvane is reachable. Waiting for the first charger reading before enabling controls.', null, false);
    if (h.modbus_connected === null)
      return out('link_unknown', 'Checking charger link', 'info',
        'Corvane has not confirmed the charger connection yet. The values below are the last known readings until it does.', null, true);
    const receiptAge = ctx.snapshotReceivedAt == null ? Infinity : ctx.now - ctx.snapshotReceivedAt;
    if (h.snapshot_age_ms > h.stale_after_ms || receiptAge > h.stale_after_ms || (h.driver_state === 'Running' && !h.ready)) {
      if (ctx.confirming)
        return out('stale', 'Charger readings out of date', 'info',
          'Confirming the latest charger reading. The values below are the last known readings.', OPEN_HEALTH, true);
      return out('stale', 'Charger readings out of date', 'warning',
        'No new charger reading arrived in time. The values below are the last known readings.', OPEN_HEALTH, true);
    }
    if (!h.live || !h.ready || h.status !== 'ok' || h.driver_state !== 'Running')
      return out('driver_degraded', 'Corvane is not running normally', 'error',
        'Corvane is ' + (DRIVER_WORDS[h.driver_state] || h.driver_state) + '. The values below are the last known readings.', OPEN_LOGS, true);
    return out('fresh', 'Live', 'ok', 'Charger readings are live and current.', null, false);
  }

  // Keeps the controls locked after any locked state until both a newer
  // snapshot and a newer health answer have arrived.
  class RecoveryGate {
    constructor() {
      this.armed = true;  // a fresh page starts locked
      this.reason = null;
      this.snapshots = 0;
      this.healths = 0;
    }
    arm(reason, snapshots, healths) {
      if (this.armed && this.reason === reason) return;
      this.armed = true;
      this.reason = reason;
      this.snapshots = snapshots;
      this.healths = healths;
    }
    // The shown state for a derived one, given the arrival counters.
    apply(derived, snapshots, healths) {
      if (derived.state !== 'fresh') {
        this.arm(derived.state, snapshots, healths);
        return derived;
      }
      if (!this.armed) return derived;
      if (snapshots > this.snapshots && healths > this.healths) {
        this.armed = false;
        this.reason = null;
        return derived;
      }
      return {
        state: 'recovery_pending',
        title: 'Confirming Corvane status',
        tone: 'info',
        detail: 'Waiting for a new charger reading and status check before enabling charging controls.',
        action: null,
        retained: true,
        locked: true,
      };
    }
  }

  C.dashboardState = { TIMING, DRIVER_STATES, acceptHealth, consistentHealth, qualifies, deriveState, RecoveryGate };
})(typeof window !== 'undefined' ? window : globalThis);
