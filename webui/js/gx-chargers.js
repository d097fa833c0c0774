// The chargers on this GX: the list with the operation in progress, and add,
// rename, restart, update and remove, each long operation followed through
// the job answer until it ends. Used by the Chargers view and by
// "chargers.html".
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const JOB_POLL_MS = 1000;
  const DEFAULT_ID = 'default';
  const MANAGEMENT = { 'x-corvane-management': '1' };

  const TEXTS = {
    unavailable: 'Chargers can be added and managed only from the default Corvane installation on a Victron GX.',
    running: 'A charger operation is running\u2026',
    empty: 'No chargers reported.',
  };

  // What a finished operation tells the operator.
  function doneText(op, result) {
    const r = result && typeof result === 'object' ? result : {};
    switch (op && op.action) {
      case 'create':
        return 'Charger \u201c' + (r.name || op.name) + '\u201d added.';
      case 'rename':
        return r.restart_required ? 'Name saved. Restart the charger for the GX to show it.' : 'Name saved.';
      case 'restart':
        return 'Charger restarted.';
      case 'update':
        return 'Charger updated to this Corvane version.';
      case 'remove':
        return 'Charger removed.';
      default:
        return 'Charger operation completed.';
    }
  }

  // The job line for the job slot of a list or job answer.
  function jobText(job, op) {
    if (!job || typeof job !== 'object') return '';
    if (job.state === 'running') return TEXTS.running;
    if (job.state === 'failed') return (op ? 'The operation failed: ' : 'The last charger operation failed: ') + (job.error || 'no reason given');
    if (job.state === 'complete') return op ? doneText(op, job.result) : 'The last charger operation completed.';
    return '';
  }

  // 24 lower-case hexadecimal digits from 12 random bytes.
  function requestId() {
    const bytes = new Uint8Array(12);
    g.crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  const STATE_TEXT = {
    Running: 'Running',
    Stopped: 'Stopped',
    Starting: 'Starting',
    Unavailable: 'Unavailable',
    SetupRequired: 'Waiting for setup',
    ConfigRecovery: 'Settings need attention',
    Initializing: 'Starting',
  };
  // The default installation without a name of its own is listed by its id.
  const displayName = (row) => (row.id === DEFAULT_ID && (!row.name || row.name === DEFAULT_ID) ? 'Default charger' : row.name || row.id);
  const stateText = (s) => STATE_TEXT[s] || (typeof s === 'string' && s ? s : 'Unknown');
  const PANEL_TEXT = { ready: 'ready', unavailable: 'unavailable', disabled: 'off' };

  function createView(panel) {
    const { make, clear, setText } = C.dom;
    const st = {
      op: null, // the operation this page started: {action, id?, name?}
      following: false,
      addAttempt: null, // {name, request_id}: a retry continues the same attempt
      list: null,
      message: '',
      tone: 'info',
      renaming: null,
    };
    const busy = () => st.following || !!(st.list && st.list.job && st.list.job.state === 'running');

    function say(text, tone) {
      st.message = text;
      st.tone = tone || 'info';
      const el = panel.querySelector('.chargers-message');
      if (el) {
        setText(el, text);
        el.dataset.tone = st.tone;
      }
    }

    function button(text, onClick, cls) {
      const b = make('button', text, cls);
      b.type = 'button';
      b.disabled = busy();
      b.addEventListener('click', onClick);
      return b;
    }

    async function post(op) {
      const body = Object.assign({ action: op.action }, op.fields);
      return C.api.sendJson('POST', '/api/gx/chargers', body, { headers: MANAGEMENT, full: true });
    }

    // Starts a background operation and follows it to its end.
    async function startJob(op) {
      st.op = op;
      st.following = true;
      say(TEXTS.running, 'info');
      draw();
      try {
        await post(op);
      } catch (e) {
        st.following = false;
        say(e.message, 'error');
        draw();
        return;
      }
      follow();
    }

    async function follow() {
      st.following = true;
      for (;;) {
        let job = null;
        try {
          const r = await C.api.getJson('/api/gx/chargers/job', { cache: 'no-store' });
          job = r && r.job;
        } catch (e) {
          st.following = false;
          say(e.message, 'error');
          break;
        }
        if (!job || job.state !== 'running') {
          st.following = false;
          const text = jobText(job, st.op);
          if (job && job.state === 'complete' && st.op && st.op.action === 'create') st.addAttempt = null;
          say(text, job && job.state === 'failed' ? 'error' : 'ok');
          break;
        }
        await new Promise((resolve) => C.timers.setTimeout(resolve, JOB_POLL_MS));
      }
      await load(true);
    }

    function addCharger(input) {
      const name = input.value.trim();
      if (!name) {
        say('Enter a name for the new charger.', 'error');
        input.focus();
        return;
      }
      if (!st.addAttempt || st.addAttempt.name !== name) st.addAttempt = { name, request_id: requestId() };
      startJob({ action: 'create', name, fields: { name, request_id: st.addAttempt.request_id } });
    }

    function rename(row, input) {
      const name = input.value.trim();
      if (!name) {
        say('Enter a name.', 'error');
        input.focus();
        return;
      }
      st.renaming = null;
      startJob({ action: 'rename', id: row.id, name, fields: { id: row.id, name } });
    }

    async function change(row, action) {
      const label = displayName(row);
      const questions = {
        restart: 'Restart the charger \u201c' + label + '\u201d?',
        update: 'Install Corvane ' + ((st.list && st.list.version) || 'of this installation') + ' into the charger \u201c' + label + '\u201d and restart it?',
        remove: 'Remove the charger \u201c' + label + '\u201d from this GX? Its settings and history are deleted.',
      };
      if (!(await C.confirmAction(questions[action]))) return;
      startJob({ action, id: row.id, fields: { id: row.id } });
    }

    // This installation restarts itself; the page waits for it to be back.
    async function restartSelf() {
      if (!(await C.confirmAction('Restart Corvane on this GX? Charging stops while it restarts.'))) return;
      let oldBoot = null;
      try {
        const h = await C.api.rawFetch('/api/health', { cache: 'no-store' });
        oldBoot = h.headers.get('x-corvane-boot-id');
      } catch (_) {
        /* the wait below still sees the new process */
      }
      try {
        await post({ action: 'restart', fields: { id: DEFAULT_ID } });
      } catch (e) {
        say(e.message, 'error');
        return;
      }
      say('Corvane is restarting. This page reloads when it is back.', 'info');
      if (!C.restart) return;
      C.restart.waitForRestart({
        answer: { boot_id: oldBoot },
        onText: () => {},
        go: () => g.location.reload(),
        onGiveUp: () => say('Corvane has not come back yet. Reload this page to check.', 'error'),
      });
    }

    async function uninstall() {
      if (!(await C.confirmAction('Uninstall Corvane from this GX? Every charger it added is removed, and this page stops working.'))) return;
      try {
        await post({ action: 'remove', fields: { id: DEFAULT_ID } });
        say('Corvane is being uninstalled from this GX.', 'info');
      } catch (e) {
        say(e.message, 'error');
      }
    }

    function rowActions(row) {
      const box = make('div', null, 'charger-actions');
      if (st.renaming === row.id) {
        const form = make('form', null, 'charger-rename');
        const input = make('input');
        input.value = row.id === DEFAULT_ID && row.name === DEFAULT_ID ? '' : row.name || '';
        input.maxLength = 48;
        input.setAttribute('aria-label', 'New name for ' + displayName(row));
        const save = make('button', 'Save name', 'primary');
        save.type = 'submit';
        save.disabled = busy();
        form.appendChild(input);
        form.appendChild(save);
        form.appendChild(button('Cancel', () => {
          st.renaming = null;
          draw();
        }));
        form.addEventListener('submit', (ev) => {
          ev.preventDefault();
          rename(row, input);
        });
        box.appendChild(form);
        g.setTimeout(() => input.focus(), 0);
        return box;
      }
      box.appendChild(button('Rename', () => {
        st.renaming = row.id;
        draw();
      }));
      if (row.id === DEFAULT_ID) {
        box.appendChild(button('Restart', restartSelf));
        box.appendChild(button('Uninstall', uninstall, 'danger'));
      } else if (row.managed) {
        box.appendChild(button('Restart', () => change(row, 'restart')));
        if (st.list && row.version !== st.list.version) box.appendChild(button('Update', () => change(row, 'update')));
        box.appendChild(button('Remove', () => change(row, 'remove'), 'danger'));
      }
      return box;
    }

    function drawRow(list, row) {
      const li = make('li', null, 'charger-row');
      li.dataset.id = row.id;
      const head = make('div', null, 'charger-head');
      head.appendChild(make('strong', displayName(row), 'charger-name'));
      if (row.id === DEFAULT_ID) head.appendChild(make('span', 'this installation', 'charger-tag'));
      li.appendChild(head);
      const facts = make('dl', null, 'charger-facts');
      const fact = (k, v) => {
        facts.appendChild(make('dt', k));
        facts.appendChild(make('dd', v));
      };
      fact('State', stateText(row.state));
      if (typeof row.version === 'string' && row.version) fact('Version', row.version);
      if (Number.isInteger(row.port)) fact('Web port', String(row.port));
      if (typeof row.control_panel === 'string') fact('VRM Control Panel', PANEL_TEXT[row.control_panel] || row.control_panel);
      li.appendChild(facts);
      if (typeof row.error === 'string' && row.error) li.appendChild(make('p', row.error, 'error'));
      if (row.id !== DEFAULT_ID && !row.managed)
        li.appendChild(make('p', 'Added outside this page: restart, update and removal are done from its own Control Panel.', 'muted'));
      li.appendChild(rowActions(row));
      list.appendChild(li);
    }

    function draw() {
      clear(panel);
      const msg = make('p', st.message, 'chargers-message');
      msg.setAttribute('role', 'status');
      msg.setAttribute('aria-live', 'polite');
      msg.dataset.tone = st.tone;
      const answer = st.list;
      if (!answer) {
        panel.appendChild(msg);
        return;
      }
      if (answer.available === false) {
        panel.appendChild(make('p', TEXTS.unavailable, 'muted'));
        return;
      }
      if (typeof answer.version === 'string') panel.appendChild(make('p', 'Corvane version of this installation: ' + answer.version, 'muted'));
      if (typeof answer.uninstall_error === 'string')
        panel.appendChild(make('p', 'The uninstallation did not finish: ' + answer.uninstall_error, 'error'));
      panel.appendChild(msg);
      const rows = Array.isArray(answer.chargers) ? answer.chargers : [];
      const list = make('ul', null, 'charger-list');
      if (rows.length === 0) panel.appendChild(make('p', TEXTS.empty, 'muted'));
      for (const row of rows) if (row && typeof row.id === 'string') drawRow(list, row);
      panel.appendChild(list);

      const form = make('form', null, 'charger-add');
      const label = make('label', 'New charger name');
      const input = make('input');
      input.id = 'charger-add-name';
      input.maxLength = 48;
      input.autocomplete = 'off';
      label.htmlFor = input.id;
      if (st.addAttempt) input.value = st.addAttempt.name;
      const add = make('button', 'Add charger', 'primary');
      add.type = 'submit';
      add.disabled = busy();
      form.appendChild(label);
      form.appendChild(input);
      form.appendChild(add);
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        addCharger(input);
      });
      panel.appendChild(form);
    }

    async function load(quiet) {
      if (!quiet) say('Loading chargers\u2026', 'info');
      try {
        st.list = await C.api.getJson('/api/gx/chargers', { cache: 'no-store' });
        if (!quiet) say('', 'info');
      } catch (e) {
        st.list = null;
        say(e.message, 'error');
      }
      draw();
      const job = st.list && st.list.job;
      if (!st.following && job && job.state === 'running') follow();
      else if (!quiet && !st.following && job) say(jobText(job, null), job.state === 'failed' ? 'error' : 'info');
      return st.list;
    }

    return { load, draw, state: st };
  }

  let shown = null;
  function render(panel) {
    if (!panel) return null;
    if (!shown || shown.panel !== panel) shown = { panel, view: createView(panel) };
    return shown.view.load();
  }

  C.gxChargers = { render, jobText, doneText, requestId, createView, TEXTS };
  if (g.document && g.document.body && g.document.body.classList.contains('standalone')) {
    const start = () => render(g.document.getElementById('chargers-panel'));
    if (g.document.readyState === 'loading') g.document.addEventListener('DOMContentLoaded', start);
    else start();
  }
})(typeof window !== 'undefined' ? window : globalThis);
