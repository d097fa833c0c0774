// Connection probes of the settings view; shown once the service offers them.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.configProbes = {
    async available() {
      try {
        await C.api.getJson('/api/config/recovery');
        return true;
      } catch (e) {
        return e.status !== 404;
      }
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
