// The settings editor's page logic, run in node against the real scripts:
// the checks table and the values of each field type, the draft with its
// switches, integration members and charging limit, the server's field
// errors, the pairing retries, the VRM body, and the wizard's reads of the
// schema and the saved Auto mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain, FakeTimers } from './load.mjs';

const SCRIPTS = ['js/helpers.js', 'js/runtime-restart.js', 'js/settings-map.js', 'js/config-fields.js', 'js/settings-integration.js',
  'js/config-draft.js', 'js/config-actions.js', 'js/config-probes.js', 'js/gx-pairing.js', 'js/vrm-pricing.js'];
const editor = () => load(SCRIPTS).Corvane;

test('checks derived from a descriptor, with their texts', () => {
  const { check } = editor().configFields;
  const int = { type: 'integer', min: 1, max: 65535 };
  const cases = [
    [{ type: 'string', required: true }, '  ', 'Required'],
    [{ type: 'string', required: true }, ' x ', null],
    [{ type: 'string' }, '', null],
    [{ type: 'integer', required: true }, '', 'Required'],
    [int, '', null],
    [int, '1.5', 'Must be a whole number'],
    [int, '0', 'Must be \u2265 1'],
    [int, '65536', 'Must be \u2264 65535'],
    [int, '65535', null],
    [{ type: 'number', min: 0.0, max: 80.0 }, '80.05', 'Must be \u2264 80'],
    [{ type: 'number', min: 0.01 }, '0', 'Must be \u2265 0.01'],
    [{ type: 'number', min: 0.01 }, '0.01', null],
    [{ type: 'string', format: 'ipv4' }, '192.168.1.300', 'Must be an IPv4 address, such as 192.168.1.100'],
    [{ type: 'string', format: 'ipv4' }, '192.168.1', 'Must be an IPv4 address, such as 192.168.1.100'],
    [{ type: 'string', format: 'ipv4' }, 'charger.local', 'Must be an IPv4 address, such as 192.168.1.100'],
    [{ type: 'string', format: 'ipv4', required: true }, '', 'Required'],
    [{ type: 'array', ui: 'days', required: true }, [], 'Select at least one day'],
    [{ type: 'array', ui: 'days', required: true }, [2], null],
    [{ type: 'array', items: { type: 'integer', min: 0, max: 6 } }, '1\n7', '7: Must be \u2264 6'],
  ];
  for (const [desc, raw, want] of cases) assert.equal(check(desc, raw), want, JSON.stringify([desc, raw]));
  assert.equal(check(int, '', { badInput: true }), 'Must be a number');
  assert.equal(check({ type: 'number', max: 80 }, '40', { max: 32 }), 'Must be \u2264 32');
  const list = { type: 'list', item: { type: 'object', fields: { start_time: { type: 'time', title: 'Start' }, max_current: { type: 'number', title: 'Max', min: 0 } } } };
  assert.equal(check(list, [{ start_time: '01:00', max_current: '-1' }]), 'Entry 1, Max: Must be \u2265 0');
});

test('addresses: IPv4 octets 0-255, host names where a field takes them', () => {
  const { check } = editor().configFields;
  const IPV4 = 'Must be an IPv4 address, such as 192.168.1.100';
  const HOST = 'Must be an IP address or a host name, such as 192.168.1.10 or venus.local';
  const IP = 'Must be an IP address, such as 192.168.1.100';
  const LISTEN = 'Must be an IPv4 or IPv6 address, such as 0.0.0.0';
  const NOT_IPV4 = "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host name";
  const UNREADABLE = "Enter the charger's address as http:// and its IP address or host name, such as http://192.168.1.50";
  const PATH = "Remove what follows the host and port in the charger's address (a path, ? or #), such as http://192.168.1.50";
  const SCHEME = "Start the charger's address with http://, such as http://192.168.1.50: the charger is reached over plain HTTP";
  const USER = "Leave the user name and password out of the charger's address (the part before @)";
  const URL_PORT = "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80";
  const text = { type: 'string' };
  const cases = [
    // [descriptor, path, entry, message]
    [{ type: 'string', format: 'ipv4' }, 'modbus.ip', '300.1.1.1', IPV4],
    [text, 'modbus.ip', '300.1.1.1', IPV4], // known field, no format in the schema
    [text, 'modbus.ip', '255.255.255.255', null],
    [text, 'modbus.ip', '0.0.0.0', null],
    [text, 'modbus.ip', '010.1.1.1', IPV4], // a leading zero reads as octal elsewhere
    [text, 'modbus.ip', '1.2.3.4.5', IPV4],
    [text, 'modbus.ip', '1.2.3.', IPV4],
    [text, 'modbus.ip', ' 192.168.1.20 ', null],
    [text, 'modbus.ip', 'charger.local', IPV4],
    [text, 'web.host', '300.1.2.3', LISTEN],
    [text, 'web.host', '0.0.0.0', null],
    [text, 'web.host', '::', null],
    [text, 'web.host', 'fd00::1', null],
    [text, 'web.host', '::ffff:192.168.1.1', null],
    [text, 'web.host', '1:2:3:4:5:6:7:8:9', LISTEN],
    [text, 'web.host', 'fd00:::1', LISTEN],
    [text, 'web.host', 'localhost', LISTEN],
    [text, 'victron_gx.ip', '300.1.1.1', HOST],
    [text, 'victron_gx.ip', '192.168.1', HOST], // all digits: not a host name either
    [text, 'victron_gx.ip', 'venus.local', null],
    [text, 'victron_gx.ip', 'einstein', null],
    [text, 'victron_gx.ip', '-gx.local', HOST],
    [text, 'victron_gx.ip', 'gx_1.local', HOST],
    [text, 'victron_gx.ip', 'a'.repeat(64) + '.local', HOST],
    [text, 'victron_gx.ip', '', null],
    [{ type: 'string', format: 'hostname' }, 'charger_integration.host', 'http://x', HOST],
    [{ type: 'string', format: 'ip' }, 'charger_integration.host', 'keba.local', IP],
    [{ type: 'string', format: 'ip' }, 'charger_integration.host', 'fd00::7', null],
    [text, 'web.username', '300.1.1.1', null], // not an address field
    // The charger's HTTP address: the wizard's check and texts.
    [text, 'charger_integration.url', 'http://192.168.1.300', NOT_IPV4],
    [text, 'charger_integration.url', '192.168.1.300:8080', NOT_IPV4],
    [text, 'charger_integration.url', 'http://1.2.3', NOT_IPV4],
    [text, 'charger_integration.url', 'http://192.168.1.50', null],
    [text, 'charger_integration.url', '192.168.1.50', null],
    [text, 'charger_integration.url', 'goe.local:8080', null],
    [text, 'charger_integration.url', 'fd00::50', null],
    [text, 'charger_integration.url', 'http//192.168.1.50', UNREADABLE],
    [text, 'charger_integration.url', 'http://192.168.1.50:99999', URL_PORT],
    [text, 'charger_integration.url', 'http://192.168.1.50:0', URL_PORT],
    [text, 'charger_integration.url', 'http://192.168.1.50/api', PATH],
    [text, 'charger_integration.url', 'https://192.168.1.50', SCHEME],
    [text, 'charger_integration.url', 'http://u:p@192.168.1.50', USER],
  ];
  for (const [desc, path, raw, want] of cases) assert.equal(check(desc, raw, { path }), want, path + ' ' + JSON.stringify(raw));
});

