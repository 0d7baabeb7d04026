'use strict';
(function () {
  // The token arrives in the fragment, never in a request line; keep it for this tab only.
  const fromHash = location.hash.slice(1);
  if (fromHash) {
    sessionStorage.setItem('tavlin-direct-session', fromHash);
    history.replaceState(null, '', location.pathname);
  }
  const token = sessionStorage.getItem('tavlin-direct-session') || '';
  const lang = tavlinLanguage();
  tavlinApplyTexts(lang);

  function api(method, path, body) {
    const init = { method, headers: { Authorization: 'Bearer ' + token, 'Accept-Language': lang } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init);
  }

  const errorBox = document.getElementById('error');
  async function call(method, path, body) {
    errorBox.textContent = '';
    const response = await api(method, path, body);
    if (!response.ok) errorBox.textContent = (await response.text()).trim();
    return response;
  }

  let timer = 0;
  async function refresh() {
    try {
      const response = await api('GET', '/api/status');
      if (!response.ok) {
        errorBox.textContent = (await response.text()).trim();
        return;
      }
      const status = await response.json();
      document.getElementById('phase').textContent = status.phase;
      document.getElementById('message').textContent = status.message;
      document.getElementById('address').textContent = status.address;
      document.getElementById('quit').hidden = !status.canQuit;
    } finally {
      timer = setTimeout(refresh, 1800);
    }
  }

  document.getElementById('start-form').addEventListener('submit', (event) => {
    event.preventDefault();
    call('POST', '/api/start', {
      host: document.getElementById('host').value,
      acceptTerms: document.getElementById('terms').checked,
    });
  });
  document.getElementById('stop').addEventListener('click', () => call('POST', '/api/stop', {}));
  document.getElementById('quit').addEventListener('click', async () => {
    const response = await call('POST', '/api/quit', {});
    if (response.status === 204) {
      clearTimeout(timer);
      document.getElementById('message').textContent = TAVLIN_TEXTS[lang].closed;
      document.getElementById('phase').textContent = 'closed';
    }
  });

  tavlinShowLibrary(api);
  refresh();
})();
