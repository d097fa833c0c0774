// The sign-in form. login.html loads no helpers.js: the error-text rule is
// applied here on its own (a 401 on this page is the wrong-password answer).
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  const TEXTS = {
    401: 'Username or password is incorrect.',
    429: 'Too many sign-in attempts. Wait a moment and try again.',
    other: 'Sign-in failed. Try again.',
    unreachable: 'Cannot reach Corvane. Check the device connection and try again.',
  };

  // Why the page was opened, from its "reason" parameter: only these fixed
  // texts are shown, never the parameter itself. The service names how a
  // sign-in ended ("logout", "replaced", "password_changed", "expired");
  // the settings page names what a save of its own changed.
  const ENDED = 'Your sign-in ended. Sign in again to go on.';
  const REASONS = {
    logout: 'You signed out in another tab. Sign in again to go on.',
    replaced: ENDED,
    expired: ENDED,
    password_changed: 'The password was changed. Sign in with the new password.',
    account_changed: 'Sign-in details changed. Sign in with the new user name and password.',
  };
  // Unsaved work that the pages kept for after sign-in (config-draft.js
  // keeps it under these keys of the tab's storage): settings, the entries
  // of "Change charger", an open window of the schedule.
  const DRAFT_KEY = 'corvane.settings-draft';
  const DRAFT_KEPT = 'Your unsaved settings are kept: they are there to save once you have signed in.';
  const WORK_KEPT = {
    'corvane.kept-wizard': 'Your charger and GX entries are kept: they are there to finish once you have signed in.',
    'corvane.kept-schedule': 'Your unsaved charging window is kept: it is there to save once you have signed in.',
  };
  function reasonText(search) {
    const code = new URLSearchParams(search || '').get('reason');
    return Object.prototype.hasOwnProperty.call(REASONS, code) ? REASONS[code] : '';
  }
  // What is kept, in words. Only settings count: passwords and tokens are
  // never kept.
  function keptTexts() {
    const out = [];
    try {
      const st = g.sessionStorage;
      if (!st) return out;
      const rec = JSON.parse(st.getItem(DRAFT_KEY) || 'null');
      if (rec && rec.entries && Object.keys(rec.entries).length) out.push(DRAFT_KEPT);
      for (const [key, text] of Object.entries(WORK_KEPT)) if (st.getItem(key) !== null) out.push(text);
    } catch (_) {
      /* nothing to say */
    }
    return out;
  }

  function failureText(status) {
    if (status === undefined) return TEXTS.unreachable;
    return TEXTS[status] || TEXTS.other;
  }

  // Where to go after signing in: the safe `next` parameter, else "/". A
  // page load that the server sent here cannot name the fragment in `next`
  // (the browser never sends it); the browser keeps it on this page's own
  // address instead, so a `next` without a fragment takes this page's one.
  function destination(search, origin, hash) {
    let next = new URLSearchParams(search || '').get('next');
    if (next === null) next = '/';
    if (!next.includes('#') && typeof hash === 'string' && hash.length > 1) next += hash;
    return C.safeRedirect(next, origin);
  }

  // The tabs of this browser hear of a sign-in in one of them on this
  // channel ("signed_in"); a tab on this page then finds its sign-in there
  // too. A tab that signs out says "signing_out" on it (helpers.js).
  const CHANNEL = 'corvane-sign-in';
  function channel() {
    try {
      return typeof g.BroadcastChannel === 'function' ? new g.BroadcastChannel(CHANNEL) : null;
    } catch (_) {
      return null;
    }
  }

  // Whether this browser is signed in already (in another tab, or before a
  // reload of this page): a read that needs the sign-in, answered. Asked as
  // a page asks (accepting HTML), so that without a sign-in the service
  // sends it on to the sign-in page, which is no error for the browser to
  // report, as a 401 would be; the redirect is not followed.
  async function signedIn(fetchFn) {
    try {
      const res = await fetchFn('/api/status', {
        method: 'GET',
        credentials: 'same-origin',
        cache: 'no-store',
        redirect: 'manual',
        headers: {Accept: 'text/html, application/json'},
      });
      return res.status >= 200 && res.status < 300;
    } catch (_) {
      return false;
    }
  }

  async function signIn(fetchFn, body) {
    let res;
    try {
      res = await fetchFn('/api/login', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch (_) {
      return { ok: false, text: failureText(undefined) };
    }
    if (res.status >= 200 && res.status < 300) return { ok: true };
    return { ok: false, text: failureText(res.status) };
  }

  function init() {
    const doc = g.document;
    const form = doc.getElementById('login-form');
    if (!form) return;
    const user = doc.getElementById('username');
    const pass = doc.getElementById('password');
    const show = doc.getElementById('password-show');
    const err = doc.getElementById('login-error');
    const btn = doc.getElementById('login-submit');
    const why = doc.getElementById('login-reason');
    if (why) {
      why.textContent = [reasonText(g.location.search)].concat(keptTexts()).filter((t) => t).join(' ');
      why.hidden = why.textContent === '';
    }
    const go = () => g.location.replace(destination(g.location.search, g.location.origin, g.location.hash));
    const bc = channel();
    show.addEventListener('click', () => {
      const visible = pass.type === 'password';
      pass.type = visible ? 'text' : 'password';
      show.setAttribute('aria-pressed', String(visible));
      show.textContent = visible ? 'Hide' : 'Show';
    });
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      pass.type = 'password';
      show.setAttribute('aria-pressed', 'false');
      show.textContent = 'Show';
      err.textContent = '';
      btn.disabled = true;
      btn.textContent = 'Signing in\u2026';
      const r = await signIn(g.fetch.bind(g), {
        username: user.value,
        password: pass.value,
        remember_me: doc.getElementById('remember-me').checked,
      });
      if (r.ok) {
        if (bc) bc.postMessage('signed_in');
        go();
        return;
      }
      err.textContent = r.text;
      btn.disabled = false;
      btn.textContent = 'Sign in';
      pass.focus();
    });
    // Signed in meanwhile (another tab, or before this page was loaded
    // again): on to where this page was going, without asking again. One
    // look at a time, and none while this form is being sent.
    let looking = false;
    async function look() {
      if (looking || btn.disabled) return;
      looking = true;
      const yes = await signedIn(g.fetch.bind(g));
      looking = false;
      if (yes && !btn.disabled) go();
    }
    if (bc) bc.onmessage = (ev) => ev.data === 'signed_in' && look();
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') look();
    });
    g.addEventListener('pageshow', (ev) => {
      if (ev.persisted) look();
    });
    look();
    user.focus();
  }

  C.login = { failureText, reasonText, destination, signIn, signedIn, TEXTS, DRAFT_KEY };
  if (g.document && g.document.getElementById) {
    if (g.document.readyState === 'loading') g.document.addEventListener('DOMContentLoaded', init);
    else init();
  }
})(typeof window !== 'undefined' ? window : globalThis);
