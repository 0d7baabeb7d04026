// A stand-in for the host's control API that serves the same page files and answers as the host
// does (admission, status shape, error texts), with a status the test sets. It reaches the phases
// that the real host cannot reach on a test machine: a ready address, the router guide, the editor
// QR code. Every request is recorded so that a test can check what the page sent.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

const SECURITY_HEADERS = {
  'Cache-Control': 'no-store',
  'Referrer-Policy': 'no-referrer',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; " +
    "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'",
};

const STATIC = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/editor': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/i18n.js': ['i18n.js', 'text/javascript; charset=utf-8'],
  '/library.js': ['library.js', 'text/javascript; charset=utf-8'],
  '/app.css': ['app.css', 'text/css; charset=utf-8'],
  '/InstrumentSerif-Regular.woff2': [null, 'font/woff2'],
};

// The host's texts for the answers this stand-in gives, in the two languages the tests read.
const TEXTS = {
  reopen: { ko: '데스크톱 앱에서 설정 화면을 다시 여세요.', en: 'Reopen the setup window from the desktop app.' },
  sameComputer: { ko: '이 컴퓨터의 설정 화면에서 요청하세요.', en: 'Send requests from the setup window on this computer.' },
  json: { ko: 'JSON 요청이 필요합니다.', en: 'JSON request required.' },
};

export function qrPng(text) {
  return execFileSync('qrencode', ['-t', 'PNG', '-l', 'M', '-s', '8', '-m', '4', '-o', '-', text]);
}

export async function startScriptedHost({ webDir = process.env.TAVLIN_WEB_DIR, font = process.env.TAVLIN_WEB_FONT } = {}) {
  const token = 'T'.repeat(43);
  const host = {
    token,
    status: { phase: 'idle', message: 'Choose a music source, then start automatic setup.', address: '', canQuit: true },
    library: { folder: '' },
    picked: '',
    editor: { root: '', originRoot: '' },
    keys: 0,
    requests: [],
    // path -> the next request to that path waits until released (set by `hold`)
    holds: new Map(),
    // path -> [status, text] to answer instead of the normal route, once
    failures: new Map(),
    down: false,
  };

  const language = (req) => ((req.headers['accept-language'] || 'ko').toLowerCase().startsWith('ko') ? 'ko' : 'en');
  const say = (req, key) => TEXTS[key][language(req)];
  // A status message may be one text or a table by language, as the host localises it.
  const localise = (req, message) => (typeof message === 'object' && message !== null
    ? (message[(req.headers['accept-language'] || 'ko').slice(0, 2)] ?? message.en) : message);

  function send(res, status, type, body, extra = {}) {
    res.writeHead(status, { ...SECURITY_HEADERS, ...(type ? { 'Content-Type': type } : {}), ...extra });
    res.end(body);
  }
  const sendJson = (res, value) => send(res, 200, 'application/json; charset=utf-8', JSON.stringify(value));
  const sendText = (res, status, text) => send(res, status, 'text/plain; charset=utf-8', text + '\n');

  async function route(req, res, path, body) {
    switch (`${req.method} ${path}`) {
      case 'GET /api/status': {
        const s = typeof host.status === 'function' ? host.status() : host.status;
        if (s === null || typeof s !== 'object' || Array.isArray(s)) return sendJson(res, s);
        return sendJson(res, { ...s, message: localise(req, s.message) });
      }
      case 'POST /api/start': case 'POST /api/stop': case 'POST /api/unreachable':
        return send(res, 204, null, '');
      case 'POST /api/quit':
        return send(res, 204, null, '');
      case 'GET /api/qr':
        return send(res, 200, 'image/png', qrPng(host.status.address));
      case 'GET /api/library':
        return sendJson(res, host.library);
      case 'POST /api/library/pick':
        return sendJson(res, { folder: host.picked });
      case 'POST /api/library/select':
        host.library = { folder: body.useExisting ? '' : body.folder };
        return send(res, 204, null, '');
      case 'GET /api/library-editor':
        return sendJson(res, host.editor);
      case 'POST /api/library-editor':
        if (!body.enabled) {
          host.editor = { root: '', originRoot: '' };
          return send(res, 204, null, '');
        }
        host.editor = { root: body.root, originRoot: body.originRoot || body.root };
        return sendJson(res, { key: `key-${++host.keys}` });
      case 'POST /api/library-editor/pair':
        return sendJson(res, { key: `key-${++host.keys}` });
      case 'POST /api/library-editor/qr': {
        const server = 'https://' + new URL(body.server).host;
        return send(res, 200, 'image/png', qrPng(JSON.stringify({ v: 1, type: 'tavlin-editor', server, key: body.key })));
      }
      default:
        return sendText(res, 404, '404 page not found');
    }
  }

  const server = createServer(async (req, res) => {
    if (host.down) {
      req.socket.destroy();
      return;
    }
    const address = `127.0.0.1:${server.address().port}`;
    if (req.headers.host !== address) return sendText(res, 403, 'Access denied.');
    const path = req.url;
    if (!path.startsWith('/api/')) {
      const entry = STATIC[path];
      if (!entry) return sendText(res, 404, '404 page not found');
      return send(res, 200, entry[1], entry[0] ? readFileSync(join(webDir, entry[0])) : readFileSync(font));
    }
    if (req.headers.authorization !== `Bearer ${token}`) return sendText(res, 401, say(req, 'reopen'));
    if ((req.method === 'POST' || req.headers.origin) && req.headers.origin !== `http://${address}`) {
      return sendText(res, 403, say(req, 'sameComputer'));
    }
    let body = {};
    if (req.method === 'POST') {
      if (!(req.headers['content-type'] || '').startsWith('application/json')) return sendText(res, 415, say(req, 'json'));
      let raw = '';
      for await (const chunk of req) raw += chunk;
      body = JSON.parse(raw);
    }
    const name = path.slice('/api/'.length);
    host.requests.push({ method: req.method, path: name, body, language: req.headers['accept-language'], at: Date.now() });
    const hold = host.holds.get(name);
    if (hold) {
      host.holds.delete(name);
      hold.arrived();
      await hold.released;
    }
    const failure = host.failures.get(name);
    if (failure) {
      host.failures.delete(name);
      sendText(res, failure[0], failure[1]);
    } else {
      await route(req, res, path, body);
    }
    if (hold) hold.answered();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return Object.assign(host, {
    origin,
    url: `${origin}/#${token}`,
    // The next request to `name` waits until `release` is called; `arrived` and `answered` tell
    // when it came in and when its answer went out.
    hold(name) {
      let release;
      let arrived;
      let answered;
      const released = new Promise((r) => { release = r; });
      const came = new Promise((r) => { arrived = r; });
      const done = new Promise((r) => { answered = r; });
      host.holds.set(name, { released, arrived, answered });
      return { release, arrived: came, answered: done };
    },
    fail(name, status, text) { host.failures.set(name, [status, text]); },
    calls(name) { return host.requests.filter((r) => r.path === name); },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  });
}
