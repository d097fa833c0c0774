// The Logs view: the newest lines of the log, then the live log appended as
// it comes (with pause and follow), a level filter, the temporary web log
// level of the live log as it is in force, and the log download.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  const LEVELS = ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'];
  const TAIL_LINES = 500;
  const MAX_SHOWN = 2000;
  const LEVEL_LABELS = { TRACE: 'Trace', DEBUG: 'Debug', INFO: 'Info', WARN: 'Warnings', ERROR: 'Errors' };

  // The level of one log line as the service reads it: a JSON "level" member
  // or the level word between spaces, after ANSI colour codes are removed;
  // null for a line without one.
  const MARKS = [
    ['"level":"TRACE"', 0], ['"level":"DEBUG"', 1], ['"level":"INFO"', 2], ['"level":"WARN"', 3],
    ['"level":"ERROR"', 4], [' TRACE ', 0], [' DEBUG ', 1], [' INFO ', 2], [' WARN ', 3], [' ERROR ', 4],
  ];
  // eslint-disable-next-line no-control-regex
  const ANSI = /\u001b(\[[^\u0040-\u007e]*[\u0040-\u007e]?)?/g;
  // The line without its terminal colour codes (the log file carries them
  // unless NO_COLOR is set; the live log never does).
  const plainLine = (line) => String(line).replace(ANSI, '');
  function lineLevel(line) {
    const clean = plainLine(line);
    for (const [mark, level] of MARKS) if (clean.includes(mark)) return level;
    return null;
  }
  // A text line, "{time} {level padded to 5} {target}: {message}", as its
  // parts; null for any other line (a JSON line is shown as it is).
  const TEXT_LINE = /^(\S+) +(TRACE|DEBUG|INFO|WARN|ERROR) ([\s\S]*)$/;
  function lineParts(line) {
    const m = TEXT_LINE.exec(plainLine(line));
    return m ? { time: m[1], level: m[2], rest: m[3] } : null;
  }
  // Whether a line passes the filter "this level or more severe"; lines
  // without a level always pass.
  function passes(line, minLevel) {
    if (minLevel === null || minLevel === undefined) return true;
    const l = lineLevel(line);
    return l === null || l >= minLevel;
  }

  // A time of the service in the installation's time zone.
  function formatTime(text) {
    return C.installationTime ? C.installationTime.format(text) : String(text);
  }

  // The line the service logs when a temporary detail level has run out.
  const LEVEL_EXPIRED = 'Temporary verbose logging expired; reverted to INFO';
  // The Logs tabs of one browser tell each other of a detail level applied.
  const LEVEL_CHANNEL = 'corvane-web-level';

  function webLevelText(state) {
    if (!state || typeof state.level !== 'string') return '';
    const name = LEVEL_LABELS[state.level] || state.level;
    if (state.temporary_until) {
      return 'Live log detail: ' + name + ' until ' + formatTime(state.temporary_until) + ', then back to Info.';
    }
    return 'Live log detail: ' + name + '.';
  }

  // Saves a download answered as a whole (one request): the file name from
  // Content-Disposition, else `fallback`.
  function fileNameOf(res, fallback) {
    const cd = (res.headers && res.headers.get && res.headers.get('content-disposition')) || '';
    const m = /filename="?([^";]+)"?/i.exec(cd);
    return m ? m[1] : fallback;
  }
  async function download(url, fallbackName, msgEl, busyText) {
    C.dom.setText(msgEl, busyText);
    msgEl.dataset.tone = 'info';
    let res;
    try {
      res = await C.api.rawFetch(url, { cache: 'no-store' });
    } catch (_) {
      C.dom.setText(msgEl, 'Cannot reach Corvane. Check the device connection and try again.');
      msgEl.dataset.tone = 'error';
      return false;
    }
    if (!res.ok) {
      const text = (await res.text().catch(() => '')).trim();
      C.dom.setText(msgEl, text || 'Download failed (HTTP ' + res.status + ').');
      msgEl.dataset.tone = 'error';
      return false;
    }
    const blob = await res.blob();
    const name = fileNameOf(res, fallbackName);
    const href = g.URL.createObjectURL(blob);
    const a = g.document.createElement('a');
    a.href = href;
    a.download = name;
    g.document.body.appendChild(a);
    a.click();
    a.remove();
    g.setTimeout(() => g.URL.revokeObjectURL(href), 60000);
    C.dom.setText(msgEl, 'Downloaded ' + name + '.');
    msgEl.dataset.tone = 'ok';
    return true;
  }

  function createLogView(doc) {
    const $ = (id) => doc.getElementById(id);
    const box = $('log-lines');
    const state = {
      minLevel: null,
      paused: false,
      held: [],
      follow: true,
      source: null,
      open: false,
      broken: false,
      suspended: false, // the page is hidden
      loadSeq: 0,
    };

    function atBottom() {
      return box.scrollHeight - box.scrollTop - box.clientHeight < 24;
    }
    function scrollToEnd() {
      box.scrollTop = box.scrollHeight;
    }
    function trim() {
      while (box.childElementCount > MAX_SHOWN) box.firstElementChild.remove();
    }
    function lineEl(line) {
      const el = doc.createElement('div');
      el.className = 'log-line';
      const l = lineLevel(line);
      if (l !== null) el.dataset.level = LEVELS[l].toLowerCase();
      const parts = lineParts(line);
      if (!parts) {
        el.textContent = plainLine(line);
        return el;
      }
      const span = (text, cls) => {
        const s = doc.createElement('span');
        s.className = cls;
        s.textContent = text;
        return s;
      };
      el.appendChild(span(parts.time, 'log-time'));
      el.appendChild(doc.createTextNode(' '));
      const lv = span(parts.level.padStart(5, ' '), 'log-level');
      lv.dataset.level = parts.level.toLowerCase();
      el.appendChild(lv);
      el.appendChild(doc.createTextNode(' ' + parts.rest));
      return el;
    }
    function append(lines) {
      if (!lines.length) return;
      const frag = doc.createDocumentFragment();
      for (const line of lines) frag.appendChild(lineEl(line));
      box.appendChild(frag);
      trim();
      C.dom.show($('logs-empty'), false);
      if (state.follow) scrollToEnd();
    }
    function setStatus(text, tone) {
      const el = $('logs-status');
      C.dom.setText(el, text);
      if (el) el.dataset.tone = tone || 'info';
    }
    function updateHeld() {
      const b = $('logs-pause');
      C.dom.setText(b, state.paused ? (state.held.length ? 'Resume (' + state.held.length + ' new)' : 'Resume') : 'Pause');
      b.setAttribute('aria-pressed', state.paused ? 'true' : 'false');
    }

    async function loadTail() {
      const seq = ++state.loadSeq;
      const level = state.minLevel === null ? '' : '&level=' + LEVELS[state.minLevel];
      let res;
      try {
        res = await C.api.rawFetch('/api/logs/tail?lines=' + TAIL_LINES + level, { cache: 'no-store' });
      } catch (_) {
        if (seq === state.loadSeq) setStatus('Cannot reach Corvane. Check the device connection and try again.', 'error');
        return;
      }
      const text = await res.text().catch(() => '');
      if (seq !== state.loadSeq) return;
      C.dom.clear(box);
      state.held = [];
      updateHeld();
      if (!res.ok) {
        C.dom.show($('logs-empty'), true);
        C.dom.setText($('logs-empty'), text.trim() || 'The log could not be read (HTTP ' + res.status + ').');
        return;
      }
      const lines = text === '' ? [] : text.split('\n');
      C.dom.show($('logs-empty'), lines.length === 0);
      C.dom.setText($('logs-empty'), 'No log lines yet.');
      append(lines);
      scrollToEnd();
    }

    function onLine(line) {
      if (String(line).includes(LEVEL_EXPIRED)) loadWebLevel();
      if (!passes(line, state.minLevel)) return;
      if (state.paused) {
        state.held.push(line);
        if (state.held.length > MAX_SHOWN) state.held.shift();
        updateHeld();
        return;
      }
      append([line]);
    }

    // The live log, shared with the browser's other tabs on the Logs view
    // (one of them holds it: shared-stream.js); only while this view is
    // shown and the page is not hidden.
    function openStream() {
      if (state.source || state.suspended || typeof g.EventSource === 'undefined') return;
      const stream = C.sharedStream.open('/api/logs/stream', ['log'], {
        event: (_name, data) => onLine(data),
        open() {
          setStatus(state.paused ? 'Paused' : 'Live', state.paused ? 'warning' : 'ok');
          // Lines logged while the stream was away come with a fresh tail.
          if (state.broken) loadTail();
          state.broken = false;
        },
        error(ended, relayed) {
          state.broken = true;
          if (relayed) {
            // Another tab's stream broke: that tab opens it again or hands
            // it on (it reloads, say). Only a service that does not answer
            // says the live log is away.
            C.api.attempt('GET', '/api/health', undefined, { cache: 'no-store' }).then((r) => {
              if (!r.reached && state.source === stream && !stream.isOpen()) {
                setStatus('Reconnecting to the live log…', 'warning');
              }
            });
            return;
          }
          setStatus('Reconnecting to the live log…', 'warning');
          if (ended) {
            // Refused for good (a lost session leads to sign-in through the tail).
            closeStream();
            C.api.rawFetch('/api/logs/tail?lines=0').catch(() => null);
            g.setTimeout(() => state.open && openStream(), 2000);
          }
        },
        // The tab that held the stream gave it up: the next one to open it
        // brings a fresh tail.
        gap: () => (state.broken = true),
      });
      state.source = stream;
    }
    function closeStream() {
      if (state.source) state.source.close();
      state.source = null;
    }

    // The detail level in force, as the service answered it last. Another
    // tab, another browser or the service itself (a temporary level that
    // runs out) may change it: it is asked again when this page comes to
    // the front, when another Logs tab of this browser applies a level,
    // when the live log says a temporary level ran out, and once its time
    // is up.
    const level = { seq: 0, shown: null, expiry: null, channel: null };
    function showWebLevel(s, tone) {
      const select = $('logs-web-level');
      // A choice made but not applied yet stays.
      if (level.shown === null || select.value === level.shown) select.value = s.level;
      level.shown = s.level;
      const msg = $('logs-web-level-state');
      C.dom.setText(msg, webLevelText(s));
      if (tone) msg.dataset.tone = tone;
      else delete msg.dataset.tone;
      if (level.expiry !== null) C.timers.clearTimeout(level.expiry);
      level.expiry = null;
      const until = s.temporary_until ? Date.parse(s.temporary_until) : NaN;
      if (Number.isFinite(until)) {
        // A second after the service's time is up, and no sooner than 5 s
        // from now (the clocks of browser and service may differ).
        const wait = Math.max(until - C.timers.now() + 1000, 5000);
        level.expiry = C.timers.setTimeout(() => {
          level.expiry = null;
          if (state.open) loadWebLevel();
        }, wait);
      }
    }
    async function loadWebLevel() {
      const seq = ++level.seq;
      try {
        const s = await C.api.getJson('/api/logs/web_level', { cache: 'no-store' });
        if (seq === level.seq) showWebLevel(s);
      } catch (e) {
        if (seq === level.seq) C.dom.setText($('logs-web-level-state'), e.message);
      }
    }
    async function applyWebLevel() {
      const chosen = $('logs-web-level').value;
      const msg = $('logs-web-level-state');
      const button = $('logs-web-level-apply');
      const seq = ++level.seq;
      button.disabled = true;
      try {
        const s = await C.api.sendJson('POST', '/api/logs/web_level?level=' + encodeURIComponent(chosen));
        if (seq === level.seq) {
          level.shown = null;
          showWebLevel(s, 'ok');
        }
        if (level.channel) level.channel.postMessage('applied');
      } catch (e) {
        if (seq === level.seq) {
          C.dom.setText(msg, e.message);
          msg.dataset.tone = 'error';
        }
      } finally {
        button.disabled = false;
      }
    }
    function refreshWebLevel() {
      if (state.open && !doc.hidden) loadWebLevel();
    }

    function open() {
      state.open = true;
      loadTail().then(openStream);
      loadWebLevel();
    }
    function close() {
      state.open = false;
      closeStream();
    }
    // A hidden page gives the live log up, and takes it again with a fresh
    // tail when it is shown.
    function suspend() {
      state.suspended = true;
      closeStream();
    }
    function wake() {
      if (!state.suspended) return;
      state.suspended = false;
      if (state.open) loadTail().then(openStream);
    }

    function init() {
      $('logs-level').addEventListener('change', (ev) => {
        const v = ev.target.value;
        state.minLevel = v === '' ? null : LEVELS.indexOf(v);
        loadTail();
      });
      $('logs-pause').addEventListener('click', () => {
        state.paused = !state.paused;
        if (!state.paused) {
          const held = state.held;
          state.held = [];
          append(held);
          setStatus('Live', 'ok');
        } else {
          setStatus('Paused', 'warning');
        }
        updateHeld();
      });
      const follow = $('logs-follow');
      follow.addEventListener('change', () => {
        state.follow = follow.checked;
        if (state.follow) scrollToEnd();
      });
      // Scrolling up to read stops following; scrolling to the end resumes it.
      box.addEventListener('scroll', () => {
        const bottom = atBottom();
        if (bottom !== state.follow) {
          state.follow = bottom;
          follow.checked = bottom;
        }
      });
      $('logs-reload').addEventListener('click', loadTail);
      $('logs-web-level-apply').addEventListener('click', applyWebLevel);
      if (typeof g.BroadcastChannel === 'function') {
        level.channel = new g.BroadcastChannel(LEVEL_CHANNEL);
        level.channel.onmessage = refreshWebLevel;
      }
      g.addEventListener('focus', refreshWebLevel);
      doc.addEventListener('visibilitychange', refreshWebLevel);
      $('logs-download').addEventListener('click', () =>
        download('/api/logs/download', 'corvane-logs.zip', $('logs-download-message'), 'Preparing the log download…'));
      C.views.onOpen('logs', open);
      g.addEventListener('hashchange', () => {
        if (state.open && C.views.parseHash(g.location.hash) !== 'logs') close();
      });
    }
    return { init, open, close, suspend, wake, loadTail, state };
  }

  C.logs = { LEVELS, lineLevel, lineParts, plainLine, passes, webLevelText, fileNameOf, download };
  C.logsView = {
    init() {
      if (!g.document || !g.document.getElementById('log-lines')) return;
      C.logsView.view = createLogView(g.document);
      C.logsView.view.init();
    },
    suspend() {
      if (C.logsView.view) C.logsView.view.suspend();
    },
    wake() {
      if (C.logsView.view) C.logsView.view.wake();
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
