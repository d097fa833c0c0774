// The settings view: opens on "#view=config" (the page from "config-tab"),
// keeps the draft while the operator moves between pages and views, marks
// unsaved changes and asks before the browser leaves the page with them
// (unless they are kept for after a sign-in that ended).
// Also shows, on every view, saved settings that wait for a restart, and
// on every other view, unsaved settings kept over a sign-in that wait for
// Settings to be opened.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  let tab = null;

  function changedPages(draft) {
    const pages = new Set();
    for (const p of draft.changedPaths()) {
      const page = C.settingsMap.pageOfField(draft.schema, p === C.configDraft.CONFIRM ? 'web' : p);
      if (page) pages.add(page);
    }
    return Array.from(pages);
  }

  function renderTabs() {
    const draft = C.configDraft.current;
    C.settingsPages.renderTabs(C.settingsMap.PAGES, tab, draft ? changedPages(draft) : [], pick);
  }

  function showTab(page) {
    tab = page;
    const draft = C.configDraft.current;
    renderTabs();
    for (const [id, pages] of [['product-metrics', ['corvane']], ['vrm-pricing', ['corvane']], ['gx-pairing', ['victron_gx']]]) {
      const el = C.dom.$(id);
      if (el) el.dataset.page = pages.includes(page) ? 'on' : 'off';
    }
    if (!draft) return;
    C.configForm.render(draft, page);
    if (page === 'corvane') {
      C.productMetrics.render();
      C.vrmPricing.refresh();
    }
    if (page === 'victron_gx') C.gxPairing.update(draft, true);
  }

  function pick(page) {
    if (g.history && g.history.replaceState) g.history.replaceState(null, '', '#view=config&config-tab=' + encodeURIComponent(page));
    showTab(page);
  }

  let lastDirty = null;
  function onDirty(dirty) {
    const el = C.dom.$('settings-dirty');
    if (el) el.hidden = !dirty;
    const d = C.dom.$('settings-discard');
    if (d) d.hidden = !dirty;
    // A new edit: what the last save said is no longer the news.
    if (dirty && !lastDirty) C.configActions.clearOutcome();
    renderTabs();
    lastDirty = dirty;
    const draft = C.configDraft.current;
    if (draft && tab === 'victron_gx') C.gxPairing.update(draft, false);
  }

  // Unsaved settings kept over a sign-in come back when Settings opens;
  // elsewhere (signed in again from Charging) a note says they wait.
  function renderWaiting() {
    const el = C.dom.$('draft-waiting');
    if (!el) return;
    const on = C.views.parseHash(g.location.hash) !== 'config' && C.configDraft.waiting();
    if (on && el.hidden) {
      C.dom.clear(el);
      el.appendChild(g.document.createTextNode('Unsaved settings wait in Settings. '));
      const a = C.dom.make('a', 'Open Settings');
      a.href = '#view=config';
      el.appendChild(a);
    }
    el.hidden = !on;
  }

  async function open() {
    const draft = C.configDraft.current;
    const page = C.settingsMap.tabFromHash(g.location.hash);
    if (draft && draft.dirty()) {
      showTab(page);
      C.configActions.loadRecovery();
      return;
    }
    tab = page;
    renderTabs();
    await C.configActions.load();
  }

  // Whether a health answer says the service runs in settings recovery;
  // null while it says neither (starting, stopping).
  function recoveryOf(h) {
    if (!h) return null;
    if (h.status === 'config_recovery' || h.driver_state === 'ConfigRecovery') return true;
    return h.driver_state === 'Running' || h.driver_state === 'SetupRequired' ? false : null;
  }

  // An open Settings view follows the service into settings recovery and
  // out of it (a restart), as the health checks see it; once for each
  // change, so that a view that cannot tell does not reload on and on.
  let followed = null;
  function followRecovery(live) {
    const now = recoveryOf(live.st.health);
    const shows = C.configActions.showsRecovery();
    if (now === null || shows === null) return;
    if (now === shows) {
      followed = null;
      return;
    }
    if (C.views.current() !== 'config' || followed === now) return;
    followed = now;
    C.configActions.followRecovery();
  }

  // Settings saved, replaced or reset in another tab of this browser (a
  // save, "Change charger"): an open view follows, as it follows the service
  // into recovery. One that is not open reads them when it opens, unless
  // it holds changes: then it says so now, to be seen there.
  function followElsewhere(news) {
    if (!news || !news.elsewhere || !C.configDraft.current) return;
    const draft = C.configDraft.current;
    if (C.views.current() !== 'config' && !draft.dirty()) return;
    C.configActions.followElsewhere();
  }

  C.settingsController = {
    init() {
      const live = C.app && C.app.live;
      if (live) live.on('state', () => followRecovery(live));
      C.api.onSettingsChanged(followElsewhere);
      C.configForm.onDirty(onDirty);
      C.configActions.onLoaded(() => showTab(tab || C.settingsMap.tabFromHash(g.location.hash)));
      C.configActions.onPage(pick);
      C.configActions.onSettled(() => onDirty(false));
      C.views.onOpen('config', open);
      renderWaiting();
      g.addEventListener('hashchange', () => {
        renderWaiting();
        if (C.views.current() !== 'config') return;
        const page = C.settingsMap.tabFromHash(g.location.hash);
        if (page !== tab) showTab(page);
      });
      const on = (id, ev, fn) => {
        const el = C.dom.$(id);
        if (el) el.addEventListener(ev, fn);
      };
      on('settings-save', 'click', () => C.configActions.save());
      on('settings-discard', 'click', () => C.configActions.discard());
      on('settings-reset', 'click', () => C.configActions.reset());
      on('settings-upload', 'click', () => C.dom.$('settings-upload-file').click());
      on('settings-upload-file', 'change', (ev) => {
        const f = ev.target.files && ev.target.files[0];
        ev.target.value = '';
        C.configActions.upload(f);
      });
      on('settings-advanced', 'change', (ev) => C.configForm.setAdvanced(ev.target.checked));
      on('settings-form', 'submit', (ev) => ev.preventDefault());
      // Leaving for the sign-in page (the sign-in ended) keeps the draft's
      // changes for after it: nothing is lost, so nothing asks.
      C.api.askBeforeLeaving(() => {
        const d = C.configDraft.current;
        return !!(d && d.dirty());
      }, () => C.configDraft.keep(C.configDraft.current));
    },
    showTab,
    renderWaiting,
    dirty: () => lastDirty,
  };
})(typeof window !== 'undefined' ? window : globalThis);