test('range notes and the required marker text', () => {
  const { rangeNote } = editor().configFields;
  assert.equal(rangeNote({ type: 'integer', min: 1, max: 65535 }), 'Allowed range: min 1, max 65535');
  assert.equal(rangeNote({ type: 'number', min: 0.01 }), 'Allowed range: min 0.01');
  assert.equal(rangeNote({ type: 'number', max: 80 }), 'Allowed range: max 80');
  assert.equal(rangeNote({ type: 'number', min: 0, max: 80 }, 16), 'Allowed range: min 0, max 16');
  assert.equal(rangeNote({ type: 'string' }), '');
});

test('values of each field type, read and written', () => {
  const { toRaw, parse, choiceList } = editor().configFields;
  const days = { type: 'array', ui: 'days' };
  const origins = { type: 'array', items: { type: 'string' } };
  const position = { type: 'enum', value_type: 'integer', values: [{ value: 0, label: 'AC output' }, { value: 1, label: 'AC input' }] };
  const list = { type: 'list', item: { type: 'object', fields: { active: { type: 'boolean' }, days, end_time: { type: 'time' } } } };
  assert.equal(toRaw({ type: 'time' }, ''), '00:00');
  assert.equal(toRaw({ type: 'number' }, 6.5), '6.5');
  assert.equal(toRaw({ type: 'number' }, 0.10000000149011612), '0.1');
  assert.equal(toRaw({ type: 'number' }, 0.001), '0.001');
  assert.equal(parse({ type: 'number' }, ' 6.5 '), 6.5);
  assert.equal(parse({ type: 'number' }, ''), null);
  assert.equal(parse(position, toRaw(position, 1)), 1);
  const fileLevel = { type: 'enum', values: [{ value: '', label: 'Same as Level' }, 'INFO', 'WARN'] };
  assert.equal(toRaw(fileLevel, null), '');
  assert.equal(parse(fileLevel, '', 'WARN'), null, 'the empty choice is unset');
  assert.equal(parse(fileLevel, '', ''), '');
  assert.equal(parse(fileLevel, 'WARN', null), 'WARN');
  assert.deepEqual(plain(parse(days, [4, 0, 2])), [0, 2, 4]);
  assert.deepEqual(plain(parse(origins, ' https://a.example \n\n https://b.example\n')), ['https://a.example', 'https://b.example']);
  assert.equal(toRaw(origins, ['x', 'y']), 'x\ny');
  const entries = [{ active: true, days: [1], end_time: '06:00' }];
  assert.deepEqual(plain(parse(list, toRaw(list, entries))), entries);
  assert.deepEqual(plain(choiceList({ values: ['INFO', { value: '', label: 'Same as Level' }] })), [
    { value: 'INFO', label: 'INFO' }, { value: '', label: 'Same as Level' }]);
});

// A small schema in the served shape: sections by category, a switch pair,
// the integration and its limits, a deployment with a fixed setting.
const SCHEMA = {
  charger_integrations: {
    dummy: { label: 'Dummy', capabilities: { current_range: { min_a: 6, max_a: 32, step_a: 0.1 } } },
    keba_modbus: { label: 'KEBA P30/P40', capabilities: { current_range: { min_a: 6, max_a: 16, step_a: 1 } } },
    alfen: { label: 'Alfen Eve (Modbus TCP)', capabilities: { current_range: null } },
    goe_http: { label: 'go-e local HTTP', capabilities: { current_range: { min_a: 6, max_a: 32, step_a: 1 } } },
    easee_cloud: { label: 'Easee cloud', capabilities: { current_range: { min_a: 6, max_a: 32, step_a: 1 } } },
  },
  deployment: { on_gx: false, fixed: { 'web.port': 'Corvane installed on this GX keeps the port it was set up with.' } },
  sections: {
    charger_integration: { category: 'charger', title: 'Charger integration', type: 'object', fields: {
      type: { type: 'enum', title: 'Integration', values: [
        { value: 'dummy', label: 'Dummy' }, { value: 'keba_modbus', label: 'KEBA P30/P40' },
        { value: 'alfen', label: 'Alfen Eve (Modbus TCP)' }, { value: 'goe_http', label: 'go-e local HTTP' },
        { value: 'easee_cloud', label: 'Easee cloud' }] },
      host: { type: 'string', title: 'Charger IP address' },
      port: { type: 'integer', title: 'Charger TCP port', min: 1, max: 65535 },
      timeout_ms: { type: 'integer', title: 'Request timeout (ms)', min: 100, max: 30000 },
      stale_after_ms: { type: 'integer', title: 'Maximum reading age (ms)', min: 100, max: 300000 },
    } },
    modbus: { category: 'charger', title: 'Charger Connection', type: 'object', fields: { ip: { type: 'string', title: 'Alfen IP', format: 'ipv4' } } },
    defaults: { category: 'charger', title: 'Station Limits', type: 'object', fields: { station_max_current: { type: 'number', title: 'Station max current (A)', min: 0.0, max: 80.0 } } },
    controls: { category: 'corvane', title: 'Charging Behavior', type: 'object', fields: { max_set_current: { type: 'number', title: 'Max set current (A)', min: 0.01 } } },
    evcs: { category: 'corvane', title: 'Auto mode', type: 'object', fields: {
      allow_low_excess_solar: { type: 'boolean', title: 'Allow' },
      low_excess_power_w: { type: 'integer', title: 'Small solar surplus (W)', min: 1 },
    } },
    web: { category: 'corvane', title: 'Web UI', type: 'object', fields: {
      port: { type: 'integer', title: 'Port', min: 1, max: 65535 },
      password: { type: 'string', title: 'Admin password', ui: 'password' },
    } },
    timezone: { category: 'corvane', title: 'Timezone', type: 'enum', required: true, values: ['UTC', 'Europe/Berlin'] },
    schedule: { category: 'planner', title: 'Schedules', type: 'object', fields: {} },
  },
};
const CONFIG = {
  charger_integration: { type: 'dummy' },
  modbus: { ip: '' },
  defaults: { station_max_current: 32 },
  controls: { max_set_current: 16 },
  evcs: { allow_low_excess_solar: false, low_excess_power_w: 0 },
  web: { port: 8088, password: '' },
  timezone: 'UTC',
  schedule: { items: [{ days: [0] }] },
};

