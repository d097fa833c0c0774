// The settings view: schema tabs, the saved configuration, product metrics.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  async function open() {
    try {
      const schema = await C.api.getJson('/api/config/schema');
      C.settingsPages.renderTabs(C.settingsMap.tabsOf(schema), (tab) => {
        g.location.hash = 'view=config&config-tab=' + encodeURIComponent(tab);
      });
    } catch (_) {
      C.settingsPages.renderTabs([], () => {});
    }
    await C.configActions.load();
    const form = C.dom.$('settings-form');
    if (form) form.prepend(C.settingsIntegration.link());
    C.showEndpoint(C.dom.$('product-metrics'), '/api/product-metrics', 'Usage and diagnostics');
  }
  C.settingsController = {
    init() {
      C.views.onOpen('config', open);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
