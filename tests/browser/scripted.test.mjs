// The setup page in Chromium against a scripted control server, for the phases the real host
// cannot reach on a test machine (a ready address, the router guide, the editor QR code) and for
// a host that misbehaves.
import { test, describe, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitText, visible, enabled, accessibilityViolations, decodeQr } from './support.mjs';
import { startScriptedHost } from './scripted_host.mjs';

const READY = { phase: 'ready', message: 'Direct Connect is ready.', address: 'https://203.0.113.7', canQuit: true };
const RULE = { protocol: 'TCP', externalPort: 443, lanIP: '192.168.1.20', internalPort: 14533 };
const GUIDE = { phase: 'error', message: 'Forward the port by hand.', address: '', canQuit: true, manualForward: RULE,
                routerUrl: 'http://192.168.1.1/' };

async function waitFor(condition, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 10));
  }
}

const IDS = `localBadge lang-select connection-intro connection-columns folder-toggle source-name folder-panel
library-setup folder-path folder-pick folder-user folder-pass folder-install folder-apply folder-existing
folder-feedback setup host consent manual-forward router router-row forward-protocol forward-external forward-ip
forward-internal start status-dot phase-name message notice share address copy qr-toggle qr-area qr qr-caption
unreachable close-hint stop quit editor-settings editor-title editor-toggle editor-panel editor-status editor-pair
editor-form editor-root editor-pick editor-origin editor-enable editor-disable editor-credentials editor-qr-status
editor-qr editor-open-connection editor-key editor-copy editor-message`.split(/\s+/);