test('pages, sections and the fields a server error names', () => {
  const M = editor().settingsMap;
  assert.deepEqual(plain(M.sectionsOf(SCHEMA, 'charger')), ['charger_integration', 'modbus', 'defaults']);
  assert.deepEqual(plain(M.sectionsOf(SCHEMA, 'corvane')), ['controls', 'evcs', 'timezone', 'web']);
  assert.equal(M.allFields(SCHEMA).some((f) => f.path.startsWith('schedule')), false);
  assert.equal(M.pageOfField(SCHEMA, 'evcs.low_excess_power_w'), 'corvane');
  assert.equal(M.pageOfField(SCHEMA, '.timezone'), 'corvane');
  assert.equal(M.pageOfField(SCHEMA, 'schedule.items[2].start_time'), null);
  assert.equal(M.tabFromHash('#view=config&config-tab=victron_gx'), 'victron_gx');
  assert.equal(M.tabFromHash('#view=config&config-tab=planner'), 'corvane');
  assert.equal(M.fixedReason(SCHEMA, 'web.port'), 'Corvane installed on this GX keeps the port it was set up with.');
});

test('the draft: switches, integration members, the charging limit, the password confirmation', () => {
  const C = editor();
  const d = C.configDraft.createDraft(SCHEMA, CONFIG, 'rev1');
  assert.equal(d.dirty(), false);
  // modbus.ip counts only for alfen; the surplus key only with its switch on.
  d.set('evcs.low_excess_power_w', '0');
  assert.deepEqual(plain(d.problems()), []);
  d.set('evcs.allow_low_excess_solar', true);
  assert.deepEqual(plain(d.problems()), [{ path: 'evcs.low_excess_power_w', message: 'Must be \u2265 1' }]);
  d.set('evcs.low_excess_power_w', '300');
  // The integration's 16 A bound applies once the limit or the type changes.
  d.setIntegrationType('keba_modbus');
  assert.equal(d.raw['charger_integration.port'], '502');
  assert.equal(d.raw['charger_integration.stale_after_ms'], '30000');
  d.set('controls.max_set_current', '20');
  assert.deepEqual(plain(d.problems()), [{ path: 'controls.max_set_current', message: 'Must be \u2264 16' }]);
  d.set('controls.max_set_current', '16');
  // The station maximum counts only when it or the limit changed, and not above the integration's.
  d.setIntegrationType('alfen');
  d.set('modbus.ip', '192.168.1.20');
  d.set('defaults.station_max_current', '10');
  assert.deepEqual(plain(d.problems()), [{ path: 'controls.max_set_current', message: 'Must be \u2264 10' }]);
  d.set('defaults.station_max_current', '32');
  d.set('web.password', 'new-secret-pw');
  assert.deepEqual(plain(d.problems()), [{ path: 'web.password_confirm', message: 'Passwords do not match.' }]);
  d.set('web.password_confirm', 'new-secret-pw');
  assert.deepEqual(plain(d.problems()), []);
  const v = plain(d.values());
  assert.deepEqual(v.charger_integration, { type: 'alfen' });
  assert.equal(v.modbus.ip, '192.168.1.20');
  assert.equal(v.evcs.low_excess_power_w, 300);
  assert.equal(v.web.password, 'new-secret-pw');
  assert.equal('password_confirm' in v.web, false);
  assert.deepEqual(v.schedule, CONFIG.schedule, 'the schedule is sent back as read');
  assert.equal(d.dirty(), true);
});

