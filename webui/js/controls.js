// The charging controls: mode, start/stop, autostart, current and phases.
// Every command re-derives the dashboard state first and sends only while it
// is "fresh"; the endpoints stay the authority on what is accepted.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const T = () => C.dashboardState.TIMING;
  const MODE_NAMES = { 0: 'Manual', 1: 'Auto', 2: 'Scheduled' };

  function createControls(live) {
    const { $, setText } = C.dom;
    const state = {
      pendingMode: null, // {mode, sent}
      modeTimer: null,
      startStopWait: null, // {value, timer}
      currentTimer: null,
      currentValue: null,
      currentHoldUntil: 0,
      sliderPressed: false,
      phaseFailure: null,
      messageTimer: null,
    };

    function message(text, tone, transient) {
      const el = $('command-message');
      if (!el) return;
      setText(el, text);
      el.dataset.tone = tone || '';
      if (state.messageTimer !== null) C.timers.clearTimeout(state.messageTimer);
      state.messageTimer = null;
      if (transient) state.messageTimer = C.timers.setTimeout(() => setText(el, ''), T().MESSAGE_CLEAR_MS);
    }

    function snapshot() {
      return live.st.snapshot;
    }
    // The values in force (mode, start/stop, autostart, set current): the
    // service's own, in every status document it sends, whether the
    // charger's readings count or not. A locked view shows them as they
    // are, never the page's defaults.
    const finite = (v) => typeof v === 'number' && Number.isFinite(v);
    function inForce() {
      const s = live.st.latest;
      if (s && typeof s === 'object' && ['mode', 'start_stop', 'auto_start', 'set_current'].every((k) => finite(s[k]))) return s;
      return snapshot();
    }

    function gxControlsStart(s) {
      return s.external_control_active === true || (s.mode === 1 && s.auto_control_source === 'gx');
    }

    // Whether a command may be sent now.
    function mayDispatch() {
      const shown = live.derive();
      return shown.state === 'fresh' && state.pendingMode === null;
    }

    // The answer's message, or one made from the action's outcome.
    function outcome(action, answer) {
      const a = answer || {};
      const ok = a.ok !== false && a.command_status !== 'failed';
      const deferred = a.command_status === 'deferred';
      let text = typeof a.message === 'string' && a.message ? a.message : null;
      if (!text) text = ok ? (deferred ? action + ' accepted; physical change is deferred' : action + ' requested') : action + ' was not applied';
      return { ok, text, tone: ok ? (deferred ? 'deferred' : 'ok') : 'error' };
    }

    function failureText(action, err) {
      if (!err || err.status === undefined) {
        return action + ' was not confirmed. This device could not reach Corvane. Check its network connection and try again.';
      }
      const p = err.payload;
      if (p && typeof p.message === 'string' && p.message) return p.message.endsWith('.') ? p.message : p.message + '.';
      return action + ' was not applied. Check the charger connection and try again.';
    }

    // The charger's hold while the service's latest status gives one
    // ({clock, charger, why, holds_back}: whether it keeps a current back
    // now); null otherwise.
    function heldBy() {
      const s = live.st.latest;
      const h = s && s.charging_held;
      return h && typeof h.clock === 'string' && h.clock ? h : null;
    }

    // `whenHeld`: what the command does once the charger's hold ends, said
    // instead of the answer's words while it lasts; with `onlyHoldingBack`
    // only while it keeps a current back (a current moved while stopped
    // changes nothing at the hold's end).
    async function send(action, url, body, whenHeld, onlyHoldingBack) {
      const hold = whenHeld ? heldBy() : null;
      const held = hold && (!onlyHoldingBack || hold.holds_back === true) ? hold : null;
      try {
        const answer = await C.api.sendJson('POST', url, body);
        const o = outcome(action, answer);
        if (o.ok && held) {
          message(action + ' accepted; ' + whenHeld + ' when the hold ends at ' + held.clock + '.', 'deferred', true);
          return { ok: o.ok, answer };
        }
        message(o.text, o.tone, true);
        return { ok: o.ok, answer };
      } catch (e) {
        message(failureText(action, e), 'error', true);
        return { ok: false, error: e };
      }
    }

    // Mode buttons.
    function showMode(mode) {
      for (const b of g.document.querySelectorAll('.mode-button')) {
        b.setAttribute('aria-pressed', String(Number(b.dataset.mode) === mode));
      }
    }
    async function setMode(mode) {
      const s = snapshot();
      if (!mayDispatch() || !s || s.mode === mode) return;
      showMode(mode);
      state.pendingMode = { mode, sent: true };
      render();
      state.modeTimer = C.timers.setTimeout(() => {
        state.modeTimer = null;
        if (state.pendingMode && state.pendingMode.mode === mode) {
          state.pendingMode = null;
          showMode(snapshot() ? snapshot().mode : -1);
          message('Charge mode request was sent; still awaiting a confirming status snapshot.', 'deferred', false);
          render();
        }
      }, T().MODE_CONFIRM_MS);
      const r = await send('Charge mode change to ' + MODE_NAMES[mode], '/api/mode', { mode });
      if (!r.ok) {
        clearPendingMode();
        showMode(snapshot() ? snapshot().mode : -1);
        render();
      }
    }
    function clearPendingMode() {
      state.pendingMode = null;
      if (state.modeTimer !== null) C.timers.clearTimeout(state.modeTimer);
      state.modeTimer = null;
    }

    // Start/stop.
    async function toggleStartStop() {
      const s = snapshot();
      if (!mayDispatch() || !s || state.startStopWait) return;
      const value = s.start_stop === 1 ? 0 : 1;
      if (value === 1 && gxControlsStart(s)) return;
      const action = value === 1 ? 'Start charging' : 'Stop charging';
      message(value === 1 ? 'Sending start request\u2026' : 'Sending stop request\u2026', '', false);
      const r = await send(action, '/api/startstop', { value }, value === 1 ? 'charging starts' : 'charging stays stopped');
      if (!r.ok) return render();
      const timer = C.timers.setTimeout(() => {
        state.startStopWait = null;
        message(action + ' was requested, but Corvane has not confirmed it yet. Check the charging state before trying again.', 'deferred', false);
        render();
      }, T().STARTSTOP_CONFIRM_MS);
      state.startStopWait = { value, timer };
      render();
    }

    // Autostart.
    async function setAutostart(checked) {
      const box = $('autostart');
      if (!mayDispatch()) {
        if (box) box.checked = !checked;
        return;
      }
      const r = await send('Autostart change', '/api/autostart', { value: checked ? 1 : 0 });
      if (!r.ok && box) box.checked = !checked;
    }

    // Current slider: shows at once, sends 400 ms after the last movement.
    function sliderInput(value) {
      state.currentValue = value;
      setText($('current-value'), value + ' A');
      state.currentHoldUntil = C.timers.now() + (state.sliderPressed ? T().CURRENT_HOLD_PRESSED_MS : T().CURRENT_HOLD_MS);
      if (state.currentTimer !== null) C.timers.clearTimeout(state.currentTimer);
      state.currentTimer = C.timers.setTimeout(dispatchCurrent, T().CURRENT_DEBOUNCE_MS);
    }
    async function dispatchCurrent() {
      state.currentTimer = null;
      const amps = state.currentValue;
      if (amps === null) return;
      if (!mayDispatch()) {
        restoreSlider();
        message('The current change to ' + amps + ' A was not sent because the charging controls are locked.', 'error', true);
        return;
      }
      state.currentValue = null;
      const r = await send('Current change to ' + amps + ' A', '/api/set_current', { amps }, 'it applies', true);
      state.currentHoldUntil = C.timers.now() + T().CURRENT_HOLD_MS;
      if (!r.ok) restoreSlider();
    }
    function restoreSlider() {
      state.currentValue = null;
      state.currentHoldUntil = 0;
      const s = inForce();
      if (s) applySlider(s);
    }
    function applySlider(s) {
      const slider = $('current-slider');
      if (!slider) return;
      const caps = (s.charger_capabilities && s.charger_capabilities.current_range) || null;
      const min = caps && Number.isFinite(caps.min_a) ? caps.min_a : 6;
      const max = Number.isFinite(s.station_max_current) && s.station_max_current > 0 ? s.station_max_current : 32;
      slider.min = String(min);
      slider.max = String(Math.max(min, max));
      slider.value = String(Math.round(s.set_current));
      setText($('current-value'), Math.round(s.set_current) + ' A');
    }

    // Phases.
    async function choosePhases(phases) {
      const s = snapshot();
      if (!mayDispatch() || !s) return;
      if (C.singlePhase.phaseBlock(s, true) !== null) return;
      if (s.active_phases === phases) return;
      const r = await send(phases === 1 ? 'Switch to 1 phase' : 'Switch to 3 phases', '/api/phases', { phases });
      if (!r.ok) state.phaseFailure = { phases };
      else if (r.answer && Number.isFinite(r.answer.effective_phases)) showPhases(r.answer.effective_phases);
      render();
    }
    function showPhases(n) {
      for (const b of g.document.querySelectorAll('.phase-button')) {
        b.setAttribute('aria-pressed', String(Number(b.dataset.phases) === n));
      }
    }

    // Any status document: the values in force as it gives them.
    function onReceived() {
      const s = inForce();
      if (!s) return;
      if (!state.pendingMode) showMode(s.mode);
      const box = $('autostart');
      if (box) box.checked = s.auto_start === 1;
      if (!state.sliderPressed && state.currentValue === null && C.timers.now() >= state.currentHoldUntil) applySlider(s);
      render();
    }

    // A new qualifying snapshot: confirmations and displayed values.
    function onSnapshot(s) {
      if (state.pendingMode && s.mode === state.pendingMode.mode) clearPendingMode();
      if (!state.pendingMode) showMode(s.mode);
      if (state.startStopWait && s.start_stop === state.startStopWait.value) {
        C.timers.clearTimeout(state.startStopWait.timer);
        state.startStopWait = null;
      }
      const box = $('autostart');
      if (box && typeof s.auto_start === 'number') box.checked = s.auto_start === 1;
      if (!state.sliderPressed && state.currentValue === null && C.timers.now() >= state.currentHoldUntil) applySlider(s);
      if (state.phaseFailure && s.active_phases === state.phaseFailure.phases) state.phaseFailure = null;
      if (!state.phaseFailure) showPhases(s.active_phases);
      render();
    }

    // The readings shown went (no charger, another one, or one not known
    // yet) or came back: the phases in use are a reading of the charger.
    function onReadings(s) {
      if (!state.phaseFailure) showPhases(s ? s.active_phases : null);
      render();
    }

    // Locked: drop what is queued and say so.
    function onState(shown) {
      if (shown.state !== 'fresh') {
        if (state.currentTimer !== null) {
          C.timers.clearTimeout(state.currentTimer);
          state.currentTimer = null;
          const amps = state.currentValue;
          restoreSlider();
          message('The current change to ' + amps + ' A was not sent because the charging controls are locked.', 'error', true);
        }
      }
      render();
    }

    function render() {
      const shown = live.shown();
      const locked = !shown || shown.state !== 'fresh';
      const s = snapshot();
      const values = inForce();
      const box = $('controls');
      if (box) box.dataset.locked = String(locked);
      const pending = state.pendingMode !== null;
      for (const b of g.document.querySelectorAll('.mode-button')) C.controlFocus.disable(b, locked || pending);
      const ss = $('startstop');
      if (ss) {
        const running = values && values.start_stop === 1;
        setText(ss, running ? 'Stop charging' : 'Start charging');
        ss.setAttribute('aria-pressed', String(!!running));
        const gx = values && !running && gxControlsStart(values);
        C.controlFocus.disable(ss, locked || pending || !!state.startStopWait || !!gx);
        const hint = $('start-hint');
        setText(hint, gx ? 'Victron GX controls when charging starts in Auto mode. Switch to Manual mode to start charging here.' : '');
        C.dom.show(hint, !!gx);
      }
      C.controlFocus.disable($('autostart'), locked || pending);
      C.controlFocus.disable($('current-slider'), locked || pending);
      const block = s ? C.singlePhase.phaseBlock(s, true) : 'Phase readback unavailable';
      for (const b of g.document.querySelectorAll('.phase-button')) C.controlFocus.disable(b, locked || pending || block !== null);
      const ph = $('phase-hint');
      setText(ph, block || '');
      C.dom.show(ph, !!block && !!s);
    }

    function init() {
      for (const b of g.document.querySelectorAll('.mode-button')) b.addEventListener('click', () => setMode(Number(b.dataset.mode)));
      for (const b of g.document.querySelectorAll('.phase-button')) b.addEventListener('click', () => choosePhases(Number(b.dataset.phases)));
      const ss = $('startstop');
      if (ss) ss.addEventListener('click', toggleStartStop);
      const box = $('autostart');
      if (box) box.addEventListener('change', () => setAutostart(box.checked));
      const slider = $('current-slider');
      if (slider) {
        slider.addEventListener('input', () => sliderInput(Number(slider.value)));
        slider.addEventListener('pointerdown', () => (state.sliderPressed = true));
        const release = () => {
          state.sliderPressed = false;
          state.currentHoldUntil = Math.max(state.currentHoldUntil, C.timers.now() + T().CURRENT_HOLD_RELEASED_MS);
        };
        slider.addEventListener('pointerup', release);
        slider.addEventListener('pointercancel', release);
      }
      live.on('received', onReceived);
      live.on('snapshot', onSnapshot);
      live.on('cleared', () => onReadings(null));
      live.on('restored', onReadings);
      live.on('state', onState);
      render();
    }

    return { init, setMode, toggleStartStop, setAutostart, sliderInput, dispatchCurrent, choosePhases, outcome, failureText, state };
  }

  C.createControls = createControls;
})(typeof window !== 'undefined' ? window : globalThis);
