// The live state of the application page: the status channel (event stream
// with polling fallback), the health polling, and the dashboard state derived
// from both after every health answer and before every command.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const DS = () => C.dashboardState;
  const T = () => C.dashboardState.TIMING;

  function createLive() {
    const st = {
      snapshot: null,  // last qualifying snapshot
      receivedAt: null,
      latest: null,  // the latest status document, whether it qualifies or not
      lastRefused: false,
      notSetUp: false,  // the latest snapshot: no charger is set up yet
      // The kept readings went because another charger was set up, and none
      // has come from that one yet.
      newCharger: false,
      // Whether the page knows that the kept readings are of the charger
      // set up now: null while it does; "away" from the moment the service
      // may have gone (its stream broke, a request found no one), as a
      // restart onto another charger would; "back" once the service
      // answered a status check after that. From then until a snapshot
      // says which charger is set up, the kept readings are not shown.
      chargerUnsure: null,
      everReceived: false,
      snapshots: 0,
      health: null,
      healthAt: null,  // receipt time of the current health answer
      consistent: false,
      failures: 0,
      healths: 0,
      generation: 0,
      paused: false,
      confirmUntil: 0,  // after a resume: old readings are "being confirmed"
      stream: null,
      pollTimer: null,
      healthTimer: null,
      badgeTimer: null,
      online: null,
      // A request to the service found no one there (the network refused
      // it): the badge says offline until the service answers again,
      // whatever the age of the last snapshot.
      unanswered: false,
      // When the service last answered anything (a snapshot, a health or
      // status answer of any kind, the stream opening). A slow answer is
      // still an answer: only silence for NO_ANSWER_MS says offline.
      heardAt: null,
      // The service has answered since the page started or resumed.
      everAnswered: false,
    };
    const gate = new (DS().RecoveryGate)();
    // received: every status document the service sends, whether its
    // readings count or not (what it says of the settings, the values in
    // force and the history holds either way); snapshot: a qualifying
    // snapshot; cleared: the readings shown go (no charger is set up,
    // another one is, or the page cannot tell yet which one is), given the
    // latest document; restored: the kept snapshot, shown again once the
    // page knows it is of the charger set up; state; badge.
    const listeners = { received: [], snapshot: [], cleared: [], restored: [], state: [], badge: [] };
    let shown = null;
    // The snapshot whose readings the page shows, or null.
    let onScreen = null;

    const emit = (kind, v) => listeners[kind].forEach((fn) => fn(v));

    // The reason of a document that says what the charger refuses besides
    // the sign-in, which the health answer says itself.
    const REFUSALS = ['charger_api_closed', 'charger_not_in_account'];
    const refusalOf = (s) => (s && s.status_reason && REFUSALS.includes(s.status_reason.code) ? s.status_reason : null);

    // The kept snapshot, unless the page cannot tell whether it is of the
    // charger set up now.
    const kept = () => (st.chargerUnsure === 'back' ? null : st.snapshot);

    function derive() {
      const now = C.timers.now();
      const snapshot = kept();
      const d = DS().deriveState({
        health: st.health,
        consistent: st.consistent,
        failures: st.failures,
        snapshot,
        snapshotReceivedAt: snapshot ? st.receivedAt : null,
        lastRefused: st.lastRefused,
        chargerNotSetUp: st.notSetUp,
        newCharger: st.newCharger,
        refusal: refusalOf(st.latest),
        everReceived: st.everReceived,
        now,
        confirming: now < st.confirmUntil,
      });
      shown = gate.apply(d, st.snapshots, st.healths);
      if (onScreen !== snapshot) {
        if (!snapshot) emit('cleared', st.latest || {});
        else emit('restored', snapshot);
        onScreen = snapshot;
      }
      emit('state', shown);
      return shown;
    }

    // The service answered: the badge may be judged on its readings again.
    function answered() {
      st.unanswered = false;
      st.everAnswered = true;
      st.heardAt = C.timers.now();
    }
    function unanswered() {
      st.unanswered = true;
      away();
      setBadge('offline');
    }
    // The service may have gone, and come back onto another charger.
    function away() {
      if (st.chargerUnsure === null) st.chargerUnsure = 'away';
    }

    // Which charger a document's readings come from.
    const chargerOf = (s) => (s && typeof s.charger_key === 'string' ? s.charger_key : null);

    // A status snapshot from the stream or the fallback poll.
    function receiveSnapshot(s) {
      answered();
      setBadge('online');
      st.latest = s;
      st.chargerUnsure = null;
      emit('received', s);
      st.everReceived = true;
      st.notSetUp = !!(s && s.status_reason && s.status_reason.code === 'charger_not_set_up');
      // Readings of a charger that is no longer the one set up are never
      // shown: with no charger (a reset removed it), or with another one (a
      // save or a restart set it up), the readings kept of the one before
      // go.
      const other = !!st.snapshot && chargerOf(st.snapshot) !== chargerOf(s);
      if (st.notSetUp || other) {
        st.snapshot = null;
        st.receivedAt = null;
        st.lastRefused = false;
        st.newCharger = true;
      }
      if (st.notSetUp) {
        // Each document of a service without a charger still gives the
        // GX's site figures and the service's warnings.
        st.newCharger = false;
        onScreen = null;
        emit('cleared', s);
        derive();
        return;
      }
      if (DS().qualifies(s)) {
        st.snapshot = s;
        st.receivedAt = C.timers.now();
        st.lastRefused = false;
        st.newCharger = false;
        st.snapshots += 1;
        st.confirmUntil = 0;
        onScreen = s;
        emit('snapshot', s);
      } else {
        st.lastRefused = true;
      }
      derive();
    }

    // `reach`: how the check ended for the badge: "answered" (any answer,
    // also a refusal), "slow" (no answer within the check's own limit) or
    // "unreachable" (the request failed). Only the last says offline; the
    // check counts as failed for the dashboard either way.
    function healthAnswer(gen, answer, reach) {
      if (gen !== st.generation) return; // paused or resumed meanwhile
      const how = reach || (answer === undefined ? 'unreachable' : 'answered');
      if (how === 'answered') answered();
      else if (how === 'unreachable') unanswered();
      const accepted = answer === undefined ? null : DS().acceptHealth(answer);
      if (accepted) {
        if (st.chargerUnsure === 'away') st.chargerUnsure = 'back';
        st.health = accepted.health;
        st.healthAt = C.timers.now();
        st.consistent = accepted.consistent;
        st.failures = 0;
        st.healths += 1;
      } else {
        st.health = null;
        st.consistent = false;
        st.failures += 1;
      }
      derive();
    }

    async function checkHealth() {
      const gen = st.generation;
      const ctl = typeof AbortController !== 'undefined' ? new AbortController() : null;
      let late = false;
      const timer = C.timers.setTimeout(() => {
        late = true;
        if (ctl) ctl.abort();
      }, T().HEALTH_TIMEOUT_MS);
      let answer;
      let reach = 'answered';
      try {
        answer = await C.api.getJson('/api/health', { cache: 'no-store', signal: ctl ? ctl.signal : undefined });
      } catch (e) {
        answer = undefined;
        if (late) reach = 'slow';
        else if (!(e instanceof C.api.ApiError)) reach = 'unreachable';
      } finally {
        C.timers.clearTimeout(timer);
      }
      healthAnswer(gen, answer, reach);
    }

    function setBadge(state) {
      if (st.online === state) return;
      st.online = state;
      emit('badge', state);
    }

    // Online means that the service answers: a charger that stops
    // answering, or readings that do not count (settings recovery), are the
    // state panel's to tell, never the badge's.
    function judgeBadge() {
      const now = C.timers.now();
      if (st.unanswered || (st.heardAt !== null && now - st.heardAt >= T().NO_ANSWER_MS)) {
        setBadge('offline');
        return;
      }
      setBadge(st.everAnswered ? 'online' : 'connecting');
    }

    async function pollStatus() {
      const gen = st.generation;
      try {
        const s = await C.api.getJson('/api/status', { cache: 'no-store' });
        if (gen === st.generation && s) receiveSnapshot(s);
      } catch (e) {
        // The next poll retries. A refusal is an answer all the same.
        if (gen !== st.generation) return;
        if (e instanceof C.api.ApiError) answered();
        else unanswered();
      }
    }

    function startPolling(period) {
      stopPolling();
      const ms = Math.min(T().STATUS_POLL_MAX_MS, Math.max(T().STATUS_POLL_MIN_MS, period));
      st.pollTimer = C.timers.setInterval(pollStatus, ms);
    }
    function stopPolling() {
      if (st.pollTimer !== null) C.timers.clearInterval(st.pollTimer);
      st.pollTimer = null;
    }

    // The event stream, shared with the browser's other tabs (one of them
    // holds it: shared-stream.js).
    function openStream() {
      if (!g.EventSource) {
        startPolling(T().STATUS_POLL_MS);
        return;
      }
      st.stream = C.sharedStream.follow('/api/events', ['status'], {
        event(_name, data) {
          let s;
          try {
            s = JSON.parse(data);
          } catch (_) {
            return;
          }
          receiveSnapshot(s);
        },
        open(relayed, first) {
          answered();
          stopPolling();
          // Another tab's stream passes on the snapshots to come; the one
          // in force is asked for once.
          if (relayed && first) pollStatus();
        },
        error() {
          // The snapshots missed meanwhile may have set up another charger.
          away();
          // A broken stream alone does not say that the service is away:
          // a status request asked at once does (unanswered, the badge
          // says offline), and until then the badge stays. A stream
          // refused for good is mostly a sign-in that ended: that
          // request's refusal leads to the sign-in page. Polling lasts
          // until the stream is open again.
          pollStatus();
          startPolling(T().STATUS_POLL_MS);
        },
        // The tab that held the stream gave it up: until the next one
        // opens it, the status in force is asked for once, so that a
        // slow hand-over leaves no gap in the readings.
        gap: () => pollStatus(),
        unavailable: () => startPolling(T().STREAM_CREATE_RETRY_MS),
      }, { retryMs: T().STREAM_RETRY_MS, createRetryMs: T().STREAM_CREATE_RETRY_MS });
    }

    function closeStream() {
      if (st.stream) st.stream.close();
      st.stream = null;
    }

    function startHealth() {
      checkHealth();
      st.healthTimer = C.timers.setInterval(checkHealth, T().HEALTH_PERIOD_MS);
    }
    function stopHealth() {
      if (st.healthTimer !== null) C.timers.clearInterval(st.healthTimer);
      st.healthTimer = null;
    }

    function start() {
      st.heardAt = C.timers.now();
      derive();
      openStream();
      st.badgeTimer = C.timers.setInterval(judgeBadge, T().BADGE_PERIOD_MS);
      startHealth();
    }

    function pause() {
      if (st.paused) return;
      st.paused = true;
      st.generation += 1;
      stopHealth();
      closeStream();
      stopPolling();
      if (st.badgeTimer !== null) C.timers.clearInterval(st.badgeTimer);
      st.badgeTimer = null;
    }

    function resume() {
      if (!st.paused) return;
      st.paused = false;
      st.generation += 1;
      gate.arm('resume', st.snapshots, st.healths);
      st.confirmUntil = C.timers.now() + (st.health ? st.health.stale_after_ms : T().DEFAULT_STALE_MS);
      st.heardAt = C.timers.now();
      st.everAnswered = false;
      setBadge('connecting');
      openStream();
      st.badgeTimer = C.timers.setInterval(judgeBadge, T().BADGE_PERIOD_MS);
      if (C.chart && C.chart.loadHistory) C.chart.loadHistory();
      startHealth();
    }

    // The age of retained readings: the larger of the receipt age and the
    // server's age counted on from its health answer.
    function readingAge() {
      if (!kept()) return null;
      const now = C.timers.now();
      const receipt = now - st.receivedAt;
      const server = st.health ? st.health.snapshot_age_ms + (now - st.healthAt) : 0;
      return Math.max(receipt, server);
    }

    return {
      st,
      gate,
      derive,
      shown: () => shown,
      receiveSnapshot,
      healthAnswer,
      checkHealth,
      judgeBadge,
      start,
      pause,
      resume,
      readingAge,
      on: (kind, fn) => listeners[kind].push(fn),
    };
  }

  C.createLive = createLive;
})(typeof window !== 'undefined' ? window : globalThis);