// A save refused because the settings changed elsewhere: what changed is
// named by its labels (the tab's own edits are not), and the draft put on
// the new settings keeps every edit, passwords typed on the page included,
// with the new revisions.
test('settings changed elsewhere: named, and the draft put on top of them', () => {
  const C = editor();
  const d = C.configDraft.createDraft(SCHEMA, CONFIG, 'r1', 'c1');
  assert.equal(d.configRevision, 'c1');
  d.set('web.port', '9000');
  d.set('web.password', 'typed-pw-123');
  d.set('web.password_confirm', 'typed-pw-123');
  const now = JSON.parse(JSON.stringify(CONFIG));
  now.charger_integration = { type: 'keba_modbus', host: '10.0.0.2', port: 502 };
  now.timezone = 'Europe/Berlin';
  assert.deepEqual(plain(C.configDraft.changedSince(d, now)), ['Charger integration', 'Timezone', 'Charger IP address', 'Charger TCP port']);
  now.schedule = { items: [] };
  assert.deepEqual(plain(C.configDraft.changedSince(d, now)).slice(-1), ['Charging schedule']);
  assert.deepEqual(plain(C.configDraft.changedSince(d, CONFIG)), []);
  const unshown = Object.assign({}, CONFIG, { controls: { max_set_current: 16, mode: 2 } });
  assert.deepEqual(plain(C.configDraft.changedSince(d, unshown)), ['other settings']);

  const next = C.configDraft.rebase(d, now, 'r2', 'c2');
  assert.equal(next.revision, 'r2');
  assert.equal(next.configRevision, 'c2');
  assert.equal(next.dirty(), true);
  const v = plain(next.values());
  assert.equal(v.web.port, 9000);
  assert.equal(v.web.password, 'typed-pw-123');
  assert.equal(v.charger_integration.type, 'keba_modbus');
  assert.equal(v.timezone, 'Europe/Berlin');
  assert.deepEqual(v.schedule, { items: [] });
});

test('a blank password field keeps the stored one, and a fixed setting is not checked', () => {
  const C = editor();
  const d = C.configDraft.createDraft(SCHEMA, CONFIG, 'r');
  d.set('web.port', '0');
  assert.deepEqual(plain(d.problems()), []);
  assert.equal(d.values().web.password, '');
});

test('an emptied number is required when the configuration holds one', () => {
  const C = editor();
  const d = C.configDraft.createDraft(SCHEMA, CONFIG, 'r');
  d.set('evcs.low_excess_power_w', '');
  d.set('evcs.allow_low_excess_solar', true);
  assert.deepEqual(plain(d.problems()), [{ path: 'evcs.low_excess_power_w', message: 'Required' }]);
  // What cannot be checked is not sent: the value read stays.
  assert.equal(d.values().evcs.low_excess_power_w, CONFIG.evcs.low_excess_power_w);
  // The members of another integration start from its defaults: numbers too.
  d.set('evcs.low_excess_power_w', '300');
  d.setIntegrationType('keba_modbus');
  d.set('charger_integration.host', '192.168.1.30');
  d.set('charger_integration.port', '');
  assert.deepEqual(plain(d.problems()), [{ path: 'charger_integration.port', message: 'Required' }]);
  // A value the configuration leaves unset may stay empty.
  assert.equal(C.configFields.check({ type: 'integer' }, '', { required: false }), null);
  // A port, whatever is wrong with it, in the one port text the service says.
  const port = { type: 'integer', min: 1, max: 65535, format: 'port' };
  for (const typed of ['0', '65536', '-1', '502.5', '5o2', '1e2'])
    assert.equal(C.configFields.check(port, typed), 'Must be a port from 1 to 65535', typed);
  assert.equal(C.configFields.check(port, '', { badInput: true }), 'Must be a port from 1 to 65535');
  for (const typed of ['1', '502', '65535']) assert.equal(C.configFields.check(port, typed), null, typed);
  assert.equal(C.configFields.check(port, '', { required: true }), 'Required');
});

test('server refusals name their field; saves name what needs a restart', () => {
  const C = editor();
  const { placeOf, savedText } = C.configActions;
  assert.equal(savedText({ restart_required: false, restart_required_fields: [] }), 'Settings saved.');
  assert.equal(savedText({ restart_required: true, restart_required_fields: ['web.port', 'config_recovery'] }),
    'Settings saved. Restart Corvane to apply: Port. Corvane leaves settings recovery when it is restarted.');
  // A save that let go of the charger says what became of it and its session.
  const ended = 'The charging session ended and is listed under Past sessions on the Charging view.';
  const back = 'The charger (go-e local HTTP at http://10.0.0.7) was handed back to its own control.';
  const lost = 'Corvane could not reach the charger (go-e local HTTP at http://10.0.0.7) to hand it back to its own ' +
    'control: it may keep the current or charging state Corvane last set until you change it on the charger or in its app.';
  const released = (session_ended, handed_back) =>
    ({ restart_required: false, restart_required_fields: [], charger_released: { session_ended, handed_back, charger: 'go-e local HTTP at http://10.0.0.7' } });
  const cases = [
    [released(true, true), true, `Settings reset. ${ended} ${back}`],
    [released(false, true), true, `Settings reset. ${back}`],
    [released(true, false), false, `Settings saved. ${ended} ${lost}`],
    [{ restart_required: false, restart_required_fields: [] }, true, 'Settings reset.'],
    [Object.assign(released(false, true), { restart_required: true, restart_required_fields: ['web.port'] }), false,
      `Settings saved. ${back} Restart Corvane to apply: Port.`],
  ];
  for (const [answer, reset, want] of cases) assert.equal(savedText(answer, reset), want, JSON.stringify(answer));
  assert.deepEqual(plain(placeOf({ error: 'controls.max_set_current: The charging limit of 40 A is above 32 A', field: 'controls.max_set_current' })),
    { field: 'controls.max_set_current', text: 'The charging limit of 40 A is above 32 A', words: 'The charging limit of 40 A is above 32 A' });
  // A document the reader refused: its words for under the field, never a value's key.
  assert.deepEqual(plain(placeOf({ error: 'Invalid configuration payload at charger_integration.model: "" is not one of: home, charge',
    field: 'charger_integration.model', section: 'charger_integration', message: 'Choose one of: Home, Charge' })),
  { field: 'charger_integration.model', section: 'charger_integration', text: '"" is not one of: home, charge', words: 'Choose one of: Home, Charge' });
  assert.equal(placeOf({ error: 'e', field: null }).field, null);
  assert.deepEqual(plain(placeOf({ error: 'Validation error: persistence_path - The state file must end in .json' })),
    { field: 'persistence_path', text: 'The state file must end in .json', words: 'The state file must end in .json' });
  // A setting the form does not show: its section's title, not its key.
  const draft = { schema: { sections: { modbus: { title: 'Charger Connection' } } } };
  assert.equal(C.configActions.unplacedText(placeOf({ error: 'modbus.station_id: Must be 200: an Alfen answers', field: 'modbus.station_id' }), draft),
    'Not saved: Charger Connection: Must be 200: an Alfen answers.');
});

