// What an owner does on the Charging view, each step acting only on a state
// the page was waited for: the view live, Autostart off, a charge mode, and
// charging started or stopped. Each waits until the page shows what the
// service reports (a control that a snapshot has set and that is enabled)
// before it reads it, and then for the service to report the change.

export const live = (page) =>
  page.waitForFunction(() => document.getElementById('state-title').textContent === 'Live');

// Autostart off, so that charging starts and stops only by the test's
// clicks (a vehicle plugging in starts nothing of itself).
export async function autostartOff(page) {
  await live(page);
  await page.waitForFunction(() => {
    const s = window.Corvane.app.live.st.snapshot;
    const box = document.getElementById('autostart');
    return !!s && !box.disabled && box.checked === (s.auto_start === 1);
  });
  if (await page.isChecked('#autostart')) await page.click('#autostart');
  await page.waitForFunction(() => window.Corvane.app.live.st.snapshot.auto_start === 0);
}

// Mode `n` (0 Manual, 1 Auto, 2 Scheduled), confirmed by a snapshot.
export async function mode(page, n) {
  await live(page);
  await page.waitForFunction(() => {
    const s = window.Corvane.app.live.st.snapshot;
    const shown = s && document.querySelector(`.mode-button[data-mode="${s.mode}"]`);
    return !!shown && !shown.disabled && shown.getAttribute('aria-pressed') === 'true';
  });
  if ((await page.evaluate(() => window.Corvane.app.live.st.snapshot.mode)) === n) return;
  await page.click(`.mode-button[data-mode="${n}"]`);
  await page.waitForSelector(`.mode-button[data-mode="${n}"][aria-pressed="true"]`);
  await page.waitForFunction((m) => window.Corvane.app.live.st.snapshot?.mode === m, n);
}

// "Start charging" or "Stop charging", unless charging already is so: once
// the page offers it (live, the button enabled and naming the state the
// service reports), then its confirmation in a snapshot. Nothing else may
// start or stop charging meanwhile (Autostart off).
export async function startStop(page, label) {
  const to = label === 'Start charging' ? 1 : 0;
  await live(page);
  await page.waitForFunction(() => {
    const s = window.Corvane.app.live.st.snapshot;
    const b = document.getElementById('startstop');
    return !!s && !b.disabled && b.textContent === (s.start_stop === 1 ? 'Stop charging' : 'Start charging');
  });
  if ((await page.evaluate(() => window.Corvane.app.live.st.snapshot.start_stop)) === to) return;
  await page.click('#startstop');
  await page.waitForFunction((v) => window.Corvane.app.live.st.snapshot.start_stop === v, to);
}
