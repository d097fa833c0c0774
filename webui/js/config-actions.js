// What the settings view does with the service: load the schema, the
// configuration (with its schedule and settings revisions) and the recovery
// state; save with the revisions (a save over settings changed elsewhere is
// refused and the draft kept, to be put on top of the new settings); place a refusal under its field; reset (with
// the settings revision, as a save), upload, the
// restart wait after a save that restarts the service, and the notice of
// settings that wait for its next start.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const REVISION_HEADER = 'x-corvane-expected-schedule-revision';
  const CONFIG_REVISION_HEADER = 'x-corvane-expected-config-revision';
  const RESTART_LABELS = {
    persistence_path: 'State file path',
    'web.host': 'Bind address',
    'web.port': 'Port',
    charger_integration: 'Charger integration',
    config_recovery: 'Leaving settings recovery',
  };
  // recovery: the last answer of GET /api/config/recovery the view shows
  // (null before one).
  const ui = { busy: false, onLoaded: null, onPage: null, onSettled: null, recovery: null };

  function message(text, tone, action) {
    const el = C.dom.$('settings-message');
    if (!el) return;
    C.dom.clear(el);
    el.dataset.tone = tone || '';
    delete el.dataset.outcome;
    if (text) el.appendChild(C.dom.make('span', text));
    if (action) {
      const b = C.dom.make('button', action.label);
      b.type = 'button';
      b.addEventListener('click', action.run);
      el.appendChild(b);
    }
  }

  // The outcome of the last save ("Settings saved." and what waits for a
  // restart) belongs to the settings as saved: the next edit takes it away.
  function outcome(text, tone) {
    message(text, tone);
    const el = C.dom.$('settings-message');
    if (el) el.dataset.outcome = 'saved';
  }
  function clearOutcome() {
    const el = C.dom.$('settings-message');
    if (el && el.dataset.outcome) message('');
  }

  // A server's field: the message without its "field: " prefix, and the
  // field, when the form has it, or its section.
  // A refusal without a field member ("Validation error: {field} - {text}",
  // the file path checks of the save) names its field in the text. A file
  // the reader refused ("invalid configuration: {field}: {text}") also
  // carries the value it found. A settings document the reader refused
  // ("Invalid configuration payload at {field}: {text}") carries the words
  // for under the field (`message`, in `words`): they name a choice by the
  // label the form shows, not by the value it sends.
  function placeOf(payload) {
    let field = payload && typeof payload.field === 'string' ? payload.field.replace(/^\.+/, '') : null;
    let text = payload && typeof payload.error === 'string' ? payload.error : '';
    const v = !field && /^Validation error: ([A-Za-z0-9_.[\]]+) - (.+)$/s.exec(text);
    if (v) {
      field = v[1];
      text = v[2];
    }
    text = text.replace(/^invalid configuration: /, '');
    if (field && text.startsWith('Invalid configuration payload at ' + field + ': '))
      text = text.slice('Invalid configuration payload at '.length + field.length + 2);
    if (field && text.startsWith(field + ': ')) text = text.slice(field.length + 2);
    const value = payload && typeof payload.value === 'string' ? payload.value : undefined;
    const words = payload && typeof payload.message === 'string' && payload.message !== '' ? payload.message : text;
    return { field, section: payload && payload.section, text, value, words };
  }

  // A refusal of a setting the form does not show (an Alfen's station ID),
  // or of none: its words after the title of its section, never its key.
  function unplacedText(place, draft, fallback) {
    const words = place.words || fallback;
    if (!place.field) return words;
    const sections = (draft && draft.schema && draft.schema.sections) || {};
    const section = sections[String(place.section || place.field).split('.')[0]];
    const title = section && typeof section.title === 'string' ? section.title : '';
    return 'Not saved: ' + (title ? title + ': ' : '') + sentence(words);
  }

  // What was wrong with a refused value: the service's words, or, for a
  // setting with a short list of choices, the choices with the names the
  // pages give them ("dummy for Demo charger, alfen for Alfen Eve ...").
  function refusalPhrase(place, desc) {
    const values = desc && Array.isArray(desc.values) ? desc.values : [];
    const named = values
      .filter((v) => v && typeof v === 'object' && typeof v.value === 'string' && v.value !== '')
      .map((v) => (typeof v.label === 'string' && v.label && v.label !== v.value ? v.value + ' for ' + v.label : v.value));
    if (place.value && named.length && named.length <= 12) return place.value + ' is not one of: ' + named.join(', ');
    // The register a limit comes from means nothing to an owner.
    return String(place.text || '').replace(/\s*\(EVCS register \d+\)/g, '');
  }

  // A setting by its label and place: “Port” (web.port); a setting of a
  // schedule window as the recovery panel names it: “active” of charging
  // window 1 of the schedule.
  function settingName(field, desc) {
    const w = /^schedule\.items(?:\.|\[)(\d+)\]?\.(.+)$/.exec(String(field || ''));
    if (w)
      return '\u201c' + (desc && desc.title ? desc.title : w[2]) + '\u201d of charging window ' +
          (Number(w[1]) + 1) + ' of the schedule';
    return desc && desc.title ? '\u201c' + desc.title + '\u201d (' + field + ')' : field;
  }

  // A setting as the settings page shows it: its label in its section
  // (“Port” in Web UI), where the page shows it; else as settingName has it.
  function shownSettingName(field, desc, schema) {
    const section = String(field || '').split(/[.[]/)[0];
    const head = schema && schema.sections && schema.sections[section];
    if (!desc || !desc.title || !C.settingsMap || !C.settingsMap.pageOfField(schema, field) || /^schedule\./.test(field))
      return settingName(field, desc);
    if (!head || head.type !== 'object' || !head.title) return '\u201c' + desc.title + '\u201d';
    return '\u201c' + desc.title + '\u201d in ' + head.title;
  }

  const sentence = (t) => t + (/[.!?]$/.test(t) ? '' : '.');
  const FILE_STAYS = 'The settings stay as they were; correct the file and upload it again.';

  function problemsLine(n) {
    return n === 1 ? 'One field needs a change; see the message under it.' : n + ' fields need changes; see the message under each.';
  }

  // Puts messages under their fields, opening the page of the first one.
  function showProblems(list) {
    C.configForm.showErrors(list);
    const first = list[0];
    const page = first && C.settingsMap.pageOfField(C.configDraft.current.schema, first.path);
    if (page && page !== C.configForm.page() && ui.onPage) ui.onPage(page);
    if (first) C.configForm.focusField(first.path);
  }

  async function load(opts) {
    const o = opts || {};
    if (!o.keepMessage) message('Loading settings\u2026');
    try {
      const [schema, cfg, updates] = await Promise.all([
        C.api.getJson('/api/config/schema'),
        C.api.getJson('/api/config', { full: true, cache: 'no-store' }),
        // Whether this build has a release feed; unknown, the texts stay.
        C.api.getJson('/api/update/status', { cache: 'no-store' }).catch(() => null),
      ]);
      // Read to replace `o.over`, which took a change meanwhile: it stays.
      if (o.over && (C.configDraft.current !== o.over || o.over.dirty())) return;
      // The integrations by the pages' names (the demo charger's included).
      let shown = C.configFields.withIntegrationNames(schema);
      if (updates && updates.built_in_feed === false) shown = C.configFields.withoutBuiltInFeed(shown);
      const draft = C.configDraft.createDraft(shown, cfg.payload, cfg.headers.get('x-corvane-schedule-revision'),
        cfg.headers.get('x-corvane-config-revision'));
      C.configDraft.current = draft;
      // Changes kept over a sign-in that ended come back, to be saved now.
      const kept = C.configDraft.takeKept();
      const restored = kept ? C.configDraft.restore(draft, kept.entries) : 0;
      // Times on every view follow a zone saved here without a reload.
      if (C.installationTime && cfg.payload) C.installationTime.setZone(cfg.payload.timezone);
      C.configForm.showErrors([]);
      if (!o.keepMessage) message('');
      if (ui.onLoaded) ui.onLoaded();
      // Whether these settings are the ones of a service in recovery.
      loadRecovery().then((rec) => {
        draft.inRecovery = !!(rec && rec.active);
      });
      if (restored > 0 || (kept && kept.secrets > 0)) message(restoredText(restored, kept.secrets), 'info');
    } catch (e) {
      message(e.message, 'error', { label: 'Try again', run: () => load() });
      loadRecovery();
    }
  }

  function restoredText(restored, secrets) {
    const lost = 'Passwords and tokens you had typed were not kept: type them again.';
    if (restored === 0) return lost;
    return 'Your unsaved changes are back after signing in again: save them, or discard them.' +
      (secrets > 0 ? ' ' + lost : '');
  }

  // Shows whether the service runs in settings recovery; resolves the
  // answer, or null when it could not be read.
  async function loadRecovery() {
    try {
      const rec = await C.api.getJson('/api/config/recovery', { cache: 'no-store' });
      ui.recovery = rec && typeof rec === 'object' ? rec : null;
      C.recoveryPanel.render(rec);
      return ui.recovery;
    } catch (e) {
      C.recoveryPanel.render(null, e.message);
      return null;
    }
  }

  // Whether the view shows the service in settings recovery (null: not
  // known yet).
  const showsRecovery = () => (ui.recovery ? ui.recovery.active === true : null);

  // The service went into settings recovery or out of it while the view was
  // open (a restart): the view shows what a newly opened one shows. Unsaved
  // changes stay in the form, with a word of what the service now holds.
  async function followRecovery() {
    const draft = C.configDraft.current;
    if (!draft || !draft.dirty()) {
      await load();
      return;
    }
    const rec = await loadRecovery();
    if (!rec || C.configDraft.current !== draft) return;
    if (rec.active) message(recoveryText(rec) + ' Your changes are kept on this page.', 'warn', keepShownAction(draft, rec));
    else message('Corvane left settings recovery. Your changes are kept: check them and save again.', 'info',
      { label: 'Reload settings', run: () => discard() });
  }

  // What a page loaded before the restart into recovery learns: the
  // service no longer holds the settings this page shows.
  function recoveryText(rec) {
    return rec.kept_settings === false
      ? 'Corvane restarted in settings recovery: it could not read its settings file and now runs on the built-in ' +
        'defaults, not the settings shown here (see Settings recovery above).'
      : 'Corvane restarted in settings recovery: it now holds the settings of its file as far as it could read ' +
        'them, which may differ from the ones shown here (see Settings recovery above).';
  }

  // In recovery from an unreadable file, the settings this page shows are
  // the owner's last working ones: the way back is to save them (with the
  // changes), never to start the changes over from the built-in defaults.
  function keepShownAction(draft, rec) {
    if (rec.kept_settings !== false) return null;
    return { label: 'Keep the settings shown here', run: () => keepShown(draft) };
  }

  async function keepShown(draft) {
    if (C.configDraft.current !== draft) return;
    let fresh;
    try {
      fresh = await C.api.getJson('/api/config', { full: true, cache: 'no-store' });
    } catch (e) {
      message(e.message, 'error');
      return;
    }
    if (C.configDraft.current !== draft) return;
    // The page's settings with the revisions the service holds now.
    C.configDraft.current = C.configDraft.rebase(draft, draft.config, fresh.headers.get('x-corvane-schedule-revision'),
      fresh.headers.get('x-corvane-config-revision'));
    C.configDraft.current.inRecovery = false;
    if (ui.recovery) C.recoveryPanel.render(ui.recovery);
    C.configForm.showErrors([]);
    if (ui.onLoaded) ui.onLoaded();
    message('The form holds the settings this page showed, with your changes: save them to leave settings recovery ' +
      'with them. Type passwords and tokens again.', 'info');
  }

  // What became of the charger that a save let go of, in the words of the
  // restart wait (runtime-restart.js), which says it after a restart.
  const releasedText = (answer) => C.restart.releasedText(answer);

  // A save that turned Single-phase only on: the driver holds charging
  // at 0 A until the charger has confirmed that it charges on one phase.
  function singlePhaseText(sent, before) {
    const on = (c) => !!(c && c.controls && c.controls.single_phase_only === true);
    return on(sent) && !on(before)
      ? 'Single-phase only is on: charging stops until the charger has confirmed single-phase charging. The ' +
        'Charging view shows the check.'
      : '';
  }

  // What a save that applied at once says; settings that need a restart are
  // named, and leaving recovery is said in words of its own. A reset says
  // so, and what became of the charger it removed.
  function savedText(answer, reset) {
    const first = reset ? 'Settings reset.' : 'Settings saved.';
    const released = releasedText(answer);
    if (!answer || !answer.restart_required) return released ? first + ' ' + released : first;
    const fields = (answer.restart_required_fields || []).filter((f) => f !== 'config_recovery');
    const parts = released ? [released] : [];
    if (fields.length) parts.push('Restart Corvane to apply: ' + fields.map((f) => RESTART_LABELS[f] || f).join(', ') + '.');
    if ((answer.restart_required_fields || []).includes('config_recovery'))
      parts.push('Corvane leaves settings recovery when it is restarted.');
    return [first].concat(parts).join(' ');
  }

  // Where the service will answer after a restart that changes its address:
  // the page's own host with the new port, or the new host where it names
  // one; none when the page is not reached directly on the service's port
  // (through the GX Control Panel).
  function addressAfterRestart(web, loc) {
    if (!web || !loc || loc.protocol !== 'https:' || !loc.port || !Number.isInteger(web.port)) return null;
    const h = typeof web.host === 'string' ? web.host.trim() : '';
    const wildcard = h === '' || h === '0.0.0.0' || h === '::' || h === '[::]';
    return 'https://' + C.fmt.hostPort(wildcard ? loc.hostname : h, web.port) + '/';
  }

  // What a save did to signing in: a new password, or another user name or
  // sign-in switched on, ends every session; null when sessions go on.
  function signInChange(sent, before) {
    const w = (sent && sent.web) || {};
    const b = (before && before.web) || {};
    if (w.auth_enabled !== true) return null;
    if (typeof w.password === 'string' && w.password !== '') return 'password_changed';
    if (w.username !== b.username || b.auth_enabled !== true) return 'account_changed';
    return null;
  }

  // A saved draft is no longer unsaved work: nothing asks before the page
  // leaves for the restart wait or the sign-in page.
  function settle() {
    C.configDraft.current = null;
    if (ui.onSettled) ui.onSettled();
  }

  // The answer of a save, a reset or an upload; `sent` is the configuration
  // that a save sent (none for a reset or an upload); `moved`, the address
  // an uploaded file moves the service to (see uploadMove); `reset`, the
  // answer is a reset's.
  async function afterSave(answer, sent, moved, reset) {
    const draft = C.configDraft.current;
    const before = draft && draft.config;
    const onGx = !!(draft && draft.schema && draft.schema.deployment && draft.schema.deployment.on_gx);
    settle();
    const signIn = sent ? signInChange(sent, before) : null;
    const login = signIn ? C.api.loginLocation(g.location, signIn) : undefined;
    if (answer && answer.restart_pending) {
      C.restartWait.start(answer, login, moved && moved.address ? moved.address : undefined);
      return;
    }
    if (login) {
      C.api.redirectToLogin(g.location, signIn);
      return;
    }
    let text = savedText(answer, reset);
    await load({ keepMessage: true });
    const phase = singlePhaseText(sent, before);
    if (phase) text += ' ' + phase;
    // The service keeps what waits for the restart; its notice shows now.
    if (C.restartPending) await C.restartPending.refresh();
    if (answer && answer.restart_required && C.restartPending) text += ' ' + C.restartPending.howText(onGx);
    outcome(text, answer && answer.restart_required ? 'warn' : 'ok');
  }

  // An uploaded file refused for one of its values: the form shows the
  // saved value, so the message names the file and the setting instead.
  function fileRefusal(fileName, place, draft) {
    const desc = place.field && draft && draft.descOf(place.field);
    if (/^missing\b/.test(place.text || '')) {
      const why = place.text.replace(/^missing[;:,.]?\s*/, '');
      return 'Not saved: ' + fileName + ' leaves out ' + settingName(place.field, desc) + (why ? ': ' + sentence(why) : '.') + ' ' + FILE_STAYS;
    }
    return 'Not saved: the value of ' + settingName(place.field, desc) + ' in ' + fileName + ' is refused: ' +
      sentence(midSentence(refusalPhrase(place, desc))) + ' ' + FILE_STAYS;
  }

  // A check's own sentence ("Must be between 100 and 60000") continued
  // after a colon: its first word in lower case (a name such as "GX" kept).
  const midSentence = (t) => String(t || '').replace(/^([A-Z])(?=[a-z])/, (c) => c.toLowerCase());

  // An uploaded file refused as a whole (no setting to name): what was
  // wrong with it in words, or null for a refusal of another kind.
  function wholeFileRefusal(fileName, status, payload) {
    const error = payload && typeof payload.error === 'string' ? payload.error : '';
    if (status === 400 && error === 'missing file field')
      return 'Not saved: ' + fileName + ' is empty. Choose a settings file that holds settings, such as one saved with ' +
        '\u201cDownload settings\u201d. The settings stay as they were.';
    if (status === 413)
      return 'Not saved: ' + fileName + ' is larger than a settings file can be (2 MB). The settings stay as they were.';
    const yaml = /^invalid YAML: (.+)$/s.exec(error);
    if (status === 400 && yaml)
      return 'Not saved: ' + fileName + ' is not a settings file Corvane can read: ' + sentence(yaml[1]) + ' ' + FILE_STAYS;
    const read = /^invalid configuration: (.+)$/s.exec(error);
    if (status === 400 && read)
      return 'Not saved: ' + fileName + ' does not hold settings as Corvane writes them: ' + sentence(read[1]) + ' ' + FILE_STAYS;
    return null;
  }

  // What a save refused for settings changed elsewhere says: which ones,
  // and that the owner's changes are still here.
  function changedElsewhereText(labels) {
    return 'The settings were changed elsewhere since this page loaded them' +
      (labels.length ? ': ' + labels.join(', ') : '') + '. Your changes are kept: check them and save again.';
  }

  // A save refused because the settings (or the schedule) changed since
  // the draft was read: the draft stays as it is, the message names what
  // changed, and the owner can take the new settings under the changes.
  async function changedElsewhere(p) {
    const draft = C.configDraft.current;
    const [fresh, rec] = await Promise.all([
      C.api.getJson('/api/config', { full: true, cache: 'no-store' }).catch(() => null),
      loadRecovery(),
    ]);
    if (!draft || !fresh || C.configDraft.current !== draft) {
      message(p.error || changedElsewhereText([]), 'error', { label: 'Reload settings', run: () => load() });
      return;
    }
    // The settings changed because the service restarted in recovery: the
    // panel above says so, and the changes never start over from the
    // built-in defaults without it.
    if (rec && rec.active && !draft.inRecovery) {
      const action = keepShownAction(draft, rec) ||
        { label: 'Use the file\u2019s settings with my changes', run: () => rebase(draft, fresh) };
      message(recoveryText(rec) + ' Nothing was saved; your changes are kept.', 'error', action);
      return;
    }
    const labels = C.configDraft.changedSince(draft, fresh.payload);
    message(changedElsewhereText(labels), 'error', { label: 'Use the new settings with my changes', run: () => rebase(draft, fresh) });
  }

  // Settings saved in another tab of this browser: a clean view reads them
  // again, as a newly opened one would; one with changes keeps them, names
  // what changed and offers the new settings under them (a save over the
  // settings it shows would be refused).
  async function followElsewhere() {
    const draft = C.configDraft.current;
    if (!draft || ui.busy) return;
    if (!draft.dirty()) await load({ over: draft });
    // Changed meanwhile: the owner's first entry stays.
    if (C.configDraft.current !== draft || !draft.dirty()) return;
    const fresh = await C.api.getJson('/api/config', { full: true, cache: 'no-store' }).catch(() => null);
    if (!fresh || C.configDraft.current !== draft) return;
    const labels = C.configDraft.changedSince(draft, fresh.payload);
    if (!labels.length && fresh.headers.get('x-corvane-config-revision') === draft.configRevision) return;
    message('The settings were changed elsewhere since this page loaded them' + (labels.length ? ': ' + labels.join(', ') : '') +
      '. Your changes are kept: take the new settings under them, then save.', 'warn',
    { label: 'Use the new settings with my changes', run: () => rebase(draft, fresh) });
  }

  function rebase(draft, fresh) {
    if (C.configDraft.current !== draft) return;
    C.configDraft.current = C.configDraft.rebase(draft, fresh.payload, fresh.headers.get('x-corvane-schedule-revision'),
      fresh.headers.get('x-corvane-config-revision'));
    C.configDraft.current.inRecovery = showsRecovery() === true;
    // The panel says what the form holds now.
    if (ui.recovery) C.recoveryPanel.render(ui.recovery);
    C.configForm.showErrors([]);
    if (ui.onLoaded) ui.onLoaded();
    message('The form now holds the settings as they are, with your changes on top: check them and save.', 'info');
  }

  // `fileName`: the refusal is of an uploaded file.
  function refused(e, fileName) {
    const p = e.payload || {};
    if (e.status === 409 && (p.reason === 'schedule_changed' || p.reason === 'config_changed')) {
      if (!fileName) return changedElsewhere(p);
      message(p.error, 'error', { label: 'Reload settings', run: () => load() });
      return;
    }
    const whole = fileName && wholeFileRefusal(fileName, e.status, p);
    if (whole && !p.field) {
      message(whole, 'error');
      return;
    }
    if (e.status === 400 || e.status === 422) {
      const place = placeOf(p);
      const draft = C.configDraft.current;
      if (fileName && place.field) {
        message(fileRefusal(fileName, place, draft), 'error');
        return;
      }
      const path = place.field && draft && draft.descOf(place.field) ? place.field : null;
      if (path) {
        showProblems([{ path, message: place.words || e.message }]);
        message('Not saved: see the message under the field.', 'error');
        return;
      }
      const page = draft && C.settingsMap.pageOfField(draft.schema, place.field || place.section);
      if (page && page !== C.configForm.page() && ui.onPage) ui.onPage(page);
      message(unplacedText(place, draft, e.message), 'error');
      return;
    }
    message(e.message, 'error');
  }

  function setBusy(on, label) {
    ui.busy = on;
    for (const id of ['settings-save', 'settings-reset', 'settings-upload', 'settings-discard']) {
      const b = C.dom.$(id);
      if (b) b.disabled = on;
    }
    const s = C.dom.$('settings-save');
    if (s) C.dom.setText(s, on && label ? label : 'Save settings');
  }

  async function save() {
    const draft = C.configDraft.current;
    if (!draft || ui.busy) return;
    const problems = draft.problems();
    if (problems.length) {
      showProblems(problems);
      message(problemsLine(problems.length), 'error');
      return;
    }
    C.configForm.showErrors([]);
    setBusy(true, 'Saving\u2026');
    message('Saving settings\u2026');
    const headers = {};
    if (draft.revision) headers[REVISION_HEADER] = draft.revision;
    if (draft.configRevision) headers[CONFIG_REVISION_HEADER] = draft.configRevision;
    const sent = draft.values();
    // A save that changes the password ends this page's sign-in too, and
    // its answer leads to the sign-in page: the live stream's word of that
    // end waits for it.
    const release = C.api.holdSignInEnd();
    try {
      let answer;
      try {
        answer = await C.api.sendJson('PUT', '/api/config', sent, { headers });
      } catch (e) {
        setBusy(false);
        await refused(e);
        return;
      }
      setBusy(false);
      await afterSave(answer, sent);
    } finally {
      release();
    }
  }

  // The charger in force in words, or null when none is set up.
  function chargerNow() {
    const d = C.configDraft.current;
    return d ? C.settingsIntegration.chargerInWords(d.schema, d.config) : null;
  }

  // What a reset replaces: the charger by name (a reset sets none up),
  // then the rest.
  function resetQuestion(charger) {
    const first = charger
      ? 'This removes your charger (' + charger + '): no charger is set up until you choose one again.'
      : 'No charger is set up afterwards until you choose one.';
    return 'Reset every setting to its default? ' + first +
      ' The GX, Auto mode, schedule and price settings start over, and the time zone goes back to UTC; ' +
      'your web sign-in is kept.';
  }

  // A reset refused because the settings changed since this page read
  // them (the charger its question named may be gone): what changed, and
  // the settings as they are to reset from.
  async function resetRefused(p) {
    const draft = C.configDraft.current;
    const fresh = await C.api.getJson('/api/config', { full: true, cache: 'no-store' }).catch(() => null);
    const labels = draft && fresh && C.configDraft.current === draft ? C.configDraft.changedSince(draft, fresh.payload) : [];
    const text = fresh
      ? 'Not reset: the settings were changed elsewhere since this page loaded them' +
        (labels.length ? ': ' + labels.join(', ') : '') + '. Nothing was reset; load the settings as they are now, then ' +
        'reset again if you still want to.'
      : p.error || 'Not reset: the settings were changed elsewhere since this page loaded them.';
    message(text, 'error', { label: 'Reload settings', run: () => load() });
  }

  async function reset() {
    const draft = C.configDraft.current;
    if (ui.busy) return;
    const ok = await C.confirmAction(resetQuestion(chargerNow()), { confirmLabel: 'Reset to defaults', danger: true });
    if (!ok) return;
    setBusy(true);
    message('Resetting settings\u2026');
    // The settings the question named: a reset over others is refused, as
    // a save over them is.
    const headers = {};
    if (draft && draft.configRevision) headers[CONFIG_REVISION_HEADER] = draft.configRevision;
    try {
      const answer = await C.api.sendJson('POST', '/api/config/reset', {}, { headers });
      setBusy(false);
      await afterSave(answer, undefined, undefined, true);
    } catch (e) {
      setBusy(false);
      if (e.status === 409 && e.payload && e.payload.reason === 'config_changed') {
        await resetRefused(e.payload);
        return;
      }
      message(e.message, 'error');
    }
  }

  // Where an uploaded file moves the service, from the answer of its check
  // (POST /api/config/upload?check=true): {address (null where the page
  // cannot tell it: through the GX Control Panel), host, port, restarts (at
  // once)}, or null when it stays at this address.
  function uploadMove(check, loc) {
    if (!check || !check.web) return null;
    const address = addressAfterRestart(check.web, loc);
    const here = loc && loc.origin ? loc.origin + '/' : null;
    const moves = address ? address !== here : check.web_address_changes === true;
    if (!moves) return null;
    return { address, host: check.web.host, port: check.web.port, restarts: check.restarts_at_once === true };
  }

  // What an upload replaces: every setting, the charger by name (unless
  // the file names that same charger, `same`: the service's own verdict,
  // the one a save lets go of a charger by); the web sign-in stays; and
  // where Corvane answers afterwards, when the file moves it.
  function uploadQuestion(name, charger, moved, same) {
    let where = '';
    if (moved) {
      const to = moved.address
        ? 'answers at ' + moved.address + ' instead of this address'
        : 'moves to another web address (bind address ' + moved.host + ', port ' + moved.port + ')';
      where = moved.restarts ? ' Corvane restarts at once and then ' + to + '.' : ' From its next restart Corvane ' + to + '.';
    }
    return 'Replace every setting with the ones in ' + name + '? Settings the file leaves out return to their ' +
      'defaults, the GX settings included; passwords and tokens the file leaves empty keep the saved ones. ' +
      chargerText(charger, same) + ' Your web sign-in is kept.' + where;
  }

  function chargerText(charger, same) {
    if (charger && same) return 'Your charger (' + charger + ') stays: the file names the same one.';
    return (charger ? 'Your charger (' + charger + ') is replaced by the one the file names' : 'The charger is the one the file names') +
      '; a file that names no charger address leaves no charger set up.';
  }

  // Sends the file (`check`: to be checked only), with the charger's
  // password typed beside it when one is; {res, payload}, or null when
  // Corvane could not be reached (said in the message).
  async function sendFile(file, check, password) {
    const fd = new g.FormData();
    fd.append('file', file, file.name || 'corvane_config.yaml');
    if (password) fd.append('charger_password', password);
    try {
      const res = await C.api.rawFetch('/api/config/upload' + (check ? '?check=true' : ''), { method: 'POST', body: fd });
      let payload = null;
      try {
        payload = JSON.parse(await res.text());
      } catch (_) {
        payload = null;
      }
      return { res, payload };
    } catch (_) {
      message('Could not reach Corvane. Check the connection and try again.', 'error');
      return null;
    }
  }

  const PASSWORD_FIELD = 'charger_integration.password';
  // A file refused because it leaves the charger's password empty and no
  // saved one is kept for its charger (every file Corvane hands out leaves
  // it empty): the refusal says so and offers the field to type it in, so
  // that the file goes with it and never has to hold it.
  function askPassword(file, name, payload) {
    const el = C.dom.$('settings-message');
    if (!el) return;
    const why = String(placeOf(payload).text || '').replace(/^Type the password again:\s*/, '');
    message('Not saved: ' + name + ' leaves the charger\u2019s password empty' + (why ? ', and ' + midSentence(why) : '') +
      '. Type the password here to upload the file with it; it is not written into your file.', 'error');
    const box = C.dom.make('span', null, 'typed-password');
    const label = C.dom.make('label', 'Charger password');
    label.htmlFor = 'settings-upload-password';
    const input = C.dom.make('input');
    input.type = 'password';
    input.id = 'settings-upload-password';
    input.autocomplete = 'off';
    const b = C.dom.make('button', 'Upload with this password');
    b.type = 'button';
    b.id = 'settings-upload-with-password';
    const go = () => {
      if (input.value !== '') upload(file, input.value);
    };
    b.addEventListener('click', go);
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') go();
    });
    box.appendChild(label);
    box.appendChild(input);
    box.appendChild(b);
    el.appendChild(box);
    input.focus();
  }

  // A file is checked first, so that a refused one is said at once and the
  // question names what the file does to the address; then it is asked.
  // `password`: the charger's, typed beside the file.
  async function upload(file, password) {
    if (!file || ui.busy) return;
    const name = file.name || 'the file';
    const fileRefused = (r) => {
      if (r.res.status === 400 && r.payload && r.payload.field === PASSWORD_FIELD && !password)
        return askPassword(file, name, r.payload);
      return refused(new C.api.ApiError(C.api.errorMessage('POST', '/api/config/upload', r.payload), r.res.status, r.payload), name);
    };
    setBusy(true);
    message('Checking ' + (file.name || 'settings file') + '\u2026');
    const checked = await sendFile(file, true, password);
    setBusy(false);
    if (!checked) return;
    if (!checked.res.ok) {
      fileRefused(checked);
      return;
    }
    message('');
    const moved = uploadMove(checked.payload, g.location);
    const same = !!(checked.payload && checked.payload.same_charger === true);
    const ok = await C.confirmAction(uploadQuestion(file.name || 'the chosen file', chargerNow(), moved, same),
      { confirmLabel: 'Replace all settings', danger: true });
    if (!ok) return;
    setBusy(true);
    message('Uploading ' + (file.name || 'settings file') + '\u2026');
    const sent = await sendFile(file, false, password);
    setBusy(false);
    if (!sent) return;
    if (sent.res.ok) {
      await afterSave(sent.payload, undefined, moved);
      return;
    }
    fileRefused(sent);
  }

  async function discard() {
    const d = C.configDraft.current;
    if (d && d.dirty() && !(await C.confirmAction('Discard your unsaved changes?', { confirmLabel: 'Discard changes' }))) return;
    await load();
  }

  C.configActions = {
    load,
    loadRecovery,
    showsRecovery,
    followRecovery,
    followElsewhere,
    save,
    reset,
    upload,
    discard,
    afterSave,
    signInChange,
    uploadQuestion,
    uploadMove,
    resetQuestion,
    placeOf,
    unplacedText,
    savedText,
    releasedText,
    RESTART_LABELS,
    fileRefusal,
    wholeFileRefusal,
    refusalPhrase,
    settingName,
    shownSettingName,
    addressAfterRestart,
    problemsLine,
    changedElsewhereText,
    message,
    clearOutcome,
    onLoaded(fn) {
      ui.onLoaded = fn;
    },
    onPage(fn) {
      ui.onPage = fn;
    },
    onSettled(fn) {
      ui.onSettled = fn;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