test('the address after a restart, and a refused file named with its setting', () => {
  const C = editor();
  const { addressAfterRestart: at, fileRefusal } = C.configActions;
  const loc = (hostname, port, protocol = 'https:') => ({ hostname, port, protocol });
  assert.equal(at({ host: '0.0.0.0', port: 8089 }, loc('192.168.1.5', '8088')), 'https://192.168.1.5:8089/');
  assert.equal(at({ host: '::', port: 8089 }, loc('fd00::5', '8088')), 'https://[fd00::5]:8089/');
  assert.equal(at({ host: '127.0.0.1', port: 9000 }, loc('192.168.1.5', '8088')), 'https://127.0.0.1:9000/');
  // Through the GX Control Panel the page is not on the service's port.
  assert.equal(at({ host: '0.0.0.0', port: 8089 }, loc('venus.local', '')), null);
  assert.equal(at({ host: '0.0.0.0', port: 8089 }, loc('venus.local', '80', 'http:')), null);
  const draft = { descOf: (p) => (p === 'poll_interval_ms' ? { title: 'Poll interval (ms)' } : undefined) };
  assert.equal(fileRefusal('mine.yaml', { field: 'poll_interval_ms', text: 'Must be between 100 and 60000' }, draft),
    'Not saved: the value of \u201cPoll interval (ms)\u201d (poll_interval_ms) in mine.yaml is refused: ' +
    'must be between 100 and 60000. The settings stay as they were; correct the file and upload it again.');
  // A name in capitals stays so; a setting left out is said to be.
  assert.match(fileRefusal('mine.yaml', { field: 'x.y', text: 'GX not found.' }, draft), /is refused: GX not found\. The/);
  const web = { descOf: (p) => (p === 'web.host' ? { title: 'Bind address' } : undefined) };
  assert.equal(fileRefusal('mine.yaml', { field: 'web.host', text: 'missing; the web section of a file must hold it' }, web),
    'Not saved: mine.yaml leaves out \u201cBind address\u201d (web.host): the web section of a file must hold it. ' +
    'The settings stay as they were; correct the file and upload it again.');
  // In words: a limit without the register it comes from, a window's
  // setting as the recovery panel names it.
  const soc = { descOf: (p) => (p === 'evcs.start_soc_percent' ? { title: 'Start SoC (%)' } : undefined) };
  assert.equal(fileRefusal('mine.yaml', { field: 'evcs.start_soc_percent', text: 'Must be between 0 and 100 (EVCS register 5066)' }, soc),
    'Not saved: the value of \u201cStart SoC (%)\u201d (evcs.start_soc_percent) in mine.yaml is refused: ' +
    'must be between 0 and 100. The settings stay as they were; correct the file and upload it again.');
  assert.equal(fileRefusal('mine.yaml', { field: 'schedule.items[0].active', text: 'missing' }, draft),
    'Not saved: mine.yaml leaves out \u201cactive\u201d of charging window 1 of the schedule. ' +
    'The settings stay as they were; correct the file and upload it again.');
  assert.equal(C.configActions.settingName('schedule.items.2.start_time', null),
    '\u201cstart_time\u201d of charging window 3 of the schedule');
  // The recovery panel's cause of a failed check, in the same words.
  const pages = load(SCRIPTS.concat(['js/settings-pages.js'])).Corvane;
  pages.configDraft.current = soc;
  assert.equal(pages.settingsPages.causeText({ error: 'evcs.start_soc_percent: Must be between 0 and 100 (EVCS register 5066)' }),
    '\u201cStart SoC (%)\u201d (evcs.start_soc_percent): Must be between 0 and 100.');
  assert.equal(pages.settingsPages.causeText({ error: 'Invalid configuration syntax or value type. Open Settings for details.' }),
    'Invalid configuration syntax or value type.');
});

test('a settings file the reader refused: its setting, value and choices, or what is wrong with the file', () => {
  const { placeOf, fileRefusal, wholeFileRefusal } = editor().configActions;
  const read = placeOf({ error: 'invalid configuration: web.port: 99999 is not a whole number from 1 to 65535',
    field: 'web.port', value: '99999' });
  assert.deepEqual(plain(read), { field: 'web.port', text: '99999 is not a whole number from 1 to 65535', value: '99999',
    words: '99999 is not a whole number from 1 to 65535' });
  // A setting with choices lists them by the pages' names as well.
  const type = { title: 'Integration', values: [{ value: 'dummy', label: 'Demo charger' }, { value: 'alfen', label: 'Alfen' },
    { value: 'same', label: 'same' }] };
  const draft = { descOf: (p) => (p === 'charger_integration.type' ? type : undefined) };
  const tag = placeOf({ error: 'invalid configuration: charger_integration.type: "tesla" is not one of: dummy, alfen, same',
    field: 'charger_integration.type', value: '"tesla"' });
  assert.equal(fileRefusal('c.yaml', tag, draft), 'Not saved: the value of \u201cIntegration\u201d ' +
    '(charger_integration.type) in c.yaml is refused: "tesla" is not one of: dummy for Demo charger, alfen for Alfen, ' +
    'same. The settings stay as they were; correct the file and upload it again.');
  const whole = (status, error) => wholeFileRefusal('f.yaml', status, { error });
  assert.equal(whole(400, 'missing file field'), 'Not saved: f.yaml is empty. Choose a settings file that holds ' +
    'settings, such as one saved with \u201cDownload settings\u201d. The settings stay as they were.');
  assert.match(whole(400, 'invalid YAML: found a tab at line 2 column 1'),
    /^Not saved: f\.yaml is not a settings file Corvane can read: found a tab at line 2 column 1\. The settings stay/);
  assert.match(whole(400, 'invalid configuration: "x" is not a group of settings'),
    /^Not saved: f\.yaml does not hold settings as Corvane writes them: "x" is not a group of settings\. /);
  assert.match(whole(413, 'config upload too large'), /is larger than a settings file can be \(2 MB\)/);
  assert.equal(whole(409, 'Corvane is restarting; wait before changing configuration'), null);
});

