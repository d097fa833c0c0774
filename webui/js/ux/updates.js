// The Updates view: the running version and update status, "Check now", the
// release list with its notes, installing a release after a confirmation,
// the signed-bundle upload with its progress, and the wait for the restarted
// service.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const BUSY_ERROR = 'An earlier update is still being checked; try again in a few minutes.';
  const BUNDLE_SUFFIX = '.corvane-update';
  const NO_SOURCE =
    'No release source is set up, so Corvane cannot look for new releases.';
  const NOTHING_TO_CHECK = 'Nothing to check: no release source is set up. Name a repository in Settings first.';
  const UPLOAD_INTRO = {
    none: 'Without a release source, install a signed update bundle (a file ending in .corvane-update).',
    source: 'A signed update bundle (a file ending in .corvane-update) installs without the release source, ' +
      'for example on a device without internet access.',
  };

  // Why a check or a listing failed, in words, from the service's error
  // text; null when the text is none the page knows (it is then shown as
  // it came, once).
  const REASONS = [
    [/name resolution failed/, () => 'the address of the release source could not be found'],
    [/timed out/, () => 'the release source did not answer in time'],
    [/connection failed: .*refused/i, () => 'the release source refused the connection'],
    [/TLS handshake failed|certificate/, () => 'the certificate of the release source could not be verified'],
    [/connection not established/, () => 'no connection to the release source could be made'],
    [/API error: 404\b/, () => 'the repository was not found (HTTP 404)'],
    [/API error: (401|403)\b/, (m) => 'the repository refused access (HTTP ' + m[1] + '); check the access token in Settings'],
    [/(?:API error: |HTTP status )(\d{3})\b/, (m) => 'the release source answered with an error (HTTP ' + m[1] + ')'],
    [/Invalid (GitHub|GitLab) repository URL/, (m) => 'the repository address is not a valid ' + m[1] + ' repository address'],
    [/larger than \d+ bytes/, () => 'the answer of the release source was too large'],
  ];
  function failureReason(text) {
    for (const [re, words] of REASONS) {
      const m = re.exec(String(text || ''));
      if (m) return words(m);
    }
    return null;
  }

  // Sizes in binary units, named as such: "100 MiB", "64 KiB", "2.1 MiB".
  function size(n) {
    const v = Number(n) || 0;
    if (v >= 1048576) return (v / 1048576).toFixed(v % 1048576 ? 1 : 0) + ' MiB';
    if (v >= 1024) return (v / 1024).toFixed(v % 1024 ? 1 : 0) + ' KiB';
    return v + (v === 1 ? ' byte' : ' bytes');
  }
  const seconds = (n) => n + (n === 1 ? ' second' : ' seconds');
  // A transfer's progress, to a tenth: "2.1 MiB".
  const mib = (n) => (n / 1048576).toFixed(1) + ' MiB';
  // The kind of failure and its figures an error answer carries, or null.
  const failureOf = (payload) =>
    payload && payload.failure && typeof payload.failure === 'object' ? payload.failure : null;

  // An install that failed before anything was replaced, in the owner's
  // words, one set for a release from the release source and an uploaded
  // bundle alike: what failed, said of `subject` (the release or the file),
  // and that nothing was installed. The service names the kind of failure
  // and the limit it ran into; its own text goes after the words.
  const NOTHING_INSTALLED = 'Nothing was installed; Corvane runs on as before.';
  const AGAIN = { bundle: ' Download it again.', release: ' Try the update again later.' };
  const INSTALL_FAULTS = {
    not_a_bundle: (s) => s + ' is not a Corvane update bundle: it does not hold a signed Corvane package with ' +
      'its checksum list and signature. It may be another file renamed, or damaged on the way.',
    other_platform: (s) => s + ' is a Corvane update for another kind of device. Choose the bundle built for this one.',
    no_package: (s) => s + ' has no package for this kind of device.',
    incomplete_release: (s, kind) => s + ' is incomplete: it lacks a file that an update needs (its package, ' +
      'checksum list or signature, or where to download one).' + AGAIN[kind],
    too_large: (s, kind, f) => s + ' is larger than an update can be' + (f.limit_bytes ? ' (' + size(f.limit_bytes) + ')' : '') + '.',
    not_newer: (s) => s + ' is not newer than the running version.',
    untrusted: (s) => s + ' does not carry a signature that Corvane trusts, so it cannot be shown to come ' +
      'from Corvane\u2019s makers.',
    damaged: (s, kind) => s + ' is damaged: its package does not match its checksum list.' + AGAIN[kind],
    stalled: (s, kind, f) => s + ' could not be downloaded: the download stalled, nothing arrived for ' +
      seconds(f.limit_seconds) + '.' + AGAIN[kind],
    too_slow: (s, kind, f) => s + ' could not be downloaded: the download was too slow, less than ' +
      size(f.limit_bytes) + ' arrived in ' + seconds(f.window_seconds) + '.' + AGAIN[kind],
    http_status: (s, kind, f) => s + ' could not be downloaded: the release source answered with an error (HTTP ' +
      f.status + ').',
    no_space: (s) => 'Corvane could not install ' + s + ': the device has no room left for it.',
  };
  // `failure`: the service's {kind, figures}, or none; `text`: its message.
  function installFailure(subject, kind, failure, text) {
    const why = String(text || '').replace(/^Update error: /, '');
    const words = failure && INSTALL_FAULTS[failure.kind];
    let what = words ? words(subject, kind, failure) : null;
    if (!what && kind === 'release' && failureReason(why)) what = subject + ' could not be downloaded: ' + failureReason(why) + '.';
    if (!what) what = 'Corvane could not ' + (kind === 'bundle' ? 'check ' : 'install ') + subject + '.';
    return 'Not installed: ' + what + ' ' + NOTHING_INSTALLED;
  }
  // A bundle upload refused before anything was installed: the service says
  // what was wrong with the file ("Validation error: update_bundle - ...",
  // or a body too large) and its kind; null for a refusal of another kind.
  function bundleRefusal(fileName, status, payload) {
    const error = payload && typeof payload.error === 'string' ? payload.error : '';
    const failure = failureOf(payload);
    if (status === 400 && error === 'missing file field')
      return 'Not installed: ' + fileName + ' is empty. Choose the update bundle again. ' + NOTHING_INSTALLED;
    if (status === 413 || /^Validation error: update_bundle - /.test(error)) {
      const kind = failure || (status === 413 ? { kind: 'too_large' } : null);
      return installFailure(fileName, 'bundle', kind, error.replace(/^Validation error: update_bundle - /, ''));
    }
    return null;
  }

  // The update the watchdog rolled back, in one sentence with its time.
  function rollbackText(r, format) {
    return 'The update to ' + bare(r.failed_version) + ' did not start (' + r.reason + ') and was rolled back to ' +
      bare(r.restored_version) + ' on ' + format(r.time) + '.';
  }
  // Whether a release tag is the one that was rolled back.
  function isRolledBack(r, tag) {
    return !!r && (tag === r.failed_release || bare(tag) === bare(r.failed_version));
  }
  // The download under way: "2.1 MiB of 5.8 MiB (36 %)", and whether it
  // stalls, with both limits that end it.
  function downloadText(d) {
    const part = d.total_bytes
      ? mib(d.received_bytes) + ' of ' + mib(d.total_bytes) + ' (' + Math.floor((100 * d.received_bytes) / d.total_bytes) + ' %)'
      : mib(d.received_bytes);
    if (d.stalled) {
      const floor = d.min_bytes
        ? ', or when less than ' + size(d.min_bytes) + ' arrives in ' + seconds(d.min_bytes_window_seconds)
        : '';
      return 'The download has stalled at ' + part + ': nothing has arrived for ' + seconds(d.idle_seconds) +
        '. Corvane gives up when nothing arrives for ' + seconds(d.stall_limit_seconds) + floor + '.';
    }
    return 'Downloading: ' + part + '.';
  }

  // [major, minor, patch] of "v1.2.3" or "1.2.3"; null for other texts.
  function parseVersion(text) {
    const m = /^v?(\d+)\.(\d+)\.(\d+)$/.exec(String(text || '').trim());
    return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
  }
  // <0, 0, >0 like a comparator; null when either is not a version.
  function compareVersions(a, b) {
    const x = parseVersion(a);
    const y = parseVersion(b);
    if (!x || !y) return null;
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
    return 0;
  }
  const bare = (tag) => String(tag || '').replace(/^v(?=\d)/, '');

  // The question asked before an install names both versions.
  function installQuestion(current, target) {
    const cmp = compareVersions(target, current);
    const older = cmp !== null && cmp < 0 ? ' This is older than the running version.' : '';
    const same = cmp === 0 ? ' This is the version that is running now.' : '';
    return (
      'Install Corvane ' + bare(target) + ' in place of ' + bare(current) + '?' + older + same +
      ' Corvane restarts to finish the update; charging control pauses until it is back.'
    );
  }

  // Release notes arrive as HTML made by the service from Markdown. They are
  // parsed inertly and only harmless elements and attributes are kept.
  const DROP = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'LINK', 'META', 'BASE', 'FORM', 'INPUT',
    'BUTTON', 'TEXTAREA', 'SELECT', 'FRAME', 'FRAMESET', 'SVG', 'MATH', 'TEMPLATE']);
  function cleanNotes(html, doc) {
    const t = doc.createElement('template');
    t.innerHTML = String(html || '');
    const walk = (node) => {
      for (const child of Array.from(node.children)) {
        const tag = child.tagName.toUpperCase();
        // Task lists keep their boxes, shown only.
        const taskBox = tag === 'INPUT' && (child.getAttribute('type') || '').toLowerCase() === 'checkbox';
        if (DROP.has(tag) && !taskBox) {
          child.remove();
          continue;
        }
        for (const attr of Array.from(child.attributes)) {
          const name = attr.name.toLowerCase();
          const value = attr.value.replace(/[\u0000-\u0020]/g, '').toLowerCase();
          if (name.startsWith('on') || name === 'style' || name === 'srcset' ||
              ((name === 'href' || name === 'src' || name === 'xlink:href' || name === 'action') &&
               !/^(https?:|mailto:|#|\/(?!\/))/.test(value) && value !== '')) {
            child.removeAttribute(attr.name);
          }
        }
        if (taskBox) child.setAttribute('disabled', '');
        if (child.tagName === 'A') {
          child.setAttribute('target', '_blank');
          child.setAttribute('rel', 'noopener noreferrer');
        }
        walk(child);
      }
    };
    walk(t.content);
    return t.content;
  }

  function createUpdatesView(doc) {
    const $ = (id) => doc.getElementById(id);
    const state = { status: null, releases: [], busy: false, loaded: false, checking: false, checkedNoSource: false };

    function setSummary(text, tone) {
      const el = $('update-summary');
      C.dom.setText(el, text);
      el.dataset.tone = tone || '';
    }
    function fact(list, label, value) {
      list.appendChild(C.dom.make('dt', label));
      list.appendChild(C.dom.make('dd', value));
    }

    // A failure in one sentence, with the service's own text once, behind
    // "Details", for support.
    function setFailure(el, lead, text) {
      const why = failureReason(text);
      C.dom.clear(el);
      el.dataset.tone = 'error';
      el.appendChild(doc.createTextNode(lead + (why || 'the release source could not be read') + '.'));
      const more = C.dom.make('details', null, 'update-detail');
      more.appendChild(C.dom.make('summary', 'Details'));
      more.appendChild(C.dom.make('p', text));
      el.appendChild(more);
    }

    // The release source by its name: the built-in feed, or the repository.
    function sourceText(s) {
      const src = s.source;
      if (!s.configured || !src) return 'Not configured';
      if (src.kind === 'feed') return 'Corvane\u2019s release feed (' + src.name + ')';
      const where = src.kind === 'github' ? 'GitHub' : 'GitLab';
      return src.name ? where + ' repository ' + src.name : where + ' repository';
    }

    // The newest release as far as the last check knows it.
    function newestText(s) {
      if (s.latest_version) return bare(s.latest_version);
      if (!s.last_check) return 'Not checked yet';
      return s.error ? 'Unknown: the last check failed' : 'None found';
    }

    // One sentence for each state: checking, failed, newer available, up
    // to date, nothing found, not checked yet.
    function renderSummary() {
      const s = state.status;
      if (state.checking) setSummary('Checking for a new release\u2026', 'info');
      else if (!s.configured) setSummary(state.checkedNoSource ? NOTHING_TO_CHECK : NO_SOURCE, state.checkedNoSource ? 'info' : '');
      else if (s.error) setFailure($('update-summary'), 'The check failed: ', s.error);
      else if (s.update_available && isRolledBack(s.rollback, s.latest_version)) {
        setSummary('Corvane ' + bare(s.latest_version) + ' is available, but it did not start on this device and was rolled back.', 'warning');
      } else if (s.update_available) setSummary('Corvane ' + bare(s.latest_version) + ' is available.', 'info');
      else if (s.latest_version) setSummary('Corvane is up to date: ' + bare(s.latest_version) + ' is the newest release.', 'ok');
      else if (s.last_check) setSummary('The release source lists no release for Corvane yet.', '');
      else setSummary('No check has been made yet. Use Check now to look for a new release.', '');
    }

    function renderStatus() {
      const s = state.status;
      const list = $('update-facts');
      C.dom.clear(list);
      if (!s) return;
      fact(list, 'Running version', s.current_version);
      fact(list, 'Newest release', newestText(s));
      fact(list, 'Last check', s.last_check ? C.installationTime.format(s.last_check) : 'Never');
      fact(list, 'Release source', sourceText(s));
      const latest = $('update-install-latest');
      latest.hidden = !s.update_available;
      if (s.update_available) {
        C.dom.setText(latest, 'Install ' + bare(s.latest_version) + (isRolledBack(s.rollback, s.latest_version) ? ' again' : ''));
      }
      const notice = $('update-rollback');
      notice.hidden = !s.rollback;
      if (s.rollback) C.dom.setText($('update-rollback-text'), rollbackText(s.rollback, C.installationTime.format));
      renderSummary();
      C.dom.setText($('update-upload-intro'), s.configured ? UPLOAD_INTRO.source : UPLOAD_INTRO.none);
      // The header's form of the version, as on every other view.
      C.dom.setText($('app-version'), 'v' + s.current_version);
    }

    function renderReleases() {
      const list = $('update-releases');
      C.dom.clear(list);
      const current = state.status && state.status.current_version;
      for (const r of state.releases) {
        const item = C.dom.make('li', null, 'release');
        const head = C.dom.make('div', null, 'release-head');
        const title = C.dom.make('h3', bare(r.tag));
        if (r.name && !r.name.includes(bare(r.tag))) {
          title.appendChild(C.dom.make('span', ' ' + r.name, 'release-name'));
        }
        head.appendChild(title);
        const running = current && compareVersions(r.tag, current) === 0;
        if (running) head.appendChild(C.dom.make('span', 'Running', 'pill pill-ok'));
        if (r.prerelease) head.appendChild(C.dom.make('span', 'Pre-release', 'pill pill-warning'));
        if (r.draft) head.appendChild(C.dom.make('span', 'Draft', 'pill'));
        const rolledBack = isRolledBack(state.status && state.status.rollback, r.tag);
        if (rolledBack) head.appendChild(C.dom.make('span', 'Rolled back', 'pill pill-warning'));
        item.appendChild(head);
        if (rolledBack) {
          item.appendChild(C.dom.make('p', 'This release did not start on this device and was rolled back on ' +
            C.installationTime.format(state.status.rollback.time) + '. Install it again only to retry.', 'release-warning'));
        }
        if (r.published_at) item.appendChild(C.dom.make('p', 'Published ' + C.installationTime.format(r.published_at), 'muted'));
        if (r.body_html) {
          const notes = C.dom.make('div', null, 'release-notes');
          notes.appendChild(cleanNotes(r.body_html, doc));
          item.appendChild(notes);
        } else {
          item.appendChild(C.dom.make('p', 'No release notes.', 'muted'));
        }
        if (!running) {
          const b = C.dom.make('button', 'Install ' + bare(r.tag) + (rolledBack ? ' again' : ''), 'install-release');
          b.type = 'button';
          b.dataset.tag = r.tag;
          b.disabled = state.busy;
          b.addEventListener('click', () => install(r.tag));
          const actions = C.dom.make('div', null, 'actions');
          actions.appendChild(b);
          item.appendChild(actions);
        }
        list.appendChild(item);
      }
    }

    async function loadStatus() {
      try {
        state.status = await C.api.getJson('/api/update/status', { cache: 'no-store' });
        renderStatus();
      } catch (e) {
        setSummary(e.message, 'error');
      }
    }
    // Without a release source there is nothing to list: the listing is not
    // asked for (the service would answer it as a failure).
    function noSource() {
      return !!state.status && state.status.configured === false;
    }
    function showNoSource() {
      const msg = $('update-releases-message');
      state.releases = [];
      renderReleases();
      C.dom.clear(msg);
      msg.dataset.tone = '';
      msg.appendChild(doc.createTextNode('To list releases here, '));
      const a = C.dom.make('a', 'name a repository in Settings');
      a.href = '#view=config&config-tab=corvane';
      msg.appendChild(a);
      msg.appendChild(doc.createTextNode(' (Release Repository Updates, Repository URL), or install a signed bundle below.'));
    }

    async function loadReleases() {
      if (noSource()) {
        showNoSource();
        return;
      }
      const msg = $('update-releases-message');
      C.dom.setText(msg, 'Loading releases…');
      msg.dataset.tone = '';
      try {
        const list = await C.api.getJson('/api/update/releases', { cache: 'no-store' });
        state.releases = Array.isArray(list) ? list : [];
        C.dom.setText(msg, state.releases.length ? '' : 'The release source lists no releases.');
      } catch (e) {
        state.releases = [];
        setFailure(msg, 'The releases could not be listed: ', e.message);
      }
      renderReleases();
    }

    // A check that failed says why above; the list, which would fail the
    // same way, is not asked for.
    function listAfterFailedCheck() {
      const msg = $('update-releases-message');
      state.releases = [];
      renderReleases();
      C.dom.setText(msg, 'Releases show here once the release source answers.');
      msg.dataset.tone = '';
    }

    async function check() {
      const b = $('update-check');
      b.disabled = true;
      state.checking = true;
      state.checkedNoSource = false;
      if (state.status) renderSummary();
      try {
        // A source named in Settings since the view opened counts.
        state.status = await C.api.getJson('/api/update/status', { cache: 'no-store' });
        if (noSource()) {
          state.checking = false;
          state.checkedNoSource = true;
          renderStatus();
          showNoSource();
          const link = $('update-releases-message').querySelector('a');
          if (link) link.focus();
          return;
        }
        state.status = await C.api.sendJson('POST', '/api/update/check');
        state.checking = false;
        renderStatus();
        if (state.status.error) listAfterFailedCheck();
        else await loadReleases();
      } catch (e) {
        state.checking = false;
        setSummary(e.message, 'error');
      } finally {
        state.checking = false;
        b.disabled = false;
      }
    }

    function setBusy(busy) {
      state.busy = busy;
      for (const b of doc.querySelectorAll('#view-updates .install-release')) b.disabled = busy;
      $('update-install-latest').disabled = busy;
      $('update-upload').disabled = busy || !chosenFile();
      $('update-check').disabled = busy;
    }
    function progress(title, text, tone) {
      const box = $('update-progress');
      box.hidden = false;
      box.dataset.tone = tone || 'info';
      C.dom.setText($('update-progress-title'), title);
      C.dom.setText($('update-progress-text'), text);
      $('update-progress-link').hidden = true;
    }

    async function bootId() {
      try {
        const res = await C.api.rawFetch('/api/health', { cache: 'no-store' });
        return res.headers.get('x-corvane-boot-id');
      } catch (_) {
        return null;
      }
    }

    // After an installation: wait for the restarted service, then reload on
    // this view, where the new version shows.
    function waitForRestart(boot, what) {
      progress('Update installed', what + ' Corvane is restarting. The page will reload when it is back.', 'info');
      C.restart.waitForRestart({
        answer: { boot_id: boot },
        onText: () => {},
        onGiveUp: () => {
          progress('Still waiting for Corvane', 'The update was installed, but Corvane has not come back yet. ', 'warning');
          const a = $('update-progress-link');
          a.href = '/#view=updates';
          a.hidden = false;
        },
        go: () => {
          if (g.location.pathname === '/' && g.location.hash === '#view=updates') g.location.reload();
          else g.location.replace('/#view=updates');
        },
      });
    }

    // An install that failed: in words, the service's text after them.
    function failureWithDetail(el, words, detail) {
      C.dom.clear(el);
      el.appendChild(doc.createTextNode(words));
      const more = C.dom.make('details', null, 'update-detail');
      more.appendChild(C.dom.make('summary', 'Details'));
      more.appendChild(C.dom.make('p', detail));
      el.appendChild(more);
    }
    function showFailure(e, target) {
      if (e.status === 409 || e.message === 'Update error: ' + BUSY_ERROR) {
        progress('Another update is in progress', e.message, 'warning');
      } else {
        progress('The update was not installed', '', 'error');
        failureWithDetail($('update-progress-text'),
          installFailure('Corvane ' + bare(target), 'release', failureOf(e.payload), e.message), e.message);
      }
    }

    // While an install runs, the download's progress from the update status
    // once a second.
    function followDownload(target, done) {
      const bar = $('update-progress-bar');
      const tick = async () => {
        if (done.value) return;
        let s = null;
        try {
          s = await C.api.getJson('/api/update/status', { cache: 'no-store' });
        } catch (_) {
          s = null;
        }
        if (done.value) return;
        const d = s && s.download;
        if (d) {
          bar.hidden = false;
          if (d.total_bytes) {
            bar.max = d.total_bytes;
            bar.value = d.received_bytes;
          } else {
            bar.removeAttribute('value');
          }
          progress('Installing ' + bare(target), downloadText(d), d.stalled ? 'warning' : 'info');
        }
        g.setTimeout(tick, 1000);
      };
      g.setTimeout(tick, 500);
    }

    async function install(tag) {
      if (state.busy) return;
      const current = state.status ? state.status.current_version : '';
      const target = tag || (state.status && state.status.latest_version) || 'the newest release';
      const rollback = state.status && state.status.rollback;
      const again = isRolledBack(rollback, target)
        ? ' It did not start on this device and was rolled back on ' + C.installationTime.format(rollback.time) + '.'
        : '';
      if (!(await C.confirmAction(installQuestion(current, target) + again))) return;
      setBusy(true);
      const boot = await bootId();
      progress('Installing ' + bare(target), 'Corvane is downloading the release, checking its signature and installing it.', 'info');
      const done = { value: false };
      followDownload(target, done);
      try {
        await C.api.sendJson('POST', '/api/update/apply', tag ? { version: tag } : {});
      } catch (e) {
        done.value = true;
        $('update-progress-bar').hidden = true;
        showFailure(e, target);
        setBusy(false);
        return;
      }
      done.value = true;
      $('update-progress-bar').hidden = true;
      waitForRestart(boot, 'Corvane ' + bare(target) + ' is installed.');
    }

    // The bundle upload.
    function chosenFile() {
      const input = $('update-file');
      return input && input.files && input.files.length ? input.files[0] : null;
    }
    function uploadMessage(text, tone) {
      const el = $('update-upload-message');
      C.dom.setText(el, text);
      el.dataset.tone = tone || '';
    }
    function send(file, allowDowngrade) {
      return new Promise((resolve) => {
        const xhr = new g.XMLHttpRequest();
        const bar = $('update-upload-bar');
        bar.hidden = false;
        bar.value = 0;
        xhr.upload.onprogress = (ev) => {
          if (!ev.lengthComputable) return;
          bar.max = ev.total;
          bar.value = ev.loaded;
          uploadMessage('Uploading ' + mib(ev.loaded) + ' of ' + mib(ev.total) + ' (' +
            Math.floor((100 * ev.loaded) / ev.total) + ' %)', 'info');
        };
        xhr.upload.onload = () => {
          bar.removeAttribute('value');
          uploadMessage('Uploaded. Corvane is checking the signature and installing the bundle…', 'info');
        };
        xhr.onload = () => {
          let payload = null;
          try {
            payload = xhr.responseText ? JSON.parse(xhr.responseText) : null;
          } catch (_) {
            payload = null;
          }
          resolve({ status: xhr.status, payload });
        };
        xhr.onerror = () => resolve({ status: 0, payload: null });
        xhr.open('POST', '/api/update/upload?allow_downgrade=' + (allowDowngrade ? 'true' : 'false'));
        const form = new g.FormData();
        form.append('file', file, file.name);
        xhr.send(form);
      });
    }

    async function upload(forceDowngrade) {
      const file = chosenFile();
      if (!file || state.busy) return;
      if (!file.name.endsWith(BUNDLE_SUFFIX)) {
        uploadMessage('Choose a signed update bundle: its name ends with ' + BUNDLE_SUFFIX + '.', 'error');
        return;
      }
      const allow = forceDowngrade || $('update-allow-downgrade').checked;
      const question = forceDowngrade
        ? 'Install the older version from ' + file.name + ' in place of ' + (state.status ? state.status.current_version : 'the running version') + '? Corvane restarts to finish it.'
        : 'Install the update bundle ' + file.name + '? Corvane checks its signature, installs it and restarts; charging control pauses until it is back.';
      if (!(await C.confirmAction(question))) return;
      $('update-downgrade').hidden = true;
      setBusy(true);
      const boot = await bootId();
      const { status, payload } = await send(file, allow);
      $('update-upload-bar').hidden = true;
      if (status === 401) {
        C.api.redirectToLogin();
        return;
      }
      if (status >= 200 && status < 300) {
        uploadMessage('Bundle installed.', 'ok');
        waitForRestart(boot, 'The bundle ' + file.name + ' is installed.');
        return;
      }
      setBusy(false);
      if (status === 409 && payload && payload.error === 'downgrade_confirmation_required') {
        uploadMessage(payload.message, 'warning');
        $('update-downgrade').hidden = false;
        return;
      }
      if (status === 0) {
        uploadMessage('The upload did not reach Corvane. Check the device connection and try again.', 'error');
      } else {
        const refusal = bundleRefusal(file.name, status, payload);
        const detail = payload && typeof payload.error === 'string' && payload.error ? payload.error : '';
        const text = refusal || detail || 'Upload failed (HTTP ' + status + ').';
        uploadMessage(text, status === 409 ? 'warning' : 'error');
        if (refusal && detail) failureWithDetail($('update-upload-message'), refusal, detail);
      }
    }

    function open() {
      loadStatus().then(loadReleases);
    }

    // The owner has read of the rollback: the notice goes, the list shows
    // the release plainly again.
    async function dismissRollback() {
      const r = state.status && state.status.rollback;
      if (!r) return;
      const b = $('update-rollback-dismiss');
      b.disabled = true;
      try {
        await C.api.sendJson('POST', '/api/update/rollback/dismiss', { nonce: r.nonce });
      } catch (_) {
        // A rollback since the view was read: the status below shows it.
      }
      b.disabled = false;
      await loadStatus();
      renderReleases();
    }

    function init() {
      $('update-check').addEventListener('click', check);
      $('update-install-latest').addEventListener('click', () => install(null));
      $('update-file').addEventListener('change', () => {
        $('update-upload').disabled = state.busy || !chosenFile();
        $('update-downgrade').hidden = true;
        uploadMessage('', '');
      });
      $('update-upload').addEventListener('click', () => upload(false));
      $('update-rollback-dismiss').addEventListener('click', dismissRollback);
      $('update-downgrade').addEventListener('click', () => upload(true));
      C.views.onOpen('updates', open);
    }
    return { init, open, install, upload, state };
  }

  C.updates = {
    parseVersion, compareVersions, installQuestion, cleanNotes, failureReason, bundleRefusal, installFailure,
    rollbackText, downloadText, size, BUSY_ERROR,
  };
  C.updatesView = {
    init() {
      if (!g.document || !g.document.getElementById('update-facts')) return;
      C.updatesView.view = createUpdatesView(g.document);
      C.updatesView.view.init();
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
