// Loading the configuration for the settings view.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  async function load() {
    const msg = C.dom.$('settings-message');
    try {
      const r = await C.api.getJson('/api/config', { full: true });
      C.configDraft.config = r.payload;
      C.configDraft.revision = r.headers.get('x-corvane-schedule-revision');
      C.configForm.render(r.payload);
      C.dom.setText(msg, '');
    } catch (e) {
      C.dom.setText(msg, e.status === 404 ? 'Not available in this version yet' : e.message);
    }
  }
  C.configActions = { load };
})(typeof window !== 'undefined' ? window : globalThis);