test('the usage report: the line above it and its values in words', () => {
  const { settingsPages: S } = load(['js/helpers.js', 'js/settings-pages.js']).Corvane;
  const report = { counters: { observed_minutes: 42, polls: 100, unavailable_polls: 1, mode_auto: 1, new_counter: 3 },
    dimensions: { adapter: 'goe_http', model: 'unknown', venus_version: '3.70', phase_switching: 'unsupported', channel: 'beta' } };
  assert.equal(S.usageText({ enabled: true, upload_address_configured: false, upload_note: 'This build sends nothing.', report }),
    'This build sends nothing. This is what a report would hold.');
  assert.equal(S.usageText({ enabled: false, upload_address_configured: true, report }),
    'Sharing is off: nothing is sent. This is what a report would hold.');
  assert.equal(S.usageText({ enabled: true, upload_address_configured: true, report }),
    'Sharing is on. Corvane has observed 42 min of operation for the report below.');
  assert.deepEqual(plain(S.reportRows(report)), [
    ['Release channel', 'beta'], ['Venus OS version', '3.70'], ['Charger', 'go-e'],
    ['Charger model', 'Not known yet'], ['Phase switching', 'Not supported'],
    ['Time observed', '42 min'], ['Charger polls', '100'], ['Charger not reachable', '1 poll'],
    ['Auto mode used', 'Yes'], ['New counter', '3'],
  ]);
});

test('no charger set up: other settings save, and the texts name the charger a reset or upload replaces', () => {
  const C = editor();
  const unset = Object.assign({}, CONFIG, { charger_integration: { type: 'alfen' } });
  const d = C.configDraft.createDraft(SCHEMA, unset, 'r');
  d.set('evcs.low_excess_power_w', '300');
  assert.deepEqual(plain(d.problems()), []);
  d.set('modbus.ip', '192.168.1.300');
  assert.deepEqual(plain(d.problems()), [{ path: 'modbus.ip', message: 'Must be an IPv4 address, such as 192.168.1.100' }]);

  // The charger by the schema's labels, the demo charger by its own name,
  // never by its tag; the same names in the Integration choices.
  const { chargerInWords, notSetUpNote } = C.settingsIntegration;
  const words = [
    [{ charger_integration: { type: 'alfen' }, modbus: { ip: ' 10.0.0.5 ' } }, 'Alfen Eve (Modbus TCP) at 10.0.0.5'],
    [{ charger_integration: { type: 'alfen' }, modbus: { ip: '10.0.0.5', port: 502 } }, 'Alfen Eve (Modbus TCP) at 10.0.0.5:502'],
    [{ charger_integration: { type: 'alfen' }, modbus: { ip: '  ' } }, null],
    [{ charger_integration: { type: 'keba_modbus', host: '10.0.0.6', port: 502 } }, 'KEBA P30/P40 at 10.0.0.6:502'],
    [{ charger_integration: { type: 'keba_modbus', host: 'fd00::6', port: 502 } }, 'KEBA P30/P40 at [fd00::6]:502'],
    [{ charger_integration: { type: 'goe_http', url: 'http://10.0.0.7' } }, 'go-e local HTTP at http://10.0.0.7'],
    [{ charger_integration: { type: 'easee_cloud', charger_id: 'EH123456' } }, 'Easee cloud, charger EH123456'],
    [{ charger_integration: { type: 'dummy' } }, 'Demo charger'],
    [{ charger_integration: { type: 'bender_modbus', host: '10.0.0.8' } }, 'Charger at 10.0.0.8'], // not in this schema
  ];
  for (const [config, want] of words) assert.equal(chargerInWords(SCHEMA, config), want, JSON.stringify(config));
  const shown = C.configFields.withIntegrationNames(SCHEMA);
  assert.deepEqual(plain(C.configFields.choiceList(shown.sections.charger_integration.fields.type)).map((c) => c.label),
    ['Demo charger', 'KEBA P30/P40', 'Alfen Eve (Modbus TCP)', 'go-e local HTTP', 'Easee cloud']);
  assert.equal(shown.charger_integrations.dummy.label, 'Demo charger');
  assert.equal(SCHEMA.charger_integrations.dummy.label, 'Dummy', 'the schema given is kept');

  const alfen = (ip) => ({ charger_integration: { type: 'alfen' }, modbus: { ip } });
  assert.match(notSetUpNote(alfen(''), alfen('')), /^No charger is set up yet: /);
  assert.match(notSetUpNote(alfen('10.0.0.5'), alfen(' ')), /^Without an address no charger is set up: /);
  assert.equal(notSetUpNote(alfen(''), alfen('10.0.0.5')), null);
  // An address typed that its check refuses is still an address there.
  assert.equal(notSetUpNote(alfen(''), alfen(''), 'alfen.local'), null);
  assert.match(notSetUpNote(alfen(''), alfen(''), ' '), /^No charger is set up yet: /);
  assert.equal(notSetUpNote(alfen(''), { charger_integration: { type: 'dummy' }, modbus: { ip: '' } }), null);

  const { resetQuestion, uploadQuestion } = C.configActions;
  assert.match(resetQuestion('Alfen at 10.0.0.5'), /^Reset every setting to its default\? This removes your charger \(Alfen at 10\.0\.0\.5\): no charger is set up until you choose one again\./);
  assert.match(resetQuestion(null), /^Reset every setting to its default\? No charger is set up afterwards until you choose one\./);
  // Everything that starts over is named, the time zone too.
  assert.match(resetQuestion(null), / The GX, Auto mode, schedule and price settings start over, and the time zone goes back to UTC; your web sign-in is kept\.$/);
  assert.match(uploadQuestion('a.yaml', 'KEBA at 10.0.0.6:502'), / Your charger \(KEBA at 10\.0\.0\.6:502\) is replaced by the one the file names; a file that names no charger address leaves no charger set up\. Your web sign-in is kept\.$/);
  assert.match(uploadQuestion('a.yaml', null), / The charger is the one the file names; a file that names no charger address leaves no charger set up\. Your web sign-in is kept\.$/);
  // The file names the charger in force (the service's verdict): it stays.
  assert.match(uploadQuestion('a.yaml', 'Zaptec, charger 1f2e', null, true), / Your charger \(Zaptec, charger 1f2e\) stays: the file names the same one\. Your web sign-in is kept\.$/);
  assert.match(uploadQuestion('a.yaml', 'Zaptec, charger 1f2e', null, false), / is replaced by the one the file names;/);
});

