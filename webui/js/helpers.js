// Shared helpers of the pages that use the API: the one API client (with the
// sign-in redirect on 401 and the error-text rule), the runner of a panel's
// actions, DOM helpers that only ever write text, injectable timers and
// formatting.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  // Timers and the clock go through here so tests can replace them.
  C.timers = C.timers || {
    setTimeout: (fn, ms) => g.setTimeout(fn, ms),
    clearTimeout: (id) => g.clearTimeout(id),
    setInterval: (fn, ms) => g.setInterval(fn, ms),
    clearInterval: (id) => g.clearInterval(id),
    now: () => Date.now(),
  };

  function isLoginPath(pathname) {
    return pathname === '/login.html' || pathname === '/login';
  }

  // "/login.html?next=" and the encoded path, query and fragment; with a
  // reason code ("password_changed"), the sign-in page says why it is shown.
  function loginLocation(loc, reason) {
    const why = reason ? 'reason=' + encodeURIComponent(reason) + '&' : '';
    return '/login.html?' + why + 'next=' + encodeURIComponent(loc.pathname + loc.search + loc.hash);
  }

  // How the service says a sign-in ended (the last event of a live stream,
  // a refusal of its cookie), as the sign-in page's reason codes; anything
  // else gives none.
  const ENDED = ['logout', 'replaced', 'password_changed', 'expired'];
  function endReason(v) {
    return typeof v === 'string' && ENDED.includes(v) ? v : undefined;
  }

  // Run just before the page leaves for sign-in, with the reason: what
  // must outlive the trip (the settings draft) keeps itself.
  const beforeLogin = [];
  function onLeavingForLogin(fn) {
    beforeLogin.push(fn);
  }

  // A sign-out in another tab of this browser. Its answer takes the cookie
  // away, so a request of this tab that goes after it is refused with no
  // word of why (no session is named), and may come before the live
  // stream's "signed_out" does. So the tab that signs out says so first on
  // the channel on which the sign-in page tells of a sign-in, and a refusal
  // without a reason is then taken for that sign-out. A sign-in heard
  // there clears it.
  const SIGN_IN_CHANNEL = 'corvane-sign-in';
  let signOutHeard = false;
  const signInNews = (() => {
    try {
      if (typeof g.BroadcastChannel !== 'function') return null;
      const bc = new g.BroadcastChannel(SIGN_IN_CHANNEL);
      bc.onmessage = (ev) => {
        if (ev.data === 'signing_out') signOutHeard = true;
        else if (ev.data === 'signed_in') signOutHeard = false;
      };
      return bc;
    } catch (_) {
      return null;
    }
  })();
  function announceSignOut() {
    if (signInNews) signInNews.postMessage('signing_out');
  }

  // Settings saved, replaced or reset by this tab: the other tabs of this
  // browser hear it and read again what they took from the settings (the
  // installation's time zone, the schedule line, an open Settings view).
  // Listeners of this tab hear it too; each is told {elsewhere} whether the
  // news came from another tab.
  const SETTINGS_CHANNEL = 'corvane-settings';
  const settingsListeners = [];
  const settingsNews = (() => {
    try {
      if (typeof g.BroadcastChannel !== 'function') return null;
      const bc = new g.BroadcastChannel(SETTINGS_CHANNEL);
      bc.onmessage = (ev) => {
        if (ev.data === 'settings_changed')
          for (const fn of settingsListeners) fn({ elsewhere: true });
      };
      return bc;
    } catch (_) {
      return null;
    }
  })();
  function onSettingsChanged(fn) { settingsListeners.push(fn); }
  const SETTINGS_WRITES =
      ['/api/config', '/api/config/reset', '/api/config/upload', '/api/setup/configuration'];
  function announceSettingsChanged() {
    if (settingsNews) settingsNews.postMessage('settings_changed');
    for (const fn of settingsListeners) fn({ elsewhere: false });
  }
  function noteAnswer(method, url, status) {
    if (method === 'GET' || status < 200 || status > 299) return;
    const u = new URL(url, 'http://page.invalid');
    if (!SETTINGS_WRITES.includes(u.pathname) || u.searchParams.get('check') === 'true') return;
    announceSettingsChanged();
  }

  // Several requests that fail together (a page's loads after the session
  // ended) lead to one navigation, not one per answer. A leave that does
  // not happen (the browser asked about leaving and the owner stayed) lets
  // the next refusal lead there again.
  const LEAVE_SETTLE_MS = 3000;
  let leavingForLogin = false;
  function redirectToLogin(loc, reason) {
    const l = loc || g.location;
    if (!l || isLoginPath(l.pathname) || leavingForLogin) return false;
    leavingForLogin = true;
    const why = reason || (signOutHeard ? 'logout' : undefined);
    for (const fn of beforeLogin) {
      try {
        fn(why);
      } catch (_) {
        /* the page leaves all the same */
      }
    }
    l.replace(loginLocation(l, why));
    C.timers.setTimeout(() => {
      leavingForLogin = false;
    }, LEAVE_SETTLE_MS);
    return true;
  }

  // A sign-in that ended, as a live stream tells it: the page goes to the
  // sign-in page, which says why, unless something that decides where the
  // page goes is under way (a save whose answer leads there itself, the
  // wait for a restart): then once it is done, if the page is still here.
  let holds = 0;
  let endedMeanwhile = null;
  function signInEnded(reason) {
    const r = endReason(reason) || 'expired';
    if (holds > 0 || (C.restartWait && C.restartWait.active)) {
      endedMeanwhile = r;
      return false;
    }
    return redirectToLogin(undefined, r);
  }

  // The browser's question before the page goes (closed, reloaded, Back,
  // a link) while `unsaved()` says typed work would be lost. `keep(reason)`
  // keeps that work for after a sign-in when the page leaves for the
  // sign-in page (true when kept): nothing is lost then, so nothing asks.
  // A leave that does not happen lets the question come back.
  function askBeforeLeaving(unsaved, keep) {
    let kept = false;
    if (keep) onLeavingForLogin((why) => {
      kept = keep(why) === true;
    });
    g.addEventListener('beforeunload', (ev) => {
      if (!unsaved() || (kept && leavingForLogin)) return;
      ev.preventDefault();
      ev.returnValue = '';
    });
  }
  // Keeps signInEnded from leaving until the function it gives is called.
  function holdSignInEnd() {
    holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holds -= 1;
      if (holds === 0 && endedMeanwhile !== null) {
        const r = endedMeanwhile;
        endedMeanwhile = null;
        signInEnded(r);
      }
    };
  }

  // The text of a refusal: its "error", unless that is a machine code
  // ("demo_mode") beside a sentence in "message".
  const CODE = /^[a-z][a-z0-9_]*$/;
  function errorMessage(method, url, payload) {
    const error = payload && typeof payload.error === 'string' ? payload.error : '';
    const message = payload && typeof payload.message === 'string' ? payload.message : '';
    if (message !== '' && (error === '' || CODE.test(error))) return message;
    if (error !== '') return error;
    return method + ' ' + url + ' failed';
  }

  class ApiError extends Error {
    constructor(message, status, payload) {
      super(message);
      this.name = 'ApiError';
      this.status = status;
      this.payload = payload;
    }
  }

  function fetchImpl() {
    return C.fetch || g.fetch.bind(g);
  }

  async function readPayload(res) {
    let text = '';
    try {
      text = await res.text();
    } catch (_) {
      return null;
    }
    if (text === '') return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      return null;
    }
  }

  // One JSON request. Resolves with the payload of a 2xx answer; rejects with
  // an ApiError otherwise. `opts.signal` aborts, `opts.headers` adds headers,
  // `opts.full` resolves with {payload, status, headers} instead.
  async function request(method, url, body, opts) {
    const o = opts || {};
    const init = { method, credentials: 'same-origin', headers: Object.assign({}, o.headers || {}) };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (o.signal) init.signal = o.signal;
    if (o.cache) init.cache = o.cache;
    const res = await fetchImpl()(url, init);
    const payload = await readPayload(res);
    noteAnswer(method, url, res.status);
    if (res.status === 401) redirectToLogin(undefined, endReason(payload && payload.reason));
    if (res.status < 200 || res.status > 299) {
      throw new ApiError(errorMessage(method, url, payload), res.status, payload);
    }
    return o.full ? { payload, status: res.status, headers: res.headers } : payload;
  }

  const getJson = (url, opts) => request('GET', url, undefined, opts);
  const sendJson = (method, url, body, opts) => request(method, url, body === undefined ? {} : body, opts);

  // The same request for callers that branch on how it ended, answered
  // instead of thrown: {reached, ok, status, payload, error}. `reached` is
  // false when no answer came at all; `error` is the text of a refusal.
  async function attempt(method, url, body, opts) {
    try {
      const r = await request(method, url, body, Object.assign({}, opts, { full: true }));
      return { reached: true, ok: true, status: r.status, payload: r.payload, error: '', headers: r.headers };
    } catch (e) {
      if (e instanceof ApiError) return { reached: true, ok: false, status: e.status, payload: e.payload, error: e.message };
      return { reached: false, ok: false, status: 0, payload: null, error: e.message };
    }
  }

  // Uploads and plain-text reads: only the 401 rule applies.
  async function rawFetch(url, init) {
    const res = await fetchImpl()(url, Object.assign({ credentials: 'same-origin' }, init || {}));
    noteAnswer(String((init && init.method) || 'GET').toUpperCase(), url, res.status);
    if (res.status === 401) {
      const payload = typeof res.clone === 'function' ? await readPayload(res.clone()) : null;
      redirectToLogin(undefined, endReason(payload && payload.reason));
    }
    return res;
  }

  // DOM helpers: text only, never markup.
  const $ = (id) => (g.document ? g.document.getElementById(id) : null);
  function setText(el, text) {
    if (el) el.textContent = text === undefined || text === null ? '' : String(text);
  }
  function make(tag, text, className) {
    const el = g.document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined && text !== null) el.textContent = String(text);
    return el;
  }
  function clear(el) {
    if (!el) return;
    while (el.firstChild) el.removeChild(el.firstChild);
  }
  function show(el, visible) {
    if (el) el.hidden = !visible;
  }

  // One action of a panel whose state is {busy, error, note, status}: busy,
  // with the error cleared and `a.working` as the note when given, while
  // `a.call()` runs; its answer becomes the status and `a.done` the note, or
  // the refusal's text the error (and a working note goes). `a.settle(error)`
  // (null after success) runs before the panel is drawn free again.
  // Resolves true when the call succeeded.
  async function runAction(st, render, a) {
    st.busy = true;
    st.error = '';
    if (a.working !== undefined) st.note = a.working;
    render();
    let failure = null;
    try {
      st.status = await a.call();
      st.note = a.done;
    } catch (e) {
      failure = e;
      if (a.working !== undefined) st.note = '';
      st.error = e.message;
    }
    if (a.settle) await a.settle(failure);
    st.busy = false;
    render();
    return failure === null;
  }

  const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

  function formatAge(ms) {
    let s = Math.max(1, Math.floor(ms / 1000));
    if (s < 60) return s + ' s ago';
    const m = Math.floor(s / 60);
    if (m < 60) return m + ' min ago';
    const h = Math.floor(m / 60);
    return h + ' h ' + (m % 60) + ' min ago';
  }

  // A price per kWh as every view and the service's explanations write it:
  // the currency symbol and four decimals ("€0.3000/kWh").
  function pricePerKwh(currency, value) {
    return (typeof currency === 'string' ? currency : '') + Number(value).toFixed(4) + '/kWh';
  }

  function formatDuration(sec) {
    const s = Math.max(0, Math.floor(sec));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const r = s % 60;
    const pad = (n) => String(n).padStart(2, '0');
    return h > 0 ? h + ':' + pad(m) + ':' + pad(r) : m + ':' + pad(r);
  }

  // A session's energy, "0.52 kWh", or "0.52 kWh (estimated)" for a charger
  // without an energy meter, whose session energy is its charging power
  // added up over time (ESTIMATED_ENERGY says so in full).
  const ESTIMATED_ENERGY = 'Estimated from the charging power: this charger has no energy meter of its own.';
  function sessionEnergy(kwh, estimated) {
    if (!isFiniteNumber(kwh)) return '\u2014';
    return kwh.toFixed(2) + ' kWh' + (estimated === true ? ' (estimated)' : '');
  }

  // An address with its port, "192.168.1.20:502" or "[fd00::20]:502" (an
  // IPv6 address in brackets), or the address alone when no port is known.
  function hostPort(host, port) {
    const h = String(host);
    if (port === undefined || port === null || String(port).trim() === '') return h;
    return (h.includes(':') && !h.startsWith('[') ? '[' + h + ']' : h) + ':' + String(port).trim();
  }

  // A charger's local HTTP address as an owner types it: a bare address
  // or host, with or without a port ("192.168.1.50", "192.168.1.50:8080",
  // "goe.local", "[fd00::50]:80", "fd00::50"), is taken as http:// in
  // front of it; an address that names a scheme, one whose scheme is
  // mistyped ("http//192.168.1.50", "http:/…"), or that is no address at
  // all, is left as typed (trimmed) for the checks to judge. The wizard and
  // Settings show and send the address in this one form; the service takes
  // a bare address in a settings file by the same rule.
  const BARE_HOST = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:[0-9]+)?([/?#].*)?$/s;
  const BARE_IPV6 = /^[0-9A-Fa-f]*:[0-9A-Fa-f]*:[0-9A-Fa-f:.]*$/;
  const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
  const MISTYPED_SCHEME = /^https?[:/]/i;
  function chargerUrl(text) {
    const t = String(text === undefined || text === null ? '' : text).trim();
    if (t === '' || SCHEME.test(t) || MISTYPED_SCHEME.test(t)) return t;
    if (BARE_IPV6.test(t)) return 'http://[' + t + ']';
    return BARE_HOST.test(t) ? 'http://' + t : t;
  }

  // IPv4 as the service reads it: four decimal numbers 0-255 without
  // leading zeros (which some readers take as octal).
  const OCTET = /^(0|[1-9][0-9]{0,2})$/;
  function isIPv4(t) {
    const parts = String(t).split('.');
    return parts.length === 4 && parts.every((p) => OCTET.test(p) && Number(p) <= 255);
  }

  // The check of a charger's HTTP address, the same on the wizard and in
  // Settings and, step by step, as the service makes it
  // (src/config/integration_checks.cpp): the message for the first thing
  // wrong with an address, in the service's words, or null. The address is
  // judged in the form it is taken. A browser test holds each step to the
  // service's answer.
  const CHARGER_URL_TEXTS = {
    missing: 'Enter the charger\'s local HTTP address, such as http://192.168.1.50',
    unreadable:
        'Enter the charger\'s address as http:// and its IP address or host name, such as http://192.168.1.50',
    port: 'The port in the charger\'s address must be a number from 1 to 65535; leave it out for port 80',
    ipv4:
        'Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger\'s host name',
    scheme: 'Start the charger\'s address with http://, such as http://192.168.1.50: the charger is reached over plain HTTP',
    user: 'Leave the user name and password out of the charger\'s address (the part before @)',
    path: 'Remove what follows the host and port in the charger\'s address (a path, ? or #), such as http://192.168.1.50',
  };
  // A TCP port as written after a colon: all digits, 1 to 65535.
  const isPortText = (t) => /^[0-9]+$/.test(t) && Number(t) >= 1 && Number(t) <= 65535;
  const ORIGIN = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)(.*)$/s;
  const URI_TEXT = /^[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]*$/;
  function chargerUrlProblem(text) {
    const raw = chargerUrl(text);
    if (raw === '') return CHARGER_URL_TEXTS.missing;
    const m = ORIGIN.exec(raw);
    if (!m) return CHARGER_URL_TEXTS.unreadable;
    const authority = m[2];
    const at = authority.lastIndexOf('@');
    const hostPort = authority.slice(at + 1);
    let host = hostPort;
    let after = '';
    if (hostPort.startsWith('[')) {
      const close = hostPort.indexOf(']');
      if (close < 0) return CHARGER_URL_TEXTS.unreadable;
      host = hostPort.slice(0, close + 1);
      after = hostPort.slice(close + 1);
    } else if (hostPort.includes(':')) {
      host = hostPort.slice(0, hostPort.indexOf(':'));
      after = hostPort.slice(hostPort.indexOf(':'));
    }
    if (after !== '') {
      if (after[0] !== ':') return CHARGER_URL_TEXTS.unreadable;
      if (!isPortText(after.slice(1))) return CHARGER_URL_TEXTS.port;
    }
    if (/^[0-9.]+$/.test(host) && !isIPv4(host)) return CHARGER_URL_TEXTS.ipv4;
    if (host === '' || /[%\\]/.test(host)) return CHARGER_URL_TEXTS.unreadable;
    // What a URL may hold as written (the browser would take more and
    // encode it, the service does not).
    if (!URI_TEXT.test(raw) || /%(?![0-9A-Fa-f]{2})/.test(raw) || /[[\]]/.test(m[3])) return CHARGER_URL_TEXTS.unreadable;
    try {
      new URL(raw);
    } catch (_) {
      return CHARGER_URL_TEXTS.unreadable;
    }
    if (m[1].toLowerCase() !== 'http') return CHARGER_URL_TEXTS.scheme;
    if (at >= 0) return CHARGER_URL_TEXTS.user;
    if (m[3] !== '' && m[3] !== '/') return CHARGER_URL_TEXTS.path;
    return null;
  }

  // The link to the kept settings file of settings recovery (the file the
  // service could not use, its secrets blanked), as Settings' recovery
  // panel and the wizard offer it.
  const KEPT_FILE_TAIL = ' (passwords, tokens and other secrets blanked)';
  function keptFileLink(doc, id) {
    const a = doc.createElement('a');
    a.href = '/api/config/recovery/file';
    a.id = id;
    a.setAttribute('download', 'corvane_config_kept.yaml');
    a.textContent = 'download the kept settings file';
    return a;
  }

  C.api = {
    keptFileLink,
    KEPT_FILE_TAIL,
    request,
    getJson,
    sendJson,
    attempt,
    rawFetch,
    ApiError,
    errorMessage,
    loginLocation,
    redirectToLogin,
    announceSignOut,
    onSettingsChanged,
    announceSettingsChanged,
    onLeavingForLogin,
    signInEnded,
    holdSignInEnd,
    askBeforeLeaving,
    LEAVE_SETTLE_MS,
    endReason,
    isLoginPath,
  };
  C.dom = { $, setText, make, clear, show };
  C.fmt = {
    formatAge,
    pricePerKwh,
    formatDuration,
    sessionEnergy,
    ESTIMATED_ENERGY,
    isFiniteNumber,
    hostPort,
    chargerUrl,
    chargerUrlProblem,
    isIPv4,
    isPortText
  };
  C.runAction = runAction;
})(typeof window !== 'undefined' ? window : globalThis);
