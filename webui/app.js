// Start-up of the application page: the views, the live status channel, the
// staleness monitor, the controls and the health polling.
(function (g) {
  'use strict';
  const C = g.Corvane;

  function start() {
    const live = C.createLive();
    const ux = C.createUx(live);
    const controls = C.createControls(live);
    C.app = { live, ux, controls };

    const showReadings = (s) => {
      C.dashboardFacts.render(s);
      C.energyFlow.render(s);
      C.vehicle.render(s);
      C.scheduleContext.update(s);
    };
    live.on('snapshot', (s) => {
      showReadings(s);
      C.chart.addLive(s);
    });
    // The kept readings again, once the service said that they are of the
    // charger set up.
    live.on('restored', showReadings);
    // What follows the service whether a charger answers or not: the past
    // sessions (a save that let go of the charger ended one), the demo
    // charger's card and the settings that wait for a restart.
    // The notes too, of the latest document (never of readings kept from
    // before it), the GX view kept across a restart among them: see
    // status-notes.js.
    live.on('received', (s) => {
      C.statusNotes.render(s, C.dashboardState.qualifies(s));
      C.sessions.noteSnapshot(s);
      C.dummy.follow(s);
      C.restartPending.follow(s);
    });
    // No readings of the charger set up (none is set up, another one is, or
    // the page cannot tell yet which one is): nothing of a charger removed
    // stays on the page; the GX's site figures and the service's warnings
    // still hold.
    live.on('cleared', (s) => {
      C.dashboardFacts.clear();
      C.statusNotes.render({ config_warnings: s.config_warnings, gx_view_held: s.gx_view_held });
      C.energyFlow.render(s);
      C.vehicle.render({});
    });

    C.theme.init();
    ux.init();
    controls.init();
    C.views.onOpen('dashboard', () => C.sessions.load());
    C.planner.init();
    C.healthView.init();
    C.settingsController.init();
    C.logsView.init();
    C.support.init();
    C.updatesView.init();
    C.gxChargerLink.init();
    C.views.init();
    C.chart.init();
    C.dummy.init();
    live.start();

    // A page hidden for a while pauses its live updates and gives up its
    // streams, also when it was opened hidden (a tab opened in the
    // background).
    let hideTimer = null;
    const hidden = () => {
      if (hideTimer !== null) return;
      hideTimer = C.timers.setTimeout(() => {
        live.pause();
        C.logsView.suspend();
      }, C.dashboardState.TIMING.HIDDEN_PAUSE_MS);
    };
    g.document.addEventListener('visibilitychange', () => {
      if (g.document.hidden) {
        hidden();
      } else {
        if (hideTimer !== null) C.timers.clearTimeout(hideTimer);
        hideTimer = null;
        live.resume();
        C.logsView.wake();
      }
    });
    if (g.document.hidden) hidden();
  }

  if (g.document.readyState === 'loading') g.document.addEventListener('DOMContentLoaded', start);
  else start();
})(window);