test('an uploaded file that moves the web address: where to, and the question says so', () => {
  const { uploadMove, uploadQuestion } = editor().configActions;
  const loc = (hostname, port) => ({ hostname, port, protocol: 'https:', origin: 'https://' + hostname + (port ? ':' + port : '') });
  const check = (host, port, changes, restarts = false) => ({ ok: true, saved: false, restarts_at_once: restarts, web: { host, port }, web_address_changes: changes });
  const cases = [
    // The file's port differs: the page's host with the new port.
    [check('0.0.0.0', 8088, true, true), loc('192.168.1.5', '8089'), { address: 'https://192.168.1.5:8088/', host: '0.0.0.0', port: 8088, restarts: true }],
    // Another bind address than the page's host.
    [check('10.0.0.7', 8089, true), loc('192.168.1.5', '8089'), { address: 'https://10.0.0.7:8089/', host: '10.0.0.7', port: 8089, restarts: false }],
    // Bound to the very address the page uses: it stays reachable here.
    [check('192.168.1.5', 8089, true), loc('192.168.1.5', '8089'), null],
    [check('0.0.0.0', 8089, false), loc('192.168.1.5', '8089'), null],
    // Through the GX Control Panel: only the service can tell.
    [check('0.0.0.0', 8088, true), loc('venus.local', ''), { address: null, host: '0.0.0.0', port: 8088, restarts: false }],
    [check('0.0.0.0', 8088, false), loc('venus.local', ''), null],
    [null, loc('192.168.1.5', '8089'), null],
  ];
  for (const [answer, at, want] of cases) assert.deepEqual(plain(uploadMove(answer, at)), want, JSON.stringify([answer, at]));

  const q = (moved) => uploadQuestion('a.yaml', null, moved).replace(/^.* Your web sign-in is kept\./, '');
  assert.equal(q(null), '');
  assert.equal(q(cases[0][2]), ' Corvane restarts at once and then answers at https://192.168.1.5:8088/ instead of this address.');
  assert.equal(q(cases[1][2]), ' From its next restart Corvane answers at https://10.0.0.7:8089/ instead of this address.');
  assert.equal(q(cases[4][2]), ' From its next restart Corvane moves to another web address (bind address 0.0.0.0, port 8088).');
});

test('what a save does to signing in, and the refusal texts shown', () => {
  const C = editor();
  const { signInChange } = C.configActions;
  const before = { web: { auth_enabled: true, username: 'admin', password: '' } };
  const cases = [
    [{ web: { auth_enabled: true, username: 'admin', password: '' } }, null],
    [{ web: { auth_enabled: true, username: 'admin', password: 'new-secret-pw' } }, 'password_changed'],
    [{ web: { auth_enabled: true, username: 'owner', password: '' } }, 'account_changed'],
    [{ web: { auth_enabled: false, username: 'owner', password: 'x' } }, null], // no sign-in any more
  ];
  for (const [sent, want] of cases) assert.equal(signInChange(sent, before), want, JSON.stringify(sent));
  assert.equal(signInChange({ web: { auth_enabled: true, username: 'admin', password: '' } }, { web: { auth_enabled: false, username: 'admin' } }),
    'account_changed');
  // A machine code beside a sentence: the sentence is what the owner reads.
  const { errorMessage } = C.api;
  assert.equal(errorMessage('POST', '/x', { error: 'demo_mode', message: 'Physical charger probes are unavailable.' }),
    'Physical charger probes are unavailable.');
  assert.equal(errorMessage('POST', '/x', { error: 'The GX is not in pairing mode.', message: 'other' }), 'The GX is not in pairing mode.');
  assert.equal(errorMessage('POST', '/x', { error: 'setup_already_completed' }), 'setup_already_completed');
});

test('fields in groups: a grouped section by its table, others by their own group members', () => {
  const M = editor().settingsMap;
  const f = (section, key, desc) => ({ path: section + '.' + key, desc: desc || { type: 'integer', title: key } });
  const evcs = ['battery_start_delay_s', 'feed_in_start_delay_s', 'auto_mode_type', 'new_key'].map((k) => f('evcs', k));
  const groups = plain(M.groupsOf('evcs', evcs)).map((g) => [g.name, g.mode, g.fields.map((x) => x.path)]);
  assert.deepEqual(groups, [
    ['Auto mode', '', ['evcs.auto_mode_type']],
    ['Feed-in', 'feed_in', ['evcs.feed_in_start_delay_s']],
    ['Battery-powered', 'battery_powered', ['evcs.battery_start_delay_s']],
    ['More settings', '', ['evcs.new_key']],
  ]);
  // Every key of the table once.
  const keys = M.SECTION_GROUPS.evcs.flatMap((g) => g.keys);
  assert.equal(new Set(keys).size, keys.length);
  assert.equal(keys.length, 55);
  const controls = [f('controls', 'a', { group: 'General' }), f('controls', 'b'), f('controls', 'c', { group: 'General' })];
  assert.deepEqual(plain(M.groupsOf('controls', controls)).map((g) => [g.name, g.fields.length]), [['General', 2], ['', 1]]);
});

