// Connection tests beside the settings they test: the Alfen Modbus
// connection and control test, the charger integration probe and the GX data
// connection. Each tests the values as edited, before they are saved.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const make = (t, x, c) => C.dom.make(t, x, c);
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const TELEMETRY = {
    status: 'status', currents: 'currents', powers: 'power', phase_powers: 'phase powers', energy: 'energy',
    voltages: 'voltages', phases: 'active phases', setpoint: 'current setpoint',
  };
  const SUPPORT = { supported: 'supported', unsupported: 'not supported', unknown: 'not known' };
  const NEEDS_ADDRESS = "Enter the charger's address first.";
  const NEEDS_VALID_ADDRESS = "Correct the charger's address first.";
  const MARKED = 'The charger test found a problem with the entry marked above.';

  // Texts of the answers (pure, so that they can be checked without a page).
  function connectionText(a) {
    return 'Connected to ' + a.endpoint + ' in ' + a.latency_ms + ' ms.';
  }

  function gxText(host, port, a) {
    const target = port ? C.fmt.hostPort(host, port) : host + ' on the default port';
    if (!a || a.ok !== true) return 'GX connection to ' + target + ' was not confirmed. Check the GX host, port, and network, then try again.';
    const parts = [];
    if (num(a.soc_pct) !== null) parts.push('SoC ' + Math.round(a.soc_pct) + '%');
    if (num(a.pv_power_w) !== null) parts.push('PV ' + Math.round(a.pv_power_w) + ' W');
    if (num(a.grid_power_w) !== null) parts.push('Grid ' + Math.round(a.grid_power_w) + ' W');
    return 'GX connection to ' + target + ' succeeded' + (parts.length ? ' (' + parts.join(', ') + ')' : '') + '.';
  }

  function alfenLines(a) {
    const head = (a.ok ? 'Alfen control test passed' : 'Alfen control test found problems') +
      ' at ' + a.endpoint + ', socket ' + a.socket_id + ' (setpoint ' + a.test_current_a + ' A written back unchanged).';
    const checks = (a.checks || []).map((c) => ({
      ok: c.ok === true,
      severity: c.severity,
      title: (c.ok ? 'Passed' : c.severity === 'warning' ? 'Warning' : c.severity === 'info' ? 'Note' : 'Failed') + ': ' + c.summary,
      advice: c.ok ? '' : c.recommendation,
    }));
    return { ok: a.ok === true, head, checks };
  }

  function integrationLines(a) {
    const id = a.identity || {};
    const idParts = [id.product_name, id.serial && 'serial ' + id.serial, id.firmware_version && 'firmware ' + id.firmware_version].filter(Boolean);
    const tel = a.telemetry || {};
    const fresh = Object.keys(TELEMETRY).filter((k) => tel[k] === true).map((k) => TELEMETRY[k]);
    const cap = a.capabilities || {};
    const range = cap.current_range;
    const lines = [a.message + ' (' + a.latency_ms + ' ms).'];
    if (idParts.length) lines.push('Charger: ' + idParts.join(', ') + '.');
    lines.push('Fresh readings: ' + (fresh.length ? fresh.join(', ') : 'none') + '.');
    lines.push(a.control_ready ? 'Current control can work.' : 'Current control is not ready.');
    if (range && num(range.min_a) !== null && num(range.max_a) !== null)
      lines.push('Current range ' + range.min_a + '\u2013' + range.max_a + ' A.');
    if (cap.phase_switching) lines.push('Phase switching ' + (SUPPORT[cap.phase_switching] || cap.phase_switching) + '.');
    return lines;
  }

  function resultBox() {
    const box = make('div', null, 'probe-result');
    box.setAttribute('role', 'status');
    box.setAttribute('aria-live', 'polite');
    return box;
  }

  function say(box, ok, lines) {
    C.dom.clear(box);
    box.dataset.ok = ok === null ? '' : String(ok);
    for (const l of [].concat(lines)) box.appendChild(make('p', l));
  }

  // A test's button. A refusal about one setting ("field" in the answer:
  // a charger ID the account does not hold, a password left empty) goes
  // under that setting when `placeField(field, text)` shows it there (it
  // answers true); the result box then points to it. Where the page shows
  // no such setting, `placeField` may answer the text for the box, with the
  // setting named as the page names it.
  function probeButton(label, box, run, placeField) {
    const b = make('button', label);
    b.type = 'button';
    b.addEventListener('click', async () => {
      b.disabled = true;
      b.dataset.running = 'true';
      say(box, null, 'Testing\u2026');
      try {
        await run();
      } catch (e) {
        const field = e && e.payload && typeof e.payload.field === 'string' ? e.payload.field : '';
        const placed = field && placeField ? placeField(field, e.message) : false;
        say(box, false, placed === true ? MARKED : typeof placed === 'string' && placed ? placed : e.message);
      } finally {
        delete b.dataset.running;
        b.disabled = b.dataset.needsAddress === 'true';
      }
    });
    return b;
  }

  const intOr = (v, d) => (Number.isInteger(v) ? v : d);

  // The Alfen control test of the socket at `modbus` ({ip, port, socket_id}):
  // it reads the charger and writes its current set-point back unchanged.
  // Resolves the service's report; a refusal, or a socket that does not
  // answer like an Alfen, rejects with the service's text.
  function alfenControl(modbus) {
    const m = modbus || {};
    return C.api.sendJson('POST', '/api/config/test_alfen_control', {
      ip: String(m.ip || ''), port: intOr(m.port, 502), socket_id: intOr(m.socket_id, 1),
    });
  }

  // The charger test of the settings as edited, as Settings and "Change
  // charger" run it: the Alfen control test for an Alfen (at `modbus`,
  // {ip, port, socket_id}), the integration probe for any other charger.
  // Resolves {ok, lines, checks?}; a refusal rejects with its text.
  async function testCharger(integration, modbus) {
    if (integration && integration.type === 'alfen') {
      const r = alfenLines(await alfenControl(modbus));
      return { ok: r.ok, lines: [r.head], checks: r.checks };
    }
    const a = await C.api.sendJson('POST', '/api/config/test_integration', integration);
    return { ok: a.control_ready === true, lines: integrationLines(a) };
  }

  // A test's result in its box: its lines, then its checks as a list.
  function show(box, r) {
    say(box, r.ok, r.lines);
    if (!r.checks) return;
    const ul = make('ul', null, 'probe-checks');
    for (const c of r.checks) {
      const li = make('li', c.title);
      li.dataset.ok = String(c.ok);
      li.dataset.severity = c.severity;
      if (c.advice) li.appendChild(make('span', ' ' + c.advice, 'muted'));
      ul.appendChild(li);
    }
    box.appendChild(ul);
  }

  function attach(section, fs, draft) {
    const bar = make('div', null, 'probe-bar actions');
    const box = resultBox();
    const v = () => draft.values();
    if (section === 'modbus') {
      const connection = probeButton('Test connection', box, async () => {
        const m = v().modbus || {};
        const a = await C.api.sendJson('POST', '/api/config/test_connection', { ip: String(m.ip || ''), port: intOr(m.port, 502) });
        say(box, true, connectionText(a));
      });
      const control = probeButton('Run Alfen control test', box, async () => {
        show(box, await testCharger({ type: 'alfen' }, v().modbus));
      });
      // Both tests need the charger's address: without one they wait, and
      // say so, instead of asking the service with an empty one.
      const hint = make('p', '', 'muted probe-hint');
      hint.id = 'modbus-probe-hint';
      connection.setAttribute('aria-describedby', hint.id);
      control.setAttribute('aria-describedby', hint.id);
      bar.appendChild(connection);
      bar.appendChild(control);
      bar.appendChild(hint);
      // An address typed that its check refuses is not tested either; the
      // message under it says what is wrong.
      const update = () => {
        const entered = String(draft.raw['modbus.ip'] || '').trim();
        const refused = entered !== '' && !!C.configFields.check(draft.descOf('modbus.ip') || { type: 'string' }, entered, { path: 'modbus.ip' });
        const none = entered === '' || refused;
        for (const b of [connection, control]) {
          b.dataset.needsAddress = String(none);
          if (!b.dataset.running) b.disabled = none;
        }
        C.dom.setText(hint, entered === '' ? NEEDS_ADDRESS : refused ? NEEDS_VALID_ADDRESS : '');
      };
      update();
      fs.addEventListener('input', update);
      fs.addEventListener('change', update);
    } else if (section === 'charger_integration') {
      // The setting the last test's refusal stood under: each test says anew.
      let placed = null;
      const form = () => (C.configForm && C.configForm.showError ? C.configForm : null);
      const b = probeButton('Test charger', box, async () => {
        if (placed && form()) form().showError(placed, '');
        placed = null;
        show(box, await testCharger(v().charger_integration));
      }, (field, text) => {
        if (!form()) return false;
        if (!form().showError(field, text)) {
          const named = C.configActions && C.configActions.shownSettingName
            ? C.configActions.shownSettingName(field, draft.descOf(field), draft.schema) : '';
          return named ? named + ': ' + text : false;
        }
        placed = field;
        return true;
      });
      b.id = 'probe-integration';
      bar.appendChild(b);
      const hint = make('p', '', 'muted probe-hint');
      bar.appendChild(hint);
      const update = () => {
        const t = v().charger_integration && v().charger_integration.type;
        b.hidden = t === 'dummy' || t === 'alfen';
        C.dom.setText(hint, t === 'alfen' ? 'Test the Alfen charger under Charger Connection.' : '');
      };
      update();
      fs.addEventListener('change', update);
    } else if (section === 'victron_gx') {
      bar.appendChild(probeButton('Test GX connection', box, async () => {
        const x = v().victron_gx || {};
        const host = String(x.ip || '').trim();
        if (!host) {
          say(box, false, 'Enter a GX host or IP first.');
          return;
        }
        const body = { ip: host };
        if (Number.isInteger(x.port)) body.port = x.port;
        let a = null;
        try {
          a = await C.api.sendJson('POST', '/api/setup/configuration/test-gx', body);
        } catch (e) {
          if (e.payload && e.payload.error) throw e;
        }
        say(box, !!(a && a.ok === true), gxText(host, body.port, a));
      }));
    } else {
      return;
    }
    fs.appendChild(bar);
    fs.appendChild(box);
  }

  C.configProbes = { attach, connectionText, gxText, alfenLines, integrationLines, alfenControl, testCharger, probeButton, resultBox, say, show };
})(typeof window !== 'undefined' ? window : globalThis);
