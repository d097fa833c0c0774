// The API viewer follows the application's light or dark theme, finds the
// operations on the page's own origin, and shows the document with its
// groups and summaries in an owner's words.
(function () {
  'use strict';
  var dark = false;
  try {
    var saved = window.localStorage.getItem('corvane-theme');
    dark = saved ? saved === 'dark' : !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch (e) {
    dark = false;
  }
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  var viewer = document.getElementById('api-viewer');
  if (!viewer) return;
  viewer.setAttribute('server-url', window.location.origin);
  viewer.setAttribute('default-api-server', window.location.origin);
  if (dark) {
    viewer.setAttribute('theme', 'dark');
    viewer.setAttribute('bg-color', '#11161c');
    viewer.setAttribute('text-color', '#d7dee7');
  }

  // The groups of operations by names an owner reads: the document tags
  // each operation with the service's module ("crate::web::control").
  var GROUPS = {
    auth: 'Sign-in', config: 'Settings', config_probe: 'Settings checks', control: 'Charging control',
    demo: 'Demo charger', history: 'History and sessions', integration_probe: 'Charger check', logs: 'Logs',
    setup: 'First-run setup', support_bundle: 'Support bundle', pricing: 'Pricing', gx_pairing: 'GX pairing',
  };
  var WORDS = { gx: 'GX', vrm: 'VRM', api: 'API', evcs: 'EVCS', mqtt: 'MQTT' };
  function groupName(tag) {
    var last = String(tag).split('::').pop();
    if (GROUPS[last]) return GROUPS[last];
    var words = last.split('_').map(function (w) { return WORDS[w] || w; });
    var text = words.join(' ');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // Links of the source's own documentation ("[`crate::config::Config`]")
  // mean nothing here: the name is kept, in code type, without the path.
  function plainLinks(text) {
    return String(text)
      .replace(/\s*\(\[`crate::[^`]*`\]\)/g, '')
      .replace(/\[`crate::(?:[A-Za-z0-9_]+::)*([^`]*)`\]/g, '`$1`');
  }

  // The list names each operation by its summary: a long one keeps its
  // first sentence there and gives the rest to the description, and one
  // that leads into the description's list (ending in ":") ends as a
  // sentence.
  function splitSummary(op) {
    if (typeof op.summary !== 'string') return;
    var text = op.summary.replace(/\s*\n\s*/g, ' ').trim();
    var rest = '';
    var cut = text.search(/\.\s/);
    if (text.length > 80 && cut > 0) {
      rest = text.slice(cut + 1).trim();
      text = text.slice(0, cut + 1);
    } else if (/:$/.test(text)) {
      rest = '';
      text = text.replace(/:$/, '.');
    }
    op.summary = text;
    if (rest) op.description = rest + (op.description ? '\n\n' + op.description : '');
  }

  function forViewer(doc) {
    var info = doc.info || {};
    if (info.license && !info.license.name) delete info.license;
    var paths = doc.paths || {};
    Object.keys(paths).forEach(function (path) {
      var item = paths[path] || {};
      Object.keys(item).forEach(function (method) {
        var op = item[method];
        if (!op || typeof op !== 'object') return;
        if (Array.isArray(op.tags)) op.tags = op.tags.map(groupName);
        splitSummary(op);
        if (typeof op.description === 'string') op.description = plainLinks(op.description);
      });
    });
    return doc;
  }

  // The document is read once here and handed to the viewer as shown.
  var url = viewer.getAttribute('data-spec-url') || '/openapi.json';
  var ready = window.customElements ? window.customElements.whenDefined('rapi-doc') : Promise.resolve();
  fetch(url, { credentials: 'same-origin' })
    .then(function (r) {
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    })
    .then(function (doc) {
      return ready.then(function () {
        viewer.loadSpec(forViewer(doc));
      });
    })
    .catch(function () {
      ready.then(function () {
        viewer.loadSpec(url);
      });
    });
})();
