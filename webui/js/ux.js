// The application page's frame: the state panel and its "Last reading" age,
// the connection badge, the session timer, the version and sign-out.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const BADGE_TEXT = { online: 'Online', offline: 'Offline', connecting: 'Connecting' };

  function createUx(live) {
    const { $, setText } = C.dom;
    let sessionTimer = null;

    function renderState(shown) {
      const panel = $('state-panel');
      if (!panel) return;
      panel.dataset.state = shown.state;
      panel.dataset.tone = shown.tone;
      setText($('state-title'), shown.title);
      setText($('state-detail'), shown.detail);
      C.journeys.applyAction($('state-action'), shown.action);
      const ageEl = $('state-age');
      const age = live.readingAge();
      if (shown.retained && age !== null) {
        setText(ageEl, 'Last reading ' + C.fmt.formatAge(age));
        C.dom.show(ageEl, true);
      } else {
        C.dom.show(ageEl, false);
      }
    }

    function renderBadge(state) {
      const b = $('connection-badge');
      if (!b) return;
      b.dataset.state = state;
      setText(b, BADGE_TEXT[state] || state);
    }

    function tickSession() {
      const s = live.st.snapshot;
      const shown = live.shown();
      if (!s || !shown || shown.state !== 'fresh' || s.status !== 2 || !C.dashboardFacts.sessionActive(s)) return;
      const sess = s.session || {};
      let sec = Number.isFinite(sess.charging_time_sec) ? sess.charging_time_sec : null;
      if (sec !== null) sec += (C.timers.now() - live.st.receivedAt) / 1000;
      else if (sess.start_ts) sec = (C.timers.now() - Date.parse(sess.start_ts)) / 1000;
      if (sec !== null && Number.isFinite(sec)) setText($('fact-session-time'), C.fmt.formatDuration(sec));
    }

    // What a sign-out does to unsaved settings, as the question before it.
    function signOutQuestion(k) {
      const lost = k.secrets > 0 ? ' Passwords and tokens you typed are not kept.' : '';
      if (!k.storable) return 'Sign out and lose your unsaved settings? This browser cannot keep them until you sign in again.';
      if (Object.keys(k.entries).length === 0) return 'Sign out? Your unsaved settings are only passwords or tokens, and those are not kept.';
      return 'Sign out with unsaved settings? They are kept in this tab and are back in Settings when you sign in again.' + lost;
    }

    let signingOut = false;
    async function signOut() {
      if (signingOut) return;
      // Unsaved settings: the owner decides first, and nothing is sent
      // until then. Signing out keeps them as an ended sign-in does.
      const draft = C.configDraft && C.configDraft.current;
      if (draft && draft.dirty()) {
        const k = C.configDraft.keepable(draft);
        signingOut = true;
        const ok = await C.confirmAction(signOutQuestion(k), { confirmLabel: 'Sign out', cancelLabel: 'Stay' });
        signingOut = false;
        if (!ok) return;
        if (!k.storable) C.configDraft.current = null; // given up: nothing to ask about on leaving
      }
      signingOut = true;
      // This tab's own stream ends with the sign-out: it is no news here.
      const release = C.api.holdSignInEnd();
      C.api.announceSignOut();
      try {
        await C.api.sendJson('POST', '/api/logout', {});
      } catch (_) {
        /* signed out or unreachable: the sign-in page decides */
      }
      // To sign-in as for an ended sign-in: unsaved settings go along, and
      // signing in again leads back here.
      C.api.redirectToLogin();
      C.timers.setTimeout(() => {
        signingOut = false;
        release();
      }, C.api.LEAVE_SETTLE_MS);
    }

    async function loadVersion() {
      try {
        const u = await C.api.getJson('/api/update/status');
        const v = u && (u.current_version || u.version);
        if (v) setText($('app-version'), 'v' + v);
      } catch (_) {
        /* the version stays blank until the Updates view reads it */
      }
    }

    function init() {
      live.on('state', renderState);
      live.on('badge', renderBadge);
      const so = $('sign-out');
      if (so) so.addEventListener('click', signOut);
      sessionTimer = C.timers.setInterval(tickSession, C.dashboardState.TIMING.SESSION_TICK_MS);
      loadVersion();
    }

    return { init, renderState, renderBadge, signOut, signOutQuestion, sessionTimer: () => sessionTimer };
  }

  C.createUx = createUx;
})(typeof window !== 'undefined' ? window : globalThis);
