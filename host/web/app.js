'use strict';
// The setup page: polls the host's status, shows it, and turns clicks into control API calls.
// It decides nothing about the connection itself; every rule of substance lives in the host.

// The rules that decide what the page shows. They read plain values only, so that they can be
// checked without a browser.
const TavlinRules = (() => {
  const PHASE_KEYS = {
    idle: 'phaseIdle',
    closed: 'phaseClosed',
    starting: 'phaseStarting',
    ready: 'phaseReady',
    stopping: 'phaseStopping',
    error: 'phaseError',
  };

  const text = (value) => (typeof value === 'string' ? value : '');
  const port = (value) => (Number.isInteger(value) && value > 0 && value < 65536 ? value : null);

  // A rule is shown only when every one of its four values is usable.
  function forwardingRule(value) {
    if (value === null || typeof value !== 'object') return null;
    const rule = {
      protocol: text(value.protocol),
      externalPort: port(value.externalPort),
      lanIP: text(value.lanIP),
      internalPort: port(value.internalPort),
    };
    return rule.protocol && rule.externalPort && rule.lanIP && rule.internalPort ? rule : null;
  }

  // Only a plain web address may become the router link: anything else would run or leave in
  // ways the user did not ask for.
  function routerLink(value) {
    if (typeof value !== 'string' || value === '') return '';
    try {
      const url = new URL(value);
      return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
    } catch {
      return '';
    }
  }

  // Whatever the host sends, the page works on these fields and types only.
  function normalizeStatus(raw) {
    const s = raw !== null && typeof raw === 'object' ? raw : {};
    return {
      phase: text(s.phase),
      message: text(s.message),
      address: text(s.address),
      routerUrl: routerLink(s.routerUrl),
      manualForward: forwardingRule(s.manualForward),
      canReportUnreachable: s.canReportUnreachable === true,
      canQuit: s.canQuit === true,
      editorEnabled: s.editorEnabled === true,
    };
  }

  const emptyStatus = () => normalizeStatus({});

  function phaseKey(phase, reachable) {
    if (Object.prototype.hasOwnProperty.call(PHASE_KEYS, phase)) return PHASE_KEYS[phase];
    return reachable ? 'phaseChecking' : 'phaseDisconnected';
  }

  // An https URL with nothing a phone could be tricked by: no user, password, query or fragment.
  function shareableAddress(address) {
    if (typeof address !== 'string' || /[?#@\s]/.test(address)) return false;
    try {
      const url = new URL(address);
      return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '';
    } catch {
      return false;
    }
  }

  const mayShare = (status, reachable) => reachable && status.phase === 'ready' && shareableAddress(status.address);

  // view: {status, reachable, inFlight: {starting, stopping, quitting, source}, consent,
  //        selectedFolder, editor: {loaded, enabled, busy, keyShown}}
  function controls(view) {
    const { status, reachable, inFlight, editor } = view;
    const phase = status.phase;
    const canStart = reachable && !inFlight.source && !inFlight.starting && !inFlight.stopping &&
                     !inFlight.quitting && (phase === 'idle' || phase === 'error');
    const editorUsable = reachable && editor.loaded && !editor.busy;
    return {
      canStart,
      manualForward: canStart && phase === 'error' && status.manualForward !== null,
      startKey: phase === 'error' ? 'retryBtn' : 'startBtn',
      setupFields: canStart,
      start: canStart && view.consent,
      stopShown: reachable && (phase === 'starting' || phase === 'ready' || phase === 'stopping'),
      stopDisabled: inFlight.stopping || phase === 'stopping',
      unreachableShown: reachable && phase === 'ready' && status.canReportUnreachable,
      unreachableDisabled: inFlight.stopping || inFlight.quitting,
      closeHint: reachable && phase === 'ready',
      quitShown: reachable && status.canQuit && (phase === 'idle' || phase === 'error'),
      quitDisabled: inFlight.source || inFlight.starting || inFlight.stopping || inFlight.quitting,
      sourceFields: canStart,
      folderExisting: view.selectedFolder !== '',
      editorFields: editorUsable,
      editorDisableShown: editor.enabled,
      editorPairShown: editor.enabled && !editor.keyShown,
    };
  }

  return { normalizeStatus, emptyStatus, phaseKey, shareableAddress, mayShare, controls };
})();

if (typeof document !== 'undefined') {
  (() => {
    const TOKEN_KEY = 'tavlin-direct-session';
    const POLL_VISIBLE_MS = 1800;
    const POLL_HIDDEN_MS = 5000;
    const COPIED_MS = 1800;
    const $ = (id) => document.getElementById(id);
    const editorPage = location.pathname === '/editor';

    // The token arrives once in the fragment; it leaves the address bar and the history at once
    // and stays with this tab only. A private window may refuse storage: the first tab still works.
    let token = '';
    function takeTokenFromFragment() {
      const fragment = location.hash.slice(1);
      if (!fragment) return false;
      history.replaceState(null, '', location.pathname);
      token = fragment;
      try { sessionStorage.setItem(TOKEN_KEY, token); } catch { /* storage refused */ }
      return true;
    }
    if (!takeTokenFromFragment()) {
      try { token = sessionStorage.getItem(TOKEN_KEY) || ''; } catch { /* storage refused */ }
    }

    let lang = (() => {
      let stored = null;
      try { stored = localStorage.getItem(TAVLIN_LANG_STORAGE); } catch { /* storage refused */ }
      const preferred = navigator.languages && navigator.languages.length ? navigator.languages
                                                                          : [navigator.language || 'en'];
      return tavlinInitialLanguage(stored, preferred);
    })();
    const text = (key) => tavlinText(lang, key);

    // Texts of the page's own are kept by key, so that a language change re-renders them all;
    // texts from the host are plain and arrive again in the new language with the next status.
    // Only a real change touches the document: the status sits in a live region, and a screen
    // reader would announce a rewrite of the same text at every poll.
    function setText(el, value) {
      if (el.textContent !== value) el.textContent = value;
    }
    function showKey(el, key) {
      if (el.dataset.i18n !== key) el.dataset.i18n = key;
      setText(el, text(key));
    }
    function showPlain(el, value) {
      if ('i18n' in el.dataset) delete el.dataset.i18n;
      setText(el, value);
    }

    const state = {
      status: TavlinRules.emptyStatus(),
      reachable: false,
      closed: false,
      inFlight: { starting: false, stopping: false, quitting: false, source: false },
      pollSeq: 0,
      pollTimer: 0,
      qrSeq: 0,
      qrActive: false,
      qrUrl: '',
      copyTimer: 0,
      selectedFolder: '',
    };
    const editor = {
      loaded: false,
      enabled: false,
      root: '',
      busy: false,
      generation: 0,
      key: '',
      qrRequest: null,
      qrUrl: '',
      qrFailed: false,
    };

    // --- The control API ------------------------------------------------------------------

    function forgetToken() {
      token = '';
      try { sessionStorage.removeItem(TOKEN_KEY); } catch { /* storage refused */ }
    }

    async function api(path, options = {}) {
      const headers = { Authorization: 'Bearer ' + token, 'Accept-Language': lang };
      const init = { method: options.method || 'GET', headers, cache: 'no-store', redirect: 'error',
                     credentials: 'omit', signal: options.signal };
      if (options.body !== undefined) {
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(options.body);
      }
      let response;
      try {
        response = await fetch('/api/' + path, init);
      } catch (err) {
        if (err && err.name === 'AbortError') throw err;
        // The host is gone (or restarting): say so in the user's words, not the browser's.
        throw new Error(text('checkRunning'));
      }
      if (response.status === 401) {
        forgetToken();
        throw new Error(text('reopenFromApp'));
      }
      if (!response.ok) {
        const body = (await response.text()).trim();
        throw new Error(body || text('serverReqFailed'));
      }
      return response;
    }
    const post = (path, body = {}, signal) => api(path, { method: 'POST', body, signal });
    const jsonOf = async (response) => {
      try { return await response.json(); } catch { throw new Error(text('serverReqFailed')); }
    };

    // --- Status ---------------------------------------------------------------------------

    async function refresh() {
      const seq = ++state.pollSeq;
      let status;
      try {
        status = TavlinRules.normalizeStatus(await jsonOf(await api('status')));
      } catch (err) {
        if (seq === state.pollSeq && !state.closed) {
          render(TavlinRules.emptyStatus(), false, token ? text('checkRunning') : err.message);
        }
        return;
      }
      if (seq === state.pollSeq && !state.inFlight.quitting && !state.closed) render(status, true);
    }

    async function poll() {
      clearTimeout(state.pollTimer);
      if (!token) return;
      await refresh();
      if (!token || state.closed) return;
      clearTimeout(state.pollTimer);
      state.pollTimer = setTimeout(poll, document.hidden ? POLL_HIDDEN_MS : POLL_VISIBLE_MS);
    }

    // `message` replaces the status's own message (for the page's own states).
    function render(status, reachable, message) {
      const before = state.status;
      const shareable = TavlinRules.mayShare(status, reachable);
      const addressChanged = status.address !== before.address;
      if (!shareable || addressChanged || status.editorEnabled !== before.editorEnabled) {
        closeQr();
        resetCopy();
      }
      if (!reachable) clearEditorKey();
      else if (!shareable || addressChanged) clearEditorQr();

      state.status = status;
      state.reachable = reachable;
      showKey($('phase-name'), TavlinRules.phaseKey(status.phase, reachable));
      const dotClass = 'dot' + (/^[a-z]+$/.test(status.phase) ? ' ' + status.phase : '');
      if ($('status-dot').className !== dotClass) $('status-dot').className = dotClass;
      if (message !== undefined) showPlain($('message'), message);
      else if (status.message === '' && status.phase === 'idle') showKey($('message'), 'idleHint');
      else showPlain($('message'), status.message);

      const rule = reachable && status.phase === 'error' ? status.manualForward : null;
      setText($('forward-protocol'), rule ? rule.protocol : '');
      setText($('forward-external'), rule ? String(rule.externalPort) : '');
      setText($('forward-ip'), rule ? rule.lanIP : '');
      setText($('forward-internal'), rule ? String(rule.internalPort) : '');
      const routerUrl = rule ? status.routerUrl : '';
      $('router-row').hidden = routerUrl === '';
      if (routerUrl) $('router').href = routerUrl;
      else $('router').removeAttribute('href');

      $('share').hidden = !shareable;
      setText($('address'), shareable ? status.address : '');
      showEditorQr();
      updateControls();
    }

    function updateControls() {
      const c = TavlinRules.controls({
        status: state.status,
        reachable: state.reachable,
        inFlight: state.inFlight,
        consent: $('consent').checked,
        selectedFolder: state.selectedFolder,
        editor: { loaded: editor.loaded, enabled: editor.enabled, busy: editor.busy, keyShown: editor.key !== '' },
      });
      $('manual-forward').hidden = !c.manualForward;
      showKey($('start'), c.startKey);
      $('host').disabled = !c.setupFields;
      $('consent').disabled = !c.setupFields;
      $('start').disabled = !c.start;
      $('stop').hidden = !c.stopShown;
      $('stop').disabled = c.stopDisabled;
      $('unreachable').hidden = !c.unreachableShown;
      $('unreachable').disabled = c.unreachableDisabled;
      $('close-hint').hidden = !c.closeHint;
      $('quit').hidden = !c.quitShown;
      $('quit').disabled = c.quitDisabled;
      for (const id of ['folder-path', 'folder-pick', 'folder-user', 'folder-pass', 'folder-install', 'folder-apply',
                        'folder-existing']) {
        $(id).disabled = !c.sourceFields;
      }
      $('folder-existing').hidden = !c.folderExisting;
      for (const id of ['editor-root', 'editor-pick', 'editor-origin', 'editor-enable', 'editor-disable',
                        'editor-pair']) {
        $(id).disabled = !c.editorFields;
      }
      $('editor-disable').hidden = !c.editorDisableShown;
      $('editor-pair').hidden = !c.editorPairShown;
    }

    function setNotice(message) {
      showPlain($('notice'), message);
    }

    // --- Connection actions ---------------------------------------------------------------

    async function act(flag, path, body) {
      state.inFlight[flag] = true;
      setNotice('');
      updateControls();
      try {
        await post(path, body);
      } catch (err) {
        setNotice(err.message);
      }
      state.inFlight[flag] = false;
      updateControls();
      await refresh();
    }

    async function quit() {
      state.inFlight.quitting = true;
      setNotice('');
      updateControls();
      try {
        await post('quit');
      } catch (err) {
        setNotice(err.message);
        state.inFlight.quitting = false;
        updateControls();
        await refresh();
        return;
      }
      forgetToken();
      state.pollSeq++;
      state.closed = true;
      clearTimeout(state.pollTimer);
      state.inFlight.quitting = false;
      render({ ...TavlinRules.emptyStatus(), phase: 'closed' }, false, text('canCloseWindow'));
      showKey($('message'), 'canCloseWindow');
    }

    function resetCopy() {
      clearTimeout(state.copyTimer);
      showKey($('copy'), 'copyAddress');
    }

    async function copyAddress() {
      try {
        await navigator.clipboard.writeText(state.status.address);
      } catch {
        setNotice(text('copyFallback'));
        return;
      }
      clearTimeout(state.copyTimer);
      showKey($('copy'), 'copied');
      state.copyTimer = setTimeout(resetCopy, COPIED_MS);
    }

    function releaseQrImage() {
      if (state.qrUrl) URL.revokeObjectURL(state.qrUrl);
      state.qrUrl = '';
      $('qr').removeAttribute('src');
    }

    function closeQr() {
      state.qrSeq++;
      state.qrActive = false;
      $('qr-area').hidden = true;
      releaseQrImage();
      showKey($('qr-toggle'), 'showQr');
      $('qr-toggle').setAttribute('aria-expanded', 'false');
    }

    async function toggleQr() {
      if (state.qrActive) {
        closeQr();
        return;
      }
      const seq = ++state.qrSeq;
      const address = state.status.address;
      const withEditor = state.status.editorEnabled;
      state.qrActive = true;
      const stale = () => seq !== state.qrSeq || state.status.address !== address || state.status.phase !== 'ready';
      try {
        let response;
        if (withEditor) {
          // Every press pairs a new phone: the key goes into this QR only.
          const pairing = await jsonOf(await post('library-editor/pair'));
          if (stale()) return;
          response = await post('library-editor/qr', { key: String(pairing.key || ''), server: address });
        } else {
          response = await api('qr');
        }
        const image = await response.blob();
        if (stale()) return;
        releaseQrImage();
        state.qrUrl = URL.createObjectURL(image);
        $('qr').src = state.qrUrl;
        showKey($('qr-caption'), withEditor ? 'qrCaptionEditor' : 'qrCaptionAddress');
        $('qr-area').hidden = false;
        showKey($('qr-toggle'), 'hideQr');
        $('qr-toggle').setAttribute('aria-expanded', 'true');
      } catch (err) {
        if (stale()) return;
        state.qrActive = false;
        setNotice(err.message);
      }
    }

    // --- Editor ---------------------------------------------------------------------------

    function renderEditorTexts() {
      const status = $('editor-status');
      delete status.dataset.i18n;
      status.textContent = editor.enabled
        ? text('editorStatusOnPrefix') + editor.root + text('editorStatusOnSuffix')
        : text('editorStatusOff');
      showKey($('editor-enable'), editor.enabled ? 'editorReissue' : 'editorEnable');
    }

    async function loadEditor() {
      try {
        const settings = await jsonOf(await api('library-editor'));
        const root = typeof settings.root === 'string' ? settings.root : '';
        const originRoot = typeof settings.originRoot === 'string' ? settings.originRoot : '';
        editor.loaded = true;
        editor.enabled = root !== '';
        editor.root = root;
        $('editor-root').value = root || state.selectedFolder;
        $('editor-origin').value = originRoot !== root ? originRoot : '';
        renderEditorTexts();
      } catch (err) {
        showPlain($('editor-message'), err.message);
      }
      updateControls();
    }

    function clearEditorQr() {
      if (editor.qrRequest) editor.qrRequest.abort();
      editor.qrRequest = null;
      editor.qrFailed = false;
      if (editor.qrUrl) URL.revokeObjectURL(editor.qrUrl);
      editor.qrUrl = '';
      $('editor-qr').removeAttribute('src');
      $('editor-qr').hidden = true;
    }

    function clearEditorKey() {
      clearEditorQr();
      editor.key = '';
      editor.generation++;
      $('editor-credentials').hidden = true;
      $('editor-key').textContent = '';
      showPlain($('editor-qr-status'), '');
      $('editor-open-connection').hidden = true;
    }

    function showEditorKey(key, generation) {
      if (generation !== editor.generation || typeof key !== 'string' || key === '') return;
      editor.key = key;
      $('editor-key').textContent = key;
      $('editor-credentials').hidden = false;
      showEditorQr();
    }

    function showEditorQr() {
      if (!editor.key || editor.qrRequest || editor.qrUrl || editor.qrFailed) return;
      if (!TavlinRules.mayShare(state.status, state.reachable)) {
        showKey($('editor-qr-status'), 'editorQrNeedDirect');
        $('editor-open-connection').hidden = false;
        return;
      }
      $('editor-open-connection').hidden = true;
      showKey($('editor-qr-status'), 'editorQrLoading');
      const request = new AbortController();
      editor.qrRequest = request;
      post('library-editor/qr', { key: editor.key, server: state.status.address }, request.signal)
        .then((response) => response.blob())
        .then((image) => {
          if (editor.qrRequest !== request) return;
          editor.qrRequest = null;
          editor.qrUrl = URL.createObjectURL(image);
          $('editor-qr').src = editor.qrUrl;
          $('editor-qr').hidden = false;
          showKey($('editor-qr-status'), 'editorQrReady');
          $('editor-qr').scrollIntoView({ block: 'nearest' });
        })
        .catch((err) => {
          if (editor.qrRequest !== request) return;
          editor.qrRequest = null;
          editor.qrFailed = true;
          showPlain($('editor-qr-status'), err.message);
        });
    }

    async function editorAction(kind) {
      if (!editor.loaded || !state.reachable || editor.busy) return;
      editor.busy = true;
      clearEditorKey();
      const generation = editor.generation;
      showPlain($('editor-message'), '');
      updateControls();
      try {
        if (kind === 'enable') {
          const answer = await jsonOf(await post('library-editor', {
            enabled: true, root: $('editor-root').value.trim(), originRoot: $('editor-origin').value.trim(),
          }));
          closeQr();
          showEditorKey(answer.key, generation);
        } else if (kind === 'disable') {
          await post('library-editor', { enabled: false });
          closeQr();
          showKey($('editor-message'), 'editorDisabledMsg');
        } else {
          showEditorKey((await jsonOf(await post('library-editor/pair'))).key, generation);
        }
      } catch (err) {
        showPlain($('editor-message'), err.message);
      }
      editor.busy = false;
      await loadEditor();
    }

    async function copyEditKey() {
      try {
        await navigator.clipboard.writeText(editor.key);
        showKey($('editor-message'), 'editorCopiedMsg');
      } catch {
        showKey($('editor-message'), 'editorCopyFallback');
      }
    }

    function setEditorPanel(open) {
      $('editor-panel').hidden = !open;
      $('editor-toggle').setAttribute('aria-expanded', String(open));
      if (open) loadEditor();
      else clearEditorKey();
    }

    function showConnectionSetup() {
      $('connection-intro').hidden = false;
      $('connection-columns').hidden = false;
      $('setup').scrollIntoView({ block: 'start' });
      $('host').focus({ preventScroll: true });
    }

    // --- Music source ---------------------------------------------------------------------

    const library = tavlinMusicSource({
      api,
      post,
      jsonOf,
      text,
      showKey,
      showPlain,
      element: $,
      busy: (value) => {
        state.inFlight.source = value;
        updateControls();
      },
      selected: (folder) => {
        const previous = state.selectedFolder;
        state.selectedFolder = folder;
        const root = $('editor-root');
        if (!editor.enabled && (root.value === '' || root.value === previous)) root.value = folder;
        updateControls();
      },
    });

    // --- Language -------------------------------------------------------------------------

    function applyLanguage() {
      tavlinApplyLanguage(document, lang, editorPage);
      library.renderSourceName();
      if (editor.loaded) renderEditorTexts();
    }

    function changeLanguage(value) {
      const next = tavlinNormalizeLanguage(value);
      if (!next || next === lang) return;
      lang = next;
      try { localStorage.setItem(TAVLIN_LANG_STORAGE, lang); } catch { /* storage refused */ }
      applyLanguage();
      updateControls();
      if (token) refresh();
      else showKey($('message'), state.closed ? 'canCloseWindow' : 'reopenFromApp');
    }

    // --- Wiring ---------------------------------------------------------------------------

    $('lang-select').addEventListener('change', (event) => changeLanguage(event.target.value));
    $('setup').addEventListener('submit', (event) => {
      event.preventDefault();
      if (!$('start').disabled) {
        act('starting', 'start', { host: $('host').value.trim(), acceptTerms: $('consent').checked });
      }
    });
    $('consent').addEventListener('change', updateControls);
    $('stop').addEventListener('click', () => act('stopping', 'stop'));
    $('unreachable').addEventListener('click', () => act('stopping', 'unreachable'));
    $('quit').addEventListener('click', quit);
    $('copy').addEventListener('click', copyAddress);
    $('qr-toggle').addEventListener('click', toggleQr);
    $('folder-toggle').addEventListener('click', () => {
      const open = $('folder-panel').hidden;
      $('folder-panel').hidden = !open;
      $('folder-toggle').setAttribute('aria-expanded', String(open));
    });
    $('folder-pick').addEventListener('click', library.pick);
    $('library-setup').addEventListener('submit', (event) => {
      event.preventDefault();
      library.prepare();
    });
    $('folder-existing').addEventListener('click', library.useExisting);
    $('editor-toggle').addEventListener('click', () => setEditorPanel($('editor-panel').hidden));
    $('editor-form').addEventListener('submit', (event) => {
      event.preventDefault();
      editorAction('enable');
    });
    $('editor-disable').addEventListener('click', () => editorAction('disable'));
    $('editor-pair').addEventListener('click', () => editorAction('pair'));
    $('editor-pick').addEventListener('click', async () => {
      try {
        const answer = await jsonOf(await post('library/pick'));
        if (typeof answer.folder === 'string' && answer.folder !== '') $('editor-root').value = answer.folder;
      } catch (err) {
        showPlain($('editor-message'), err.message);
      }
    });
    $('editor-copy').addEventListener('click', copyEditKey);
    $('editor-open-connection').addEventListener('click', showConnectionSetup);
    document.addEventListener('visibilitychange', () => {
      // A key on screen is a secret: it does not outlive the user looking at it.
      if (document.hidden) clearEditorKey();
      else if (token && !state.closed) poll();
    });
    window.addEventListener('pagehide', clearEditorKey);
    // A fresh control URL opened over this page changes only the fragment: the document stays,
    // so the new token is taken here (and leaves the address bar just the same).
    window.addEventListener('hashchange', () => {
      if (!takeTokenFromFragment()) return;
      state.closed = false;
      poll();
      library.load();
    });

    if (editorPage) {
      $('connection-intro').hidden = true;
      $('connection-columns').hidden = true;
      $('editor-toggle').hidden = true;
      $('editor-title').hidden = false;
      $('editor-settings').setAttribute('aria-labelledby', 'editor-title');
    }
    applyLanguage();
    resetCopy();
    closeQr();
    if (editorPage) setEditorPanel(true);

    if (token) {
      showKey($('phase-name'), 'phaseChecking');
      updateControls();
      poll();
      library.load();
    } else {
      render(TavlinRules.emptyStatus(), false, text('reopenFromApp'));
      showKey($('message'), 'reopenFromApp');
    }
  })();
}