describe('the page against a scripted host', () => {
  let browser;
  let host;
  let page;
  let pageErrors;
  before(async () => {
    browser = await launchBrowser();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    host = await startScriptedHost();
    page = await browser.context.newPage();
    pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(String(err)));
  });
  afterEach(async () => {
    await page.close();
    assert.deepEqual(pageErrors, [], 'the page threw');
    await host.close();
  });

  // Always a fresh document: from the same path, a new fragment alone would not reload the page.
  async function open(status, path = '/') {
    host.status = status;
    await page.goto('about:blank');
    await page.goto(`${host.origin}${path}#${host.token}`);
  }

  test('every element the page promises is there', async () => {
    await open(READY);
    const missing = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), IDS);
    assert.deepEqual(missing, []);
    const options = await page.$$eval('#lang-select option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['en', 'English'], ['ko', '한국어'], ['ja', '日本語'], ['es', 'Español'],
                               ['de', 'Deutsch'], ['pt', 'Português'], ['fr', 'Français']]);
    assert.equal(await page.getAttribute('.wordmark', 'lang'), 'en');
  });

  test('ready: the address, copy, and the QR code that decodes to it', async () => {
    await open({ ...READY, canReportUnreachable: true });
    await waitText(page, '#phase-name', 'HTTPS address ready');
    await waitText(page, '#address', 'https://203.0.113.7');
    for (const id of ['share', 'stop', 'unreachable', 'close-hint']) assert.ok(await visible(page, id), id);
    for (const id of ['quit', 'manual-forward']) assert.equal(await visible(page, id), false, id);
    assert.equal(await enabled(page, 'start'), false);
    assert.equal(await enabled(page, 'host'), false);
    assert.match(await page.getAttribute('#status-dot', 'class'), /\bready\b/);

    await page.click('#copy');
    await waitText(page, '#copy', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://203.0.113.7');
    await waitText(page, '#copy', 'Copy address', 4000);

    await page.click('#qr-toggle');
    await waitText(page, '#qr-toggle', 'Hide QR');
    await waitText(page, '#qr-caption', "Scan this in Tavlin's Add Server screen to fill in the address automatically.");
    assert.equal(await decodeQr(page, 'qr'), 'https://203.0.113.7');
    assert.equal(await page.$eval('#qr', (img) => getComputedStyle(img).imageRendering), 'pixelated');
    const url = await page.getAttribute('#qr', 'src');
    await page.click('#qr-toggle');
    await waitText(page, '#qr-toggle', 'Show QR');
    assert.equal(await visible(page, 'qr-area'), false);
    // The image's object URL is released when the QR closes.
    assert.equal(await page.evaluate((u) => fetch(u).then(() => 'alive', () => 'released'), url), 'released');
  });

  test('with editing allowed, each Show QR pairs a new phone into the QR code', async () => {
    await open({ ...READY, editorEnabled: true });
    await waitText(page, '#phase-name', 'HTTPS address ready');
    for (const round of [1, 2]) {
      await page.click('#qr-toggle');
      await waitText(page, '#qr-toggle', 'Hide QR');
      const payload = JSON.parse(await decodeQr(page, 'qr'));
      assert.deepEqual(payload, { v: 1, type: 'tavlin-editor', server: 'https://203.0.113.7', key: `key-${round}` });
      await waitText(page, '#qr-caption', "This QR includes both your server address and music file editing access. Scan it in Tavlin's Add or Edit Server screen.");
      await page.click('#qr-toggle');
    }
    assert.equal(host.calls('library-editor/pair').length, 2);
    assert.deepEqual(host.calls('library-editor/qr').map((c) => c.body), [
      { key: 'key-1', server: 'https://203.0.113.7' }, { key: 'key-2', server: 'https://203.0.113.7' }]);
    assert.equal(host.calls('qr').length, 0);
  });

  test('the QR closes when the address changes', async () => {
    await open(READY);
    await page.click('#qr-toggle');
    await waitText(page, '#qr-toggle', 'Hide QR');
    host.status = { ...READY, address: 'https://198.51.100.9' };
    await waitText(page, '#address', 'https://198.51.100.9');
    assert.equal(await visible(page, 'qr-area'), false);
    await waitText(page, '#qr-toggle', 'Show QR');
  });

  test('report and stop send their calls and show the host\'s refusal', async () => {
    await open({ ...READY, canReportUnreachable: true });
    await waitText(page, '#phase-name', 'HTTPS address ready');
    await page.click('#unreachable');
    await waitFor(() => host.calls('unreachable').length === 1);
    host.fail('stop', 409, 'Check the current connection status and try again.');
    await page.click('#stop');
    await waitText(page, '#notice', 'Check the current connection status and try again.');
    assert.equal(await page.getAttribute('#notice', 'role'), 'alert');
    assert.deepEqual(host.calls('unreachable').map((c) => c.body), [{}]);
    assert.deepEqual(host.calls('stop').map((c) => c.body), [{}]);
    for (const c of host.requests.filter((r) => r.method === 'POST')) assert.equal(c.language, 'en');
  });

  test('error with a router rule shows the manual forwarding guide', async () => {
    await open(GUIDE);
    await waitText(page, '#phase-name', 'Check settings');
    assert.ok(await visible(page, 'manual-forward'));
    assert.deepEqual(await page.$$eval('.rule dd', (dd) => dd.map((d) => d.textContent)), ['TCP', '443', '192.168.1.20', '14533']);
    assert.equal(await page.getAttribute('#router', 'href'), 'http://192.168.1.1/');
    assert.equal(await page.getAttribute('#router', 'rel'), 'noopener noreferrer');
    assert.match(await page.getAttribute('#status-dot', 'class'), /\berror\b/);
    await waitText(page, '#start', 'Try again');
    // The guide refreshes itself with every status.
    host.status = { ...GUIDE, manualForward: { ...RULE, lanIP: '192.168.1.33' }, routerUrl: 'javascript:alert(1)' };
    await waitText(page, '#forward-ip', '192.168.1.33');
    assert.equal(await visible(page, 'router-row'), false);
    host.status = { ...GUIDE, manualForward: undefined };
    await page.waitForFunction(() => document.getElementById('manual-forward').hidden);
  });

  test('starting and stopping hold the setup controls', async () => {
    await open({ phase: 'starting', message: 'Mapping the router port…', address: '', canQuit: true });
    await waitText(page, '#phase-name', 'Setting up direct connection');
    assert.ok(await visible(page, 'stop'));
    assert.ok(await enabled(page, 'stop'));
    for (const id of ['host', 'consent', 'start', 'folder-apply']) assert.equal(await enabled(page, id), false, id);
    assert.equal(await visible(page, 'quit'), false);
    host.status = { phase: 'stopping', message: '', address: '', canQuit: true };
    await waitText(page, '#phase-name', 'Stopping connection');
    assert.equal(await enabled(page, 'stop'), false);
  });

  test('an answer to an older poll never replaces a newer one', async () => {
    await open({ phase: 'idle', message: 'first', address: '', canQuit: true });
    await waitText(page, '#message', 'first');
    const held = host.hold('status');
    await held.arrived;
    // A language change asks again at once; that newer answer arrives first.
    host.status = { phase: 'error', message: 'newer', address: '', canQuit: true };
    await page.selectOption('#lang-select', 'es');
    await waitText(page, '#message', 'newer');
    host.status = { phase: 'idle', message: 'stale', address: '', canQuit: true };
    held.release();
    await held.answered;
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.textContent('#message'), 'newer');
    assert.equal(await page.textContent('#phase-name'), 'Revisa la configuración');
    await page.evaluate(() => localStorage.clear());
  });

  test('a quit answered while a poll is out leaves the page closed', async () => {
    await open(READY);
    host.status = { phase: 'idle', message: '', address: '', canQuit: true };
    await waitText(page, '#phase-name', 'Ready to start');
    await waitText(page, '#message', 'Choose a music source, then start automatic setup.');
    const held = host.hold('status');
    await held.arrived;
    await page.click('#quit');
    await waitText(page, '#phase-name', 'Setup tool closed');
    held.release();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.textContent('#phase-name'), 'Setup tool closed');
    assert.equal(await page.textContent('#message'), 'You may close this window.');
  });

  test('a status that stays the same rewrites no text, so the live region stays quiet', async () => {
    await open({ ...GUIDE });
    await waitText(page, '#forward-ip', '192.168.1.20');
    const polled = host.calls('status').length;
    const changes = await page.evaluate(() => new Promise((resolve) => {
      let count = 0;
      const watch = new MutationObserver((records) => { count += records.length; });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });
      setTimeout(() => { watch.disconnect(); resolve(count); }, 4000);
    }));
    assert.ok(host.calls('status').length >= polled + 2, 'at least two polls in the window');
    assert.equal(changes, 0);
  });

  test('messages are text, never markup, and odd fields do no harm', async () => {
    await open({ phase: 'error', message: '<img src=x onerror="document.title=\'owned\'"><b>bold</b>', address: '<i>x</i>',
                 canQuit: 'yes', manualForward: { protocol: 'TCP' }, routerUrl: 'javascript:alert(1)' });
    await waitText(page, '#message', '<img src=x onerror="document.title=\'owned\'"><b>bold</b>');
    assert.equal(await page.$$eval('#message *', (els) => els.length), 0);
    assert.equal(await visible(page, 'quit'), false);
    assert.equal(await visible(page, 'manual-forward'), false);
    assert.notEqual(await page.title(), 'owned');
    for (const odd of [null, [], 'ready', { phase: 42, message: 7 }]) {
      host.status = odd;
      await waitText(page, '#phase-name', 'Checking status');
      assert.equal(await visible(page, 'share'), false);
    }
  });

  test('very long addresses and folder paths stay inside the narrow page', async () => {
    await page.setViewportSize({ width: 380, height: 800 });
    const longName = 'a'.repeat(60) + '.' + 'b'.repeat(60) + '.example.net';
    host.library = { folder: '/home/someone/' + 'Very Long Folder Name/'.repeat(12) + 'Music' };
    await open({ ...READY, address: 'https://' + longName, message: 'x'.repeat(400) });
    await waitText(page, '#address', 'https://' + longName);
    await page.click('#folder-toggle');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  });

  test('below 42rem the two columns stack', async () => {
    await open(READY);
    await waitText(page, '#phase-name', 'HTTPS address ready');
    const columns = () => page.$$eval('#connection-columns > section', (s) => s.map((e) => e.getBoundingClientRect().left));
    const [wideLeft, wideRight] = await columns();
    assert.ok(wideRight > wideLeft);
    await page.setViewportSize({ width: 640, height: 900 });
    const [narrowLeft, narrowRight] = await columns();
    assert.equal(narrowLeft, narrowRight);
  });

  test('the host disappears mid-action: the page says so and recovers when it returns', async () => {
    await open({ phase: 'idle', message: '', address: '', canQuit: true });
    await waitText(page, '#phase-name', 'Ready to start');
    await page.check('#consent');
    host.down = true;
    await page.click('#start');
    await waitText(page, '#notice', 'Check that Tavlin Connect is running on this computer.');
    await waitText(page, '#phase-name', 'Setup page disconnected');
    assert.equal(await page.textContent('#message'), 'Check that Tavlin Connect is running on this computer.');
    assert.equal(await enabled(page, 'start'), false);
    host.down = false;
    await waitText(page, '#phase-name', 'Ready to start', 5000);
    assert.ok(await enabled(page, 'start'));
  });

  test('a control URL opened over a closed page takes its new token from the fragment', async () => {
    await open({ phase: 'idle', message: '', address: '', canQuit: true });
    await page.click('#quit');
    await waitText(page, '#phase-name', 'Setup tool closed');
    await page.goto(`${host.origin}/#${host.token}`);
    await waitText(page, '#phase-name', 'Ready to start');
    assert.equal(page.url(), `${host.origin}/`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tavlin-direct-session')), host.token);
  });

  test('two tabs at once both follow the host', async () => {
    await open(READY);
    const second = await browser.context.newPage();
    await second.goto(`${host.origin}/#${host.token}`);
    await waitText(second, '#phase-name', 'HTTPS address ready');
    await waitText(page, '#phase-name', 'HTTPS address ready');
    host.status = { phase: 'idle', message: '', address: '', canQuit: true };
    await waitText(page, '#phase-name', 'Ready to start');
    await waitText(second, '#phase-name', 'Ready to start');
    await second.close();
  });

  test('the music source: prepare a folder, then switch back to the existing Navidrome', async () => {
    host.picked = '/srv/music';
    await open({ phase: 'idle', message: '', address: '', canQuit: true });
    await waitText(page, '#source-name', 'Existing Navidrome');
    await page.click('#folder-toggle');
    await page.waitForFunction(() => !document.getElementById('folder-pick').disabled);
    await page.click('#folder-pick');
    await page.waitForFunction(() => document.getElementById('folder-path').value === '/srv/music');
    await page.fill('#folder-user', 'phone');
    await page.fill('#folder-pass', 'short');
    await page.check('#folder-install');
    await page.click('#folder-apply');
    // The browser's own check stops a password under 8 characters before any call.
    assert.equal(host.calls('library/select').length, 0);
    await page.fill('#folder-pass', 'long enough secret');
    await page.click('#folder-apply');
    await waitText(page, '#folder-feedback', 'Folder server is ready. Start automatic setup, then enter the HTTPS address and this account on your phone.');
    assert.deepEqual(host.calls('library/select')[0].body,
      { folder: '/srv/music', username: 'phone', password: 'long enough secret', install: true });
    await waitText(page, '#source-name', 'Music folder');
    assert.equal(await page.inputValue('#folder-pass'), '');
    assert.equal(await page.isChecked('#folder-install'), false);
    assert.ok(await visible(page, 'folder-existing'));
    await page.click('#folder-existing');
    await waitText(page, '#folder-feedback', 'Switched to existing Navidrome.');
    await waitText(page, '#source-name', 'Existing Navidrome');
    assert.deepEqual(host.calls('library/select')[1].body, { useExisting: true });
    assert.equal(await visible(page, 'folder-existing'), false);
  });

  test('field limits hold at their real values', async () => {
    await open({ phase: 'idle', message: '', address: '', canQuit: true });
    await page.click('#folder-toggle');
    await page.waitForFunction(() => !document.getElementById('folder-user').disabled);
    // Typed, as a person would: the fields take no more than their limits.
    await page.focus('#host');
    await page.keyboard.type('h'.repeat(260));
    assert.equal((await page.inputValue('#host')).length, 253);
    await page.focus('#folder-user');
    await page.keyboard.type('u'.repeat(130));
    assert.equal((await page.inputValue('#folder-user')).length, 128);
    await page.focus('#folder-pass');
    await page.keyboard.type('p'.repeat(520));
    assert.equal((await page.inputValue('#folder-pass')).length, 512);
    await page.fill('#folder-path', '/srv/music');
    await page.check('#folder-install');
    // Seven characters are refused by the browser before any call; eight go through.
    await page.fill('#folder-pass', 'p'.repeat(7));
    await page.click('#folder-apply');
    assert.equal(host.calls('library/select').length, 0);
    await page.fill('#folder-pass', 'p'.repeat(8));
    await page.click('#folder-apply');
    await waitFor(() => host.calls('library/select').length === 1);
    assert.equal(host.calls('library/select')[0].body.password, 'p'.repeat(8));
  });

  test('a visible page polls every 1.8 s', async () => {
    await open({ phase: 'idle', message: '', address: '', canQuit: true });
    await waitText(page, '#phase-name', 'Ready to start');
    const started = host.calls('status').length;
    await waitFor(() => host.calls('status').length >= started + 4, 12000);
    const times = host.calls('status').slice(started).map((c) => c.at);
    for (let i = 1; i < times.length; i++) {
      const gap = times[i] - times[i - 1];
      assert.ok(gap >= 1750 && gap < 2600, `poll gap ${gap} ms`);
    }
  });

  test('the editor QR appears once the address is ready and carries the key', async () => {
    await open({ phase: 'idle', message: '', address: '', canQuit: true });
    await waitText(page, '#phase-name', 'Ready to start');
    await page.click('#editor-toggle');
    await page.waitForFunction(() => !document.getElementById('editor-root').disabled);
    await page.fill('#editor-root', '/srv/music');
    await page.fill('#editor-origin', '/music');
    await page.click('#editor-enable');
    await waitText(page, '#editor-key', 'key-1');
    assert.deepEqual(host.calls('library-editor').filter((c) => c.method === 'POST')[0].body,
      { enabled: true, root: '/srv/music', originRoot: '/music' });
    await waitText(page, '#editor-qr-status', 'Start Direct Connect to display the pairing QR here, or copy the key below manually.');
    host.status = { ...READY, editorEnabled: true };
    await waitText(page, '#editor-qr-status', "Scan this QR in Tavlin's Add Server or Edit Server screen.");
    assert.deepEqual(JSON.parse(await decodeQr(page, 'editor-qr')),
      { v: 1, type: 'tavlin-editor', server: 'https://203.0.113.7', key: 'key-1' });
    await page.click('#editor-copy');
    await waitText(page, '#editor-message', 'Edit key copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'key-1');
    // Leaving the page (or hiding it) takes the key and its QR off the screen.
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    await waitText(page, '#editor-key', '');
    assert.equal(await visible(page, 'editor-credentials'), false);
  });

  test('no violations of WCAG A or AA in any phase, light and dark', async () => {
    const phases = [
      ['idle', { phase: 'idle', message: '', address: '', canQuit: true }, 'Ready to start'],
      ['starting', { phase: 'starting', message: 'Checking the router…', address: '', canQuit: true },
       'Setting up direct connection'],
      ['ready', { ...READY, canReportUnreachable: true }, 'HTTPS address ready'],
      ['stopping', { phase: 'stopping', message: '', address: '', canQuit: true }, 'Stopping connection'],
      ['error', GUIDE, 'Check settings'],
    ];
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, status, label] of phases) {
        await open(status);
        await waitText(page, '#phase-name', label);
        await page.click('#folder-toggle');
        await page.click('#editor-toggle');
        if (name === 'ready') {
          await waitText(page, '#address', READY.address);
          await page.click('#qr-toggle');
          await waitText(page, '#qr-toggle', 'Hide QR');
        }
        assert.deepEqual(await accessibilityViolations(page), [], `${name}, ${scheme}`);
      }
      await page.evaluate(() => sessionStorage.clear());
      await page.goto(`${host.origin}/`);
      await waitText(page, '#phase-name', 'Setup page disconnected');
      assert.deepEqual(await accessibilityViolations(page), [], `disconnected, ${scheme}`);
    }
  });
});
