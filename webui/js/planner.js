// The Schedule view: the week grid of charging windows with its editor, the
// revision-checked save that never overwrites a change made elsewhere, and
// the price status from the schedule preview.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  const SAVE_DEADLINE_MS = 30000;
  const REREAD_DEADLINE_MS = 10000;
  const PREVIEW_MIN_GAP_MS = 30000;
  const STEP_MIN = 15;
  const PRESS_SLOP_PX = 5;
  const DAY_MIN = 24 * 60;
  const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
  const PRESETS = { daily: [0, 1, 2, 3, 4, 5, 6], weekdays: [0, 1, 2, 3, 4], weekends: [5, 6] };

  const TEXTS = {
    changed: 'The schedule was changed elsewhere, so this change was not saved. Review the current schedule and make the change again.',
    changedEditor:
      'The schedule was changed elsewhere, so this change was not saved. Close the editor to review the current schedule, then make the change again.',
    // What the editor says when the schedule changed elsewhere under it:
    // `refused` after a save that was not made for it, else while it was
    // open; `fate` is that of its window (whereNow's kind, 'new' for a new
    // window).
    changedKept: (fate, refused) => {
      const head = 'The schedule was changed elsewhere' + (refused ? '' : ' while this window was open in the editor');
      const what = {
        changed: ', and the window you were editing changed too',
        deleted: ', and the window you were editing was deleted there',
        lost: ', and the window you were editing is no longer in it as it was',
      }[fate] || '';
      const how = fate === 'new' ? 'save it to add it to the current schedule'
        : fate === 'unchanged' ? 'save it to change this window in the current schedule'
          : 'save it to add it as a new window to the current schedule';
      return head + what + (refused ? ', so this ' + (fate === 'new' ? 'window' : 'change') + ' was not saved' : '') +
        '. It is still here: ' + how + ', or review the current schedule first.';
    },
    keptWaiting: 'Your unsaved charging window waits: open it again to save it, or discard it.',
    keptBack: 'Your unsaved window is back: save it, or close it.',
    keptBackAsNew:
      'Your unsaved window is back. The window you were editing was changed elsewhere meanwhile, so saving adds this one as a new window: save it, or close it.',
    discardQuestion: 'Discard the unsaved charging window?',
    unknown: 'Corvane did not answer, so it is not known whether this change was saved. Reload the page to see the current schedule.',
    saved: 'Schedule saved.',
    savedEditor: 'Schedule saved to charger settings.',
    notSavedDefault: 'Schedule was not saved. Your previous schedule has been restored. Try again.',
    cancelled: 'Schedule change cancelled.',
    previewUnavailable: 'Schedule price preview unavailable. Refresh the page to retry; saved price rules still apply.',
    deleteChanged: (changes, w) => 'This window was changed elsewhere' + (changes ? ' (' + changes + ')' : '') +
      ', so it was not deleted. It is now ' + w + ': delete it as it is now, or keep it.',
    deleteUnchanged:
      'The schedule was changed elsewhere, so this window was not deleted. The window itself is unchanged: delete it from ' +
      'the current schedule, or keep it.',
    deleteLost:
      'The schedule was changed elsewhere and the window you asked to delete is no longer in it as it was, so nothing ' +
      'was deleted. Review the current schedule.',
    deletedElsewhere: (w) => 'The charging window ' + w + ' had already been deleted elsewhere.',
    deleteKept: 'Nothing was deleted: the window stays as it is now.',
    editBack: 'Your unsaved window is back after signing in again: save it, or close it.',
    editBackAsNew:
      'Your unsaved window is back after signing in again. The window you were editing was changed elsewhere meanwhile, so saving adds this one as a new window: save it, or close it.',
  };

  // --- window model -------------------------------------------------------

  const toMin = (hhmm) => {
    const m = /^(\d{2}):(\d{2})$/.exec(hhmm || '');
    return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
  };
  const toHhmm = (min) => {
    const v = ((min % DAY_MIN) + DAY_MIN) % DAY_MIN;
    return String(Math.floor(v / 60)).padStart(2, '0') + ':' + String(v % 60).padStart(2, '0');
  };

  function makeWindow(w) {
    const active = w.active !== false;
    return {
      active,
      days: (w.days || []).slice().sort((a, b) => a - b),
      start_time: w.start_time,
      end_time: w.end_time,
      max_current: w.max_current === undefined ? null : w.max_current,
      max_price_per_kwh: w.max_price_per_kwh === undefined ? null : w.max_price_per_kwh,
      min_battery_soc: w.max_price_per_kwh === null || w.max_price_per_kwh === undefined ? null : w.min_battery_soc === undefined ? null : w.min_battery_soc,
      enabled: active ? 1 : 0,
      days_mask: 0,
      start: '',
      end: '',
    };
  }

  function sortedValue(v) {
    if (Array.isArray(v)) return v.map(sortedValue);
    if (v && typeof v === 'object') {
      const out = {};
      for (const k of Object.keys(v).sort()) out[k] = sortedValue(v[k]);
      return out;
    }
    return v;
  }

  // The comparison key: members sorted, max_current as the stored 32-bit value.
  function scheduleKey(items) {
    const list = (items || []).map((it) => {
      const copy = Object.assign({}, it);
      if (typeof copy.max_current === 'number') copy.max_current = Math.fround(copy.max_current);
      return sortedValue(copy);
    });
    return JSON.stringify(list);
  }

  function daysOf(w) {
    return w.days && w.days.length ? w.days : PRESETS.daily;
  }

  // The window moved by whole days (and minutes), its day list following.
  function moveWindow(w, dayDelta, minuteDelta) {
    const start = toMin(w.start_time) + (minuteDelta || 0);
    let shift = dayDelta + Math.floor(start / DAY_MIN);
    const out = Object.assign({}, w);
    out.start_time = toHhmm(start);
    out.end_time = toHhmm(toMin(w.end_time) + (minuteDelta || 0));
    if (w.days && w.days.length && w.days.length < 7 && shift !== 0) {
      out.days = Array.from(new Set(w.days.map((d) => (((d + shift) % 7) + 7) % 7))).sort((a, b) => a - b);
    }
    return out;
  }

  function durationOf(w) {
    const d = (toMin(w.end_time) - toMin(w.start_time) + DAY_MIN) % DAY_MIN;
    return d;
  }

  // Editor rules, in order; the first broken one's message, else null.
  function validateWindow(form, controls) {
    const blank = (v) => v === undefined || v === null || String(v).trim() === '';
    if (form.priceOn) {
      const p = Number(form.price);
      if (blank(form.price) || !Number.isFinite(p)) return 'Enter a finite maximum price per kWh. Zero and negative prices are allowed.';
    }
    if (!blank(form.soc)) {
      const s = Number(form.soc);
      if (!Number.isFinite(s) || s < 0 || s > 100) return 'Minimum home battery must be empty or between 0 and 100%.';
    }
    if (form.start === form.end) return 'Choose different start and end times.';
    if (form.repeat === 'custom' && (!form.days || form.days.length === 0)) return 'Choose at least one day.';
    if (!blank(form.current)) {
      const a = Number(form.current);
      if (!Number.isFinite(a) || a <= 0) return 'Max current must be empty or greater than 0 A.';
      const min = controls && Number.isFinite(controls.min_set_current) ? controls.min_set_current : null;
      const max = controls && Number.isFinite(controls.max_set_current) ? controls.max_set_current : null;
      if (min !== null && max !== null && (a < min || a > max)) return 'Max current must be between ' + min + ' A and ' + max + ' A.';
    }
    return null;
  }

  function windowFromForm(form) {
    const blank = (v) => v === undefined || v === null || String(v).trim() === '';
    const days = form.repeat === 'custom' ? form.days.slice() : PRESETS[form.repeat] || PRESETS.daily;
    return makeWindow({
      active: form.active,
      days,
      start_time: form.start,
      end_time: form.end,
      max_current: blank(form.current) ? null : Number(form.current),
      max_price_per_kwh: form.priceOn ? Number(form.price) : null,
      min_battery_soc: form.priceOn && !blank(form.soc) ? Number(form.soc) : null,
    });
  }

  // --- revision-checked save ---------------------------------------------

  const TIMEOUT = { timeout: true };
  function withDeadline(promise, deadlineAt, timers) {
    return new Promise((resolve, reject) => {
      const left = Math.max(0, deadlineAt - timers.now());
      const id = timers.setTimeout(() => resolve(TIMEOUT), left);
      promise.then(
        (v) => {
          timers.clearTimeout(id);
          resolve(v);
        },
        (e) => {
          timers.clearTimeout(id);
          reject(e);
        },
      );
    });
  }

  function wholeConfig(p) {
    return p && typeof p === 'object' && !Array.isArray(p) && p.error === undefined && p.schedule && typeof p.schedule === 'object';
  }
  const itemsOf = (config) => (config.schedule && Array.isArray(config.schedule.items) ? config.schedule.items : []);

  // io: {getConfig() -> {status, payload, revision}, putConfig(body, revision|null) -> {status, payload}}
  // shown: {revision, key}. Resolves {outcome: saved|changed|unknown|failed, config?, revision?, message?,
  // already? (saved: the schedule was made so elsewhere, not by this write)}.
  async function saveSchedule(io, shown, newItems, timers) {
    const t = timers || C.timers;
    const deadline = t.now() + SAVE_DEADLINE_MS;
    const newKey = scheduleKey(newItems);
    let latest;
    try {
      latest = await withDeadline(io.getConfig(), deadline, t);
    } catch (_) {
      return { outcome: 'unknown' };
    }
    if (latest === TIMEOUT) return { outcome: 'unknown' };
    if (!wholeConfig(latest.payload)) return { outcome: 'failed', message: TEXTS.notSavedDefault };
    const latestKey = scheduleKey(itemsOf(latest.payload));
    // Made so elsewhere meanwhile: nothing is written.
    if (latestKey === newKey) return { outcome: 'saved', already: true, config: latest.payload, revision: latest.revision };
    const changed =
      latest.revision != null && shown.revision != null ? latest.revision !== shown.revision : latestKey !== shown.key;
    if (changed) return { outcome: 'changed', config: latest.payload, revision: latest.revision };

    const candidate = JSON.parse(JSON.stringify(latest.payload));
    candidate.schedule.items = newItems;
    const expected = latest.revision != null ? latest.revision : shown.revision != null ? shown.revision : null;
    let answer;
    try {
      answer = await withDeadline(io.putConfig(candidate, expected), deadline, t);
    } catch (_) {
      return { outcome: 'unknown' };
    }
    if (answer === TIMEOUT) return { outcome: 'unknown' };
    const p = answer.payload;
    if (answer.status >= 200 && answer.status < 300 && !(p && p.ok === false)) {
      return { outcome: 'saved', config: candidate, revision: p && p.schedule_revision != null ? p.schedule_revision : null };
    }
    if (p && p.reason === 'schedule_changed') {
      let again;
      try {
        again = await withDeadline(io.getConfig(), t.now() + REREAD_DEADLINE_MS, t);
      } catch (_) {
        return { outcome: 'unknown' };
      }
      if (again === TIMEOUT || !wholeConfig(again.payload)) return { outcome: 'unknown' };
      const same = scheduleKey(itemsOf(again.payload)) === newKey;
      return { outcome: same ? 'saved' : 'changed', already: same, config: again.payload, revision: again.revision };
    }
    if (answer.status >= 502 && answer.status <= 504 && (p === null || p === undefined)) return { outcome: 'unknown' };
    const message = p && typeof p.error === 'string' && p.error ? 'Schedule was not saved. ' + p.error : TEXTS.notSavedDefault;
    return { outcome: 'failed', message };
  }

  // --- price status -------------------------------------------------------

  // The latest end of the known price slots, or null without any.
  function pricesEnd(rates) {
    let end = null;
    for (const r of Array.isArray(rates) ? rates : []) {
      const t = r && Date.parse(r.end);
      if (Number.isFinite(t) && (end === null || t > end)) end = t;
    }
    return end;
  }

  // The status line for a GET /api/schedule/preview answer; `when` formats
  // an instant (the installation's time zone on the page).
  function priceStatusText(p, windowLimit, when) {
    if (!p || typeof p !== 'object' || !p.current || typeof p.current !== 'object') return TEXTS.previewUnavailable;
    const at = when || ((v) => String(v));
    const cur = typeof p.currency === 'string' ? p.currency : '';
    const c = p.current;
    const parts = [];
    const price = c.current_price;
    const perKwh = C.fmt.pricePerKwh;
    parts.push('Current VRM price: ' + (typeof price === 'number' ? perKwh(cur, price) + '.' : 'unavailable.'));
    const limit = typeof windowLimit === 'number' ? windowLimit : c.max_price_per_kwh;
    if (typeof limit === 'number') parts.push(' Window limit: ' + perKwh(cur, limit) + '.');
    const reasons = {
      price_unavailable: 'Prices unavailable; this window waits.',
      price_too_high: 'Waiting for lower price.',
      price_allowed: 'Price allows charging now.',
      outside_window: 'Outside scheduled windows.',
      time_window: 'Current window has no price limit.',
    };
    if (reasons[c.reason]) parts.push(' ' + reasons[c.reason]);
    const horizon = Date.parse(p.horizon_end);
    const known = pricesEnd(p.rates);
    if (typeof p.next_start === 'string') {
      parts.push(' Next eligible period: ' + at(p.next_start) + ' \u2013 ' + (typeof p.next_end === 'string' ? at(p.next_end) : '(end not yet known)') + '.');
    } else if (p.awaiting_prices === true && known === null) {
      parts.push(' No eligible period found; no upcoming VRM prices are available.');
    } else if (p.awaiting_prices === true && (!Number.isFinite(horizon) || known < horizon)) {
      parts.push(' No eligible period found before ' + at(new Date(known).toISOString()) + ', when the known VRM prices end.');
    } else {
      parts.push(' No eligible period found in the next 3 days.');
    }
    parts.push(' Preview follows saved time and price rules; charging also depends on Start/Stop, the vehicle and any battery minimum.');
    return parts.join('');
  }

  // Said after the status while no VRM price is known at all: the static
  // rate of Settings does not stand in for one (it only estimates session
  // costs), so price windows wait. Empty otherwise.
  function priceSourceNote(p) {
    if (!p || typeof p !== 'object' || !p.current || typeof p.current !== 'object') return '';
    if (typeof p.current.current_price === 'number' || (Array.isArray(p.rates) && p.rates.length)) return '';
    return 'Price limits use VRM prices only; the static rate in Settings estimates session costs and does not ' +
      'open a price window. Connect VRM under Settings \u2192 Corvane to charge by price.';
  }

  const hasPriceLimit = (items) => (items || []).some((w) => typeof w.max_price_per_kwh === 'number');

  // The window editor says beside a ticked price limit what the note above
  // says while no VRM price is known: price limits need VRM prices.
  async function editorPriceNote() {
    const el = g.document && g.document.getElementById('pe-price-note');
    if (!el) return;
    let note = '';
    if ($('pe-price-on').checked) {
      try {
        note = priceSourceNote(await C.api.getJson('/api/schedule/preview'));
      } catch (_) {
        note = '';
      }
    }
    C.dom.setText(el, note);
    C.dom.show(el, $('pe-price-on').checked && note !== '');
  }

  // --- the view -----------------------------------------------------------

  function defaultIo() {
    return {
      async getConfig() {
        const r = await C.api.rawFetch('/api/config', { cache: 'no-store' });
        let payload = null;
        try {
          payload = await r.json();
        } catch (_) {
          payload = null;
        }
        return { status: r.status, payload, revision: r.headers.get('x-corvane-schedule-revision') };
      },
      async putConfig(body, revision) {
        const headers = { 'Content-Type': 'application/json' };
        if (revision != null) headers['x-corvane-expected-schedule-revision'] = revision;
        const r = await C.api.rawFetch('/api/config', { method: 'PUT', headers, body: JSON.stringify(body) });
        let payload = null;
        try {
          const text = await r.text();
          payload = text ? JSON.parse(text) : null;
        } catch (_) {
          payload = null;
        }
        return { status: r.status, payload };
      },
    };
  }

  const view = {
    config: null,
    items: [],
    revision: null,
    key: scheduleKey([]),
    epoch: 0,
    saving: false,
    // The open editor: {index (or -1), blocked, original (the window as it
    // was opened), baseline (the entries as they were opened)}.
    editor: null,
    // An unsaved window put aside while the owner looks at the schedule:
    // {index, original, form}.
    kept: null,
    drag: null,
    pressEnded: false,
    lastPreview: 0,
    io: null,
  };

  function $(id) {
    return C.dom.$(id);
  }
  function say(text) {
    C.dom.setText($('planner-message'), text);
  }

  // The pricing currency of the configuration shown ("€"), or none.
  function currency() {
    const p = view.config && view.config.pricing;
    return p && typeof p.currency_symbol === 'string' ? p.currency_symbol : '';
  }

  function adopt(config, revision) {
    view.config = config;
    view.items = itemsOf(config).slice();
    view.revision = revision != null ? revision : null;
    view.key = scheduleKey(view.items);
    render();
  }

  async function load() {
    const epoch = view.epoch;
    try {
      const r = await view.io.getConfig();
      if (epoch !== view.epoch || view.saving || view.drag || view.editor) return; // older than a change here
      if (r.status === 401) return;
      if (!wholeConfig(r.payload)) {
        say('Unable to load the schedule.');
        return;
      }
      adopt(r.payload, r.revision);
      if (C.installationTime) C.installationTime.setZone(r.payload.timezone);
      refreshPreview(true);
      reopenKept();
    } catch (_) {
      say('Unable to load the schedule.');
    }
  }

  // Settings saved in another tab of this browser (the announcement a clean
  // Settings view follows): an open view without a window in its editor
  // reads the schedule again, as a newly opened one does; with the editor
  // open, the window stays in it and the editor says that the schedule
  // changed. A view that is not open reads it when it opens.
  async function followElsewhere(news) {
    if (!news || !news.elsewhere || !view.io || C.views.current() !== 'planner') return;
    const ed = view.editor;
    if (!ed) return load();
    if (ed.blocked || ed.deleting) return;
    const epoch = view.epoch;
    let r;
    try {
      r = await view.io.getConfig();
    } catch (_) {
      return;
    }
    if (epoch !== view.epoch || view.saving || view.drag || view.editor !== ed || ed.deleting) return;
    if (!wholeConfig(r.payload)) return;
    const latestKey = scheduleKey(itemsOf(r.payload));
    const changed = r.revision != null && view.revision != null ? r.revision !== view.revision : latestKey !== view.key;
    if (!changed) return;
    const shown = view.items.slice();
    adopt(r.payload, r.revision);
    if (latestKey !== scheduleKey(shown)) followUnderEditor(ed, shown);
  }

  // One revision-checked save of `newItems`; the view then shows the
  // schedule that the service holds.
  async function commit(newItems) {
    view.epoch += 1;
    view.saving = true;
    say('Saving\u2026');
    const r = await saveSchedule(view.io, { revision: view.revision, key: view.key }, newItems);
    view.saving = false;
    view.epoch += 1;
    if (r.config) adopt(r.config, r.revision);
    return r;
  }

  async function save(newItems, fromEditor) {
    const shown = view.items.slice();
    const r = await commit(newItems);
    let text;
    if (r.outcome === 'saved') text = fromEditor ? TEXTS.savedEditor : TEXTS.saved;
    else if (r.outcome === 'changed') text = fromEditor ? TEXTS.changedEditor : TEXTS.changed;
    else if (r.outcome === 'unknown') text = TEXTS.unknown;
    else text = r.message || TEXTS.notSavedDefault;
    if (fromEditor && view.editor && r.outcome === 'changed' && r.config) {
      // The window stays in the editor, now over the current schedule.
      text = rebaseEditor(view.editor, shown, true);
      C.dom.setText($('planner-editor-error'), text);
      C.dom.show($('planner-editor-conflict'), true);
    } else if (fromEditor && view.editor) {
      C.dom.setText($('planner-editor-error'), text);
      if (r.outcome === 'changed' || r.outcome === 'unknown') view.editor.blocked = text;
      if (r.outcome === 'saved') closeEditor();
    }
    say(fromEditor && r.outcome === 'saved' ? TEXTS.saved : text);
    if (r.outcome === 'saved') refreshPreview(true);
    return r;
  }

  // Price status: only with a price-limited window.
  async function refreshPreview(force) {
    const el = $('price-status');
    if (!el) return;
    if (!hasPriceLimit(view.items)) {
      C.dom.show(el, false);
      return;
    }
    const now = C.timers.now();
    if (!force && now - view.lastPreview < PREVIEW_MIN_GAP_MS) return;
    if (C.views.current() !== 'planner') return;
    view.lastPreview = now;
    try {
      const p = await C.api.getJson('/api/schedule/preview');
      const note = priceSourceNote(p);
      C.dom.setText(el, priceStatusText(p, null, C.installationTime ? C.installationTime.dayClock : undefined) + (note ? ' ' + note : ''));
    } catch (_) {
      C.dom.setText(el, TEXTS.previewUnavailable);
    }
    C.dom.show(el, true);
  }

  // --- week grid ----------------------------------------------------------

  const PX_PER_MIN = 480 / DAY_MIN;

  function render() {
    const week = $('planner-week');
    if (!week) return;
    C.dom.clear(week);
    for (let d = 0; d < 7; d++) {
      const col = C.dom.make('div', null, 'day');
      col.dataset.day = String(d);
      col.appendChild(C.dom.make('span', DAY_NAMES[d], 'day-name'));
      col.addEventListener('click', (ev) => {
        // The click that ends a drag or a press on a window is not one on
        // the empty grid, even when the window was redrawn meanwhile.
        if (ev.target !== col || view.pressEnded) return;
        const rect = col.getBoundingClientRect();
        const min = Math.floor(((ev.clientY - rect.top) / rect.height) * DAY_MIN / STEP_MIN) * STEP_MIN;
        openEditor(-1, makeWindow({ days: [d], start_time: toHhmm(min), end_time: toHhmm(min + 60) }));
      });
      week.appendChild(col);
    }
    view.items.forEach((w, index) => {
      const start = toMin(w.start_time);
      const len = durationOf(w) || DAY_MIN;
      for (const d of daysOf(w)) {
        drawPiece(week, w, index, d, start, Math.min(len, DAY_MIN - start), true);
        if (start + len > DAY_MIN) drawPiece(week, w, index, (d + 1) % 7, 0, start + len - DAY_MIN, false);
      }
    });
  }

  function drawPiece(week, w, index, day, start, len, head) {
    const col = week.children[day];
    const label = w.start_time + '\u2013' + w.end_time + (typeof w.max_price_per_kwh === 'number' ? ' \u2264 ' + C.fmt.pricePerKwh(currency(), w.max_price_per_kwh) : '');
    const el = C.dom.make('div', head ? label : '', 'window' + (w.active === false ? ' inactive' : ''));
    el.dataset.index = String(index);
    el.style.top = start * PX_PER_MIN + 'px';
    el.style.height = Math.max(6, len * PX_PER_MIN) + 'px';
    if (head) {
      const g1 = C.dom.make('div', null, 'grip start');
      const g2 = C.dom.make('div', null, 'grip end');
      el.appendChild(g1);
      el.appendChild(g2);
      g1.addEventListener('pointerdown', (ev) => beginDrag(ev, index, 'start', day));
      g2.addEventListener('pointerdown', (ev) => beginDrag(ev, index, 'end', day));
    }
    el.addEventListener('pointerdown', (ev) => {
      if (ev.target === el) beginDrag(ev, index, 'move', day);
    });
    // A click or tap opens the editor; so does Enter or Space on the focused
    // window.
    el.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (!view.pressEnded && !view.drag) openEditor(index, view.items[index]);
    });
    el.tabIndex = 0;
    el.setAttribute('role', 'button');
    el.setAttribute('aria-label', 'Charging window ' + w.start_time + '\u2013' + w.end_time + ', ' + describeDays(w.days || []) +
      (w.active === false ? ', inactive' : '') + '. Press Enter to edit.');
    el.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      ev.preventDefault();
      if (!view.drag) openEditor(index, view.items[index]);
    });
    col.appendChild(el);
  }

  function dayFromPoint(x, y) {
    const week = $('planner-week');
    for (const col of week.children) {
      const r = col.getBoundingClientRect();
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return Number(col.dataset.day);
    }
    return null;
  }

  function describeDays(days) {
    if (!days.length || days.length === 7) return 'daily';
    return days.map((d) => DAY_NAMES[d]).join(', ');
  }

  // "12:00–14:00 (daily)": a window as the questions and notes name it.
  const windowWords = (w) => w.start_time + '\u2013' + w.end_time + ' (' + describeDays(w.days || []) + ')';

  function beginDrag(ev, index, kind, day) {
    ev.preventDefault();
    ev.stopPropagation();
    view.epoch += 1;
    const week = $('planner-week');
    const colHeight = week.children[0].getBoundingClientRect().height || 480;
    view.drag = { index, kind, day, x0: ev.clientX, y0: ev.clientY, colHeight, result: view.items[index], outside: false, moved: false };
    const onMove = (e) => {
      const dr = view.drag;
      if (!dr) return;
      // A hand or a mouse trembles: a press counts as a drag only once it
      // has travelled a few pixels.
      if (!dr.moved && Math.hypot(e.clientX - dr.x0, e.clientY - dr.y0) < PRESS_SLOP_PX) return;
      dr.moved = true;
      const minutes = Math.round(((e.clientY - dr.y0) / dr.colHeight) * DAY_MIN / STEP_MIN) * STEP_MIN;
      const overDay = dayFromPoint(e.clientX, e.clientY);
      dr.outside = overDay === null;
      const w = view.items[index];
      let next;
      if (kind === 'move') next = moveWindow(w, dr.outside ? 0 : overDay - day, minutes);
      else {
        next = Object.assign({}, w);
        const key = kind === 'start' ? 'start_time' : 'end_time';
        next[key] = toHhmm(toMin(w[key]) + minutes);
        const dur = durationOf(next);
        if (dur < STEP_MIN || dur > DAY_MIN - STEP_MIN) next = dr.result;
      }
      dr.result = next;
      C.dom.setText($('planner-drag-status'), dr.outside
        ? 'Release outside the week to cancel.'
        : next.start_time + '\u2013' + next.end_time + ' \u00b7 ' + describeDays(next.days || []) + '. Release to save; Escape to cancel.');
    };
    const finish = (cancel) => {
      g.removeEventListener('pointermove', onMove);
      g.removeEventListener('pointerup', onUp);
      g.removeEventListener('pointercancel', onCancel);
      g.removeEventListener('keydown', onKey);
      const dr = view.drag;
      view.drag = null;
      C.dom.setText($('planner-drag-status'), '');
      if (!dr) return;
      // A press without a drag leaves the grid as it is, so that its click
      // reaches the window and opens the editor.
      if (!dr.moved) return;
      // The click that follows a drag is not one on the grid.
      view.pressEnded = true;
      C.timers.setTimeout(() => (view.pressEnded = false), 0);
      if (cancel || dr.outside) {
        say(TEXTS.cancelled);
        render();
        return;
      }
      const items = view.items.slice();
      items[index] = dr.result;
      if (scheduleKey(items) === view.key) return render();
      save(items, false);
    };
    const onUp = () => finish(false);
    const onCancel = () => finish(true);
    const onKey = (e) => {
      if (e.key === 'Escape') finish(true);
    };
    g.addEventListener('pointermove', onMove);
    g.addEventListener('pointerup', onUp);
    g.addEventListener('pointercancel', onCancel);
    g.addEventListener('keydown', onKey);
  }

  // --- editor -------------------------------------------------------------

  function repeatOf(days) {
    const k = (days || []).join(',');
    if (!days || !days.length || k === PRESETS.daily.join(',')) return 'daily';
    if (k === PRESETS.weekdays.join(',')) return 'weekdays';
    if (k === PRESETS.weekends.join(',')) return 'weekends';
    return 'custom';
  }

  function openEditor(index, w) {
    view.epoch += 1;
    view.editor = { index, blocked: null, original: index >= 0 ? view.items[index] || null : null, baseline: null };
    const dlg = $('planner-editor');
    showDeleteChoice(false);
    fillWindow(w);
    C.dom.setText($('planner-editor-error'), '');
    C.dom.show($('planner-editor-note'), false);
    C.dom.show($('planner-editor-conflict'), false);
    editorPriceNote();
    C.dom.show($('pe-delete'), index >= 0);
    view.editor.baseline = JSON.stringify(formValues());
    if (!dlg.open) {
      if (dlg.showModal) dlg.showModal();
      else dlg.setAttribute('open', '');
    }
  }

  // The editor's entries from a window.
  function fillWindow(w) {
    $('pe-active').checked = w.active !== false;
    $('pe-repeat').value = repeatOf(w.days);
    const box = $('pe-days');
    C.dom.clear(box);
    DAY_NAMES.forEach((name, d) => {
      const label = C.dom.make('label');
      const cb = C.dom.make('input');
      cb.type = 'checkbox';
      cb.value = String(d);
      cb.checked = (w.days || []).includes(d);
      label.appendChild(cb);
      label.appendChild(g.document.createTextNode(' ' + name));
      box.appendChild(label);
    });
    $('pe-start').value = w.start_time;
    $('pe-end').value = w.end_time;
    $('pe-current').value = w.max_current == null ? '' : String(w.max_current);
    $('pe-price-on').checked = typeof w.max_price_per_kwh === 'number';
    $('pe-price').value = w.max_price_per_kwh == null ? '' : String(w.max_price_per_kwh);
    $('pe-soc').value = w.min_battery_soc == null ? '' : String(w.min_battery_soc);
  }

  // Whether the editor holds entries that are not saved.
  // A window the schedule refused for a change elsewhere counts as such
  // whatever its entries.
  const editorDirty = () =>
    !!view.editor && (view.editor.conflict === true || (view.editor.baseline !== null && JSON.stringify(formValues()) !== view.editor.baseline));

  // The schedule changed elsewhere under an open edit (`shown`: the
  // schedule it was made on; `refused`: a save of it was refused for that):
  // the edit goes on over the current schedule, on its window where that is
  // unchanged, else as a new window. Gives what the editor says.
  function rebaseEditor(ed, shown, refused) {
    const dirty = editorDirty();
    const now = ed.index < 0 ? { kind: 'new' } : whereNow(shown, ed.index, view.items);
    // An editor that holds no entries of its own over its window as it is
    // loses nothing when it closes.
    ed.conflict = refused || dirty || (now.kind !== 'new' && now.kind !== 'unchanged');
    if (now.kind === 'unchanged') ed.index = now.index;
    if (now.kind !== 'new' && now.kind !== 'unchanged') {
      ed.index = -1;
      ed.original = null;
      C.dom.show($('pe-delete'), false);
    }
    return TEXTS.changedKept(now.kind, refused);
  }

  // The schedule changed elsewhere while the editor is open: it keeps its
  // window and says so, as a save refused for that would; after a refused
  // Delete, the window is looked for again.
  function followUnderEditor(ed, shown) {
    if (ed.deleteChoice) return deleteRefused(ed, shown, ed.index, shown[ed.index]);
    C.dom.setText($('planner-editor-error'), rebaseEditor(ed, shown, false));
    C.dom.show($('planner-editor-conflict'), true);
  }

  // The edit put aside (the owner reviews the schedule, or leaves the view):
  // the editor closes, a notice above the week brings it back.
  function setAside() {
    const ed = view.editor;
    if (!ed) return;
    if (editorDirty()) view.kept = { index: ed.index, original: ed.original, form: formValues(), conflict: ed.conflict === true };
    closeEditor();
    if (view.kept) say('');
    renderKept();
  }

  function renderKept() {
    const box = $('planner-kept');
    if (!box) return;
    C.dom.setText($('planner-kept-text'), TEXTS.keptWaiting);
    C.dom.show(box, !!view.kept);
  }

  // Opens the editor again on what was put aside.
  function reopen(kept, texts) {
    if (!kept || !kept.form || typeof kept.form !== 'object' || view.editor) return false;
    const f = kept.form;
    let index = -1;
    let text = texts.back;
    if (Number.isInteger(kept.index) && kept.index >= 0) {
      const now = view.items[kept.index];
      if (now && kept.original && scheduleKey([now]) === scheduleKey([kept.original])) index = kept.index;
      else text = texts.asNew;
    }
    openEditor(index, index >= 0 ? view.items[index] : makeWindow({ days: PRESETS.daily, start_time: '22:00', end_time: '06:00' }));
    // Dirty against the window as it was opened.
    const baseline = view.editor.baseline;
    fillForm(f);
    view.editor.baseline = baseline;
    view.editor.conflict = kept.conflict === true;
    const note = $('planner-editor-note');
    C.dom.setText(note, text);
    C.dom.show(note, true);
    return true;
  }

  function fillForm(f) {
    const text$ = (id, v) => {
      if (typeof v === 'string') $(id).value = v;
    };
    $('pe-active').checked = f.active !== false;
    if (['daily', 'weekdays', 'weekends', 'custom'].includes(f.repeat)) $('pe-repeat').value = f.repeat;
    const days = Array.isArray(f.days) ? f.days : [];
    for (const cb of $('pe-days').querySelectorAll('input')) cb.checked = days.includes(Number(cb.value));
    text$('pe-start', f.start);
    text$('pe-end', f.end);
    text$('pe-current', f.current);
    $('pe-price-on').checked = f.priceOn === true;
    text$('pe-price', f.price);
    text$('pe-soc', f.soc);
  }

  // Close, or Escape: entries not saved are dropped only when the owner says so.
  async function askClose() {
    const ed = view.editor;
    if (!ed) return;
    if (editorDirty() && !(await C.confirmAction(TEXTS.discardQuestion, { confirmLabel: 'Discard window', cancelLabel: 'Keep editing' }))) return;
    if (view.editor === ed) closeEditor();
  }

  // An open window edit outlives a trip to the sign-in page when the
  // sign-in ends: the form's entries (a schedule holds no secret), and
  // which window it was, wait in the tab.
  function keepForSignIn() {
    const ed = view.editor && !view.editor.deleteChoice ? view.editor : null;
    const work = ed ? { index: ed.index, original: ed.original, form: formValues() } : view.kept;
    return !!work && !!C.configDraft && C.configDraft.keepWork('schedule', work) === true;
  }

  // Back from the sign-in page: the edit opens again as it was left, on
  // its window when that is unchanged, else as a new window.
  function reopenKept() {
    const kept = C.configDraft && C.configDraft.takeWork('schedule');
    if (reopen(kept, { back: TEXTS.editBack, asNew: TEXTS.editBackAsNew }) && view.kept) {
      view.kept = null;
      renderKept();
    }
  }

  function closeEditor() {
    view.editor = null;
    C.dom.show($('planner-editor-conflict'), false);
    showDeleteChoice(false);
    const dlg = $('planner-editor');
    if (dlg.open && dlg.close) dlg.close();
    else dlg.removeAttribute('open');
  }

  function formValues() {
    return {
      active: $('pe-active').checked,
      repeat: $('pe-repeat').value,
      days: Array.from($('pe-days').querySelectorAll('input:checked')).map((c) => Number(c.value)),
      start: $('pe-start').value,
      end: $('pe-end').value,
      current: $('pe-current').value,
      priceOn: $('pe-price-on').checked,
      price: $('pe-price').value,
      soc: $('pe-soc').value,
    };
  }

  function editorSave(ev) {
    if (ev) ev.preventDefault();
    const ed = view.editor;
    if (!ed || ed.deleteChoice || ed.deleting) return;
    if (ed.blocked) return C.dom.setText($('planner-editor-error'), ed.blocked);
    const f = formValues();
    const problem = validateWindow(f, view.config && view.config.controls);
    if (problem) return C.dom.setText($('planner-editor-error'), problem);
    const items = view.items.slice();
    const w = windowFromForm(f);
    if (ed.index >= 0) items[ed.index] = w;
    else items.push(w);
    save(items, true);
  }

  async function editorDelete() {
    const ed = view.editor;
    if (!ed || ed.index < 0 || ed.deleting) return;
    if (ed.blocked) return C.dom.setText($('planner-editor-error'), ed.blocked);
    const shown = view.items.slice();
    const index = ed.index;
    const ok = await C.confirmAction('Delete the charging window ' + windowWords(shown[index]) + '?',
      { confirmLabel: 'Delete window', danger: true });
    if (!ok || view.editor !== ed) return;
    // The schedule shown changed while the question waited (another tab
    // saved it): the window asked about is looked for in it, as a Delete
    // refused for that change would.
    if (scheduleKey(view.items) !== scheduleKey(shown)) return deleteRefused(ed, shown, index, shown[index]);
    deleteWindow(ed);
  }

  // Where the window `index` of the schedule `shown` is in the schedule as
  // it is now (`latest`): {kind: 'unchanged', index} where it still is as it
  // was (other windows changed); {kind: 'changed', index} where only it
  // changed; {kind: 'deleted'} where only it is gone; else {kind: 'lost'}
  // (too much changed around it to tell).
  function whereNow(shown, index, latest) {
    const keyOf = (w) => scheduleKey([w]);
    const key = keyOf(shown[index]);
    if (latest[index] && keyOf(latest[index]) === key) return { kind: 'unchanged', index };
    const at = latest.findIndex((w) => keyOf(w) === key);
    if (at >= 0) return { kind: 'unchanged', index: at };
    const othersSame = latest.length === shown.length &&
      shown.every((w, i) => i === index || keyOf(w) === keyOf(latest[i]));
    if (othersSame) return { kind: 'changed', index };
    const rest = shown.filter((_, i) => i !== index);
    return scheduleKey(rest) === scheduleKey(latest) ? { kind: 'deleted' } : { kind: 'lost' };
  }

  // The amperes of a current as the service stores it (32 bits), written
  // short: 10.100000381469727 is 10.1.
  const amps = (a) => Number(Math.fround(a).toPrecision(7)) + ' A';

  // What differs between two versions of a window, in words:
  // "max current 8 A → 11 A, end 14:00 → 15:00".
  function windowChanges(before, after) {
    const out = [];
    const arrow = (label, a, b) => out.push(label + ' ' + a + ' \u2192 ' + b);
    if ((before.active !== false) !== (after.active !== false)) out.push(after.active !== false ? 'made active' : 'made inactive');
    const days = (w) => describeDays(w.days || []);
    if (days(before) !== days(after)) arrow('days', days(before), days(after));
    if (before.start_time !== after.start_time) arrow('start', before.start_time, after.start_time);
    if (before.end_time !== after.end_time) arrow('end', before.end_time, after.end_time);
    const num = (v) => typeof v === 'number';
    const current = (w) => (num(w.max_current) ? amps(w.max_current) : 'no limit');
    if (current(before) !== current(after)) arrow('max current', current(before), current(after));
    const price = (w) => (num(w.max_price_per_kwh) ? C.fmt.pricePerKwh(currency(), w.max_price_per_kwh) : 'no limit');
    if (price(before) !== price(after)) arrow('max price', price(before), price(after));
    const soc = (w) => (num(w.min_battery_soc) ? w.min_battery_soc + '%' : 'none');
    if (soc(before) !== soc(after)) arrow('minimum home battery', soc(before), soc(after));
    return out.join(', ');
  }

  // Deletes the editor's window from the schedule. A Delete refused for a
  // change elsewhere never turns into a save of the window: the editor
  // shows the window as it is now and asks whether to delete that or keep
  // it; a window already deleted elsewhere is said to be gone.
  async function deleteWindow(ed) {
    const shown = view.items.slice();
    const index = ed.index;
    const target = shown[index];
    const items = shown.slice();
    items.splice(index, 1);
    ed.deleting = true;
    const r = await commit(items);
    ed.deleting = false;
    const open = view.editor === ed;
    if (r.outcome === 'saved') {
      if (open) closeEditor();
      say(r.already ? TEXTS.deletedElsewhere(windowWords(target)) : TEXTS.saved);
      refreshPreview(true);
      return r;
    }
    if (r.outcome === 'changed' && r.config) {
      deleteRefused(ed, shown, index, target);
      return r;
    }
    const text = r.outcome === 'unknown' ? TEXTS.unknown : r.message || TEXTS.notSavedDefault;
    if (open) {
      C.dom.setText($('planner-editor-error'), text);
      if (r.outcome === 'unknown') ed.blocked = text;
    }
    say(text);
    return r;
  }

  // A Delete of the window `index` (`target`) of the schedule `shown` that
  // the schedule as it is now refused: the window as it is now and the
  // choice, or what became of it.
  function deleteRefused(ed, shown, index, target) {
    const now = whereNow(shown, index, view.items);
    const open = view.editor === ed;
    if (!open || now.kind === 'deleted' || now.kind === 'lost') {
      if (open) closeEditor();
      say(now.kind === 'deleted' ? TEXTS.deletedElsewhere(windowWords(target)) : TEXTS.deleteLost);
      return;
    }
    askDeleteAgain(ed, now, target);
  }

  // After a refused Delete: the window as it is now, what changed in it
  // since `asked` (the window the Delete was asked for), and the choice.
  function askDeleteAgain(ed, now, asked) {
    const w = view.items[now.index];
    ed.index = now.index;
    ed.original = w;
    ed.conflict = false;
    ed.deleteChoice = true;
    fillWindow(w);
    ed.baseline = JSON.stringify(formValues());
    const text = now.kind === 'changed' ? TEXTS.deleteChanged(windowChanges(asked, w), windowWords(w)) : TEXTS.deleteUnchanged;
    C.dom.setText($('planner-editor-error'), text);
    C.dom.show($('planner-editor-note'), false);
    C.dom.show($('planner-editor-conflict'), false);
    showDeleteChoice(true);
    say('');
  }

  function showDeleteChoice(on) {
    C.dom.show($('planner-delete-choice'), on);
    C.dom.show($('planner-editor-actions'), !on);
    const form = $('planner-form');
    if (form) for (const el of form.querySelectorAll('input, select')) el.disabled = on;
  }

  function keepAfterRefusal() {
    if (!view.editor || !view.editor.deleteChoice) return;
    closeEditor();
    say(TEXTS.deleteKept);
  }

  function deleteAsItIs() {
    const ed = view.editor;
    if (!ed || !ed.deleteChoice || ed.deleting) return;
    deleteWindow(ed);
  }

  function init(io) {
    view.io = io || defaultIo();
    const form = $('planner-form');
    if (form) form.addEventListener('submit', editorSave);
    const priceOn = $('pe-price-on');
    if (priceOn) priceOn.addEventListener('change', editorPriceNote);
    const del = $('pe-delete');
    if (del) del.addEventListener('click', editorDelete);
    const cancel = $('pe-cancel');
    if (cancel) cancel.addEventListener('click', askClose);
    const dlg = $('planner-editor');
    if (dlg) {
      dlg.addEventListener('close', () => (view.editor = null));
      dlg.addEventListener('cancel', (ev) => {
        ev.preventDefault();
        askClose();
      });
    }
    const deleteNow = $('pe-delete-now');
    if (deleteNow) deleteNow.addEventListener('click', deleteAsItIs);
    const keep = $('pe-keep');
    if (keep) keep.addEventListener('click', keepAfterRefusal);
    const review = $('pe-review');
    if (review) review.addEventListener('click', setAside);
    const keptOpen = $('planner-kept-open');
    if (keptOpen)
      keptOpen.addEventListener('click', () => {
        if (reopen(view.kept, { back: TEXTS.keptBack, asNew: TEXTS.keptBackAsNew })) {
          view.kept = null;
          renderKept();
        }
      });
    const keptDiscard = $('planner-kept-discard');
    if (keptDiscard)
      keptDiscard.addEventListener('click', async () => {
        if (!(await C.confirmAction(TEXTS.discardQuestion, { confirmLabel: 'Discard window', cancelLabel: 'Keep it' }))) return;
        view.kept = null;
        renderKept();
      });
    // Leaving the view (Back, the menu) puts an edit aside rather than
    // dropping it; leaving the page with one asks first, as Settings does.
    g.addEventListener('hashchange', () => {
      if (view.editor && C.views.parseHash(g.location.hash) !== 'planner') setAside();
    });
    C.api.askBeforeLeaving(() => editorDirty() || !!view.kept, keepForSignIn);
    const add = $('planner-add');
    if (add) add.addEventListener('click', () => openEditor(-1, makeWindow({ days: PRESETS.daily, start_time: '22:00', end_time: '06:00' })));
    C.views.onOpen('planner', () => {
      load();
    });
    if (C.api.onSettingsChanged) C.api.onSettingsChanged(followElsewhere);
    C.timers.setInterval(() => refreshPreview(false), PREVIEW_MIN_GAP_MS);
  }

  C.planner = {
    TEXTS,
    SAVE_DEADLINE_MS,
    makeWindow,
    scheduleKey,
    moveWindow,
    validateWindow,
    windowFromForm,
    saveSchedule,
    whereNow,
    windowChanges,
    priceStatusText,
    priceSourceNote,
    hasPriceLimit,
    init,
    view,
    load,
    save,
  };
})(typeof window !== 'undefined' ? window : globalThis);