test('pairing repeats every 3 s while the window is closed, for at most 3 min', async () => {
  const C = editor();
  const fake = new FakeTimers();
  const timers = { setTimeout: (f, ms) => fake.setTimeout(f, ms), now: () => fake.now() };
  const closed = { ok: false, payload: { code: 'window_closed', error: 'The GX is not in pairing mode.' } };
  // Opens on the third attempt.
  let posts = [];
  const run = C.gxPairing.pairRun({ timers, post: async () => (posts.push(fake.now()), posts.length < 3 ? closed : { ok: true, payload: { paired: true } }) });
  await fake.advance(10000);
  const r = await run;
  assert.equal(r.ok, true);
  assert.deepEqual(posts.map((t) => t - posts[0]), [0, 3000, 6000]);
  // Never opens: attempts until 180 s from the first.
  posts = [];
  const run2 = C.gxPairing.pairRun({ timers, post: async () => (posts.push(fake.now()), closed) });
  await fake.advance(200000);
  const r2 = await run2;
  assert.equal(r2.timedOut, true);
  assert.equal(posts.length, 61);
  assert.equal(posts[posts.length - 1] - posts[0], 180000);
  // Another error ends at once.
  posts = [];
  const r3 = await C.gxPairing.pairRun({ timers, post: async () => (posts.push(1), { ok: false, payload: { code: 'unreachable' } }) });
  assert.equal(posts.length, 1);
  assert.equal(r3.payload.code, 'unreachable');
  assert.deepEqual(['localhost', 'LOCALHOST', '127.0.0.9', '::1', '192.168.1.5'].map(C.gxPairing.isLoopback), [true, true, true, true, false]);
  assert.equal(C.gxPairing.formHost({ victron_mqtt: { enabled: true, broker_host: ' venus.local ' } }), 'venus.local');
  assert.equal(C.gxPairing.formHost({ victron_mqtt: { enabled: false, broker_host: 'venus.local' } }), null);
});

test('VRM connect body and the probe texts', () => {
  const C = editor();
  assert.equal(C.vrmPricing.connectBody('  ', 'x'), null);
  assert.deepEqual(plain(C.vrmPricing.connectBody(' tok ', '  ')), { token: 'tok', portal_id: null });
  assert.deepEqual(plain(C.vrmPricing.connectBody('tok', ' c0619ab12345 ')), { token: 'tok', portal_id: 'c0619ab12345' });
  // The price of the slot in the pricing currency, written as every view writes it.
  C.configDraft.current = { config: { pricing: { currency_symbol: '€' } } };
  assert.equal(C.vrmPricing.statusLines({ connected: true, portal_id: 'c0619ab12345', site_id: null, current_rate: 0.3 })[1],
    'Current import price: €0.3000/kWh.');
  const P = C.configProbes;
  assert.equal(P.gxText('10.0.0.2', undefined, { ok: true, soc_pct: 87.4, pv_power_w: 1520.0, grid_power_w: -340.6 }),
    'GX connection to 10.0.0.2 on the default port succeeded (SoC 87%, PV 1520 W, Grid -341 W).');
  assert.equal(P.gxText('10.0.0.2', 1502, { ok: false }),
    'GX connection to 10.0.0.2:1502 was not confirmed. Check the GX host, port, and network, then try again.');
  // As "Change charger" asks it: the entries as typed, an empty port the default.
  assert.equal(P.gxText('gx', '', { ok: true, grid_power_w: -12.6 }), 'GX connection to gx on the default port succeeded (Grid -13 W).');
  assert.equal(P.gxText('fd00::5', '502', { ok: true }), 'GX connection to [fd00::5]:502 succeeded.');
  const r = P.alfenLines({ ok: false, endpoint: '10.0.0.9:502', socket_id: 1, test_current_a: 16,
    checks: [{ key: 'modbus_write', ok: true, severity: 'info', summary: 'A.', recommendation: 'None.' },
      { key: 'validity_timer', ok: false, severity: 'error', summary: 'B.', recommendation: 'Fix it.' }] });
  assert.equal(r.head, 'Alfen control test found problems at 10.0.0.9:502, socket 1 (setpoint 16 A written back unchanged).');
  assert.deepEqual(plain(r.checks.map((c) => [c.title, c.advice])), [['Passed: A.', ''], ['Failed: B.', 'Fix it.']]);
});

test('the wizard takes the zones from the schema and preselects the saved Auto mode', () => {
  const { wizard } = load(['js/wizard.js']).Corvane;
  assert.deepEqual(plain(wizard.zonesOf({ sections: { timezone: { values: ['Africa/Abidjan', 'UTC'] } } })), ['Africa/Abidjan', 'UTC']);
  assert.deepEqual(plain(wizard.zonesOf({ sections: {} })), []);
  const cfg = (auto, over = {}) => ({ evcs: { auto_mode_type: auto }, controls: {}, ...over });
  assert.equal(wizard.savedAutoMode(cfg('feed_in'), false), 'feed_in');
  assert.equal(wizard.savedAutoMode(cfg('battery_powered'), true), 'battery_powered');
  assert.equal(wizard.savedAutoMode({ controls: { auto_mode_type: 'feed_in' }, evcs: {} }, false), null);
  // Off the GX, GX control needs its MQTT connection: the Modbus EVCS server
  // alone, or no GX connection at all (the built-in settings), cannot have it.
  const modbusOnly = { modbus_server: { enabled: true }, victron_mqtt: { enabled: false } };
  const builtIn = { modbus_server: { enabled: false }, victron_mqtt: { enabled: false } };
  const overMqtt = { modbus_server: { enabled: false }, victron_mqtt: { enabled: true } };
  for (const [over, offGx, onGx] of [[modbusOnly, 'battery_powered', 'gx_controlled'], [builtIn, 'battery_powered', 'gx_controlled'],
    [overMqtt, 'gx_controlled', 'gx_controlled']]) {
    assert.equal(wizard.savedAutoMode(cfg('gx_controlled', over), false), offGx, JSON.stringify(over));
    assert.equal(wizard.savedAutoMode(cfg('gx_controlled', over), true), onGx, JSON.stringify(over));
  }
});
