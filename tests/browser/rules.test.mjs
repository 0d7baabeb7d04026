// The page's pure logic, loaded from the very files the host embeds, without a browser.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

const webDir = process.env.TAVLIN_WEB_DIR;
const context = vm.createContext({ URL });
vm.runInContext(readFileSync(join(webDir, 'i18n.js'), 'utf8'), context);
const Rules = vm.runInContext(readFileSync(join(webDir, 'app.js'), 'utf8') + '\n;TavlinRules', context);
const page = (name) => vm.runInContext(name, context);

const KEYS = `pageTitle editorPageTitle localBadge langSelectLabel introTitle introBody setupTitle
musicSourcePrefix sourceExisting sourceFolder folderHint folderPathLabel folderPathPlaceholder folderPick
folderUserLabel folderPassLabel folderAccountHint folderInstallConsent folderApply folderSwitchExisting hostLabel
optionalBadge hostHelp consentHtml firewallHint manualTitle manualStep1 routerOpen manualStep1Hint manualStep2
dtProtocol dtExternal dtInternalIp dtInternalPort manualStep3 startBtn retryBtn statusTitle phaseIdle phaseClosed
phaseStarting phaseReady phaseStopping phaseError phaseChecking phaseDisconnected idleHint addressLabel copyAddress
copied showQr hideQr qrAlt qrCaptionEditor qrCaptionAddress shareHint unreachableHtml closeHint stopBtn quitBtn
editorTitle editorIntro editorPair editorRootLabel editorPick editorOriginLabel editorOriginNote editorOriginHint
editorEnable editorReissue editorDisable editorStatusOnPrefix editorStatusOnSuffix editorStatusOff editorQrAlt
editorOpenConnection editorCopyKey editorQrNeedDirect editorQrLoading editorQrReady editorDisabledMsg
editorCopiedMsg editorCopyFallback reopenFromApp serverReqFailed checkRunning canCloseWindow copyFallback
switchingSource preparingFolder folderReadyFeedback switchedExistingFeedback noscript`.split(/\s+/);

// The texts the scripts show, exactly as the product words them in English.
const ENGLISH = {
  phaseIdle: 'Ready to start', phaseClosed: 'Setup tool closed', phaseStarting: 'Setting up direct connection',
  phaseReady: 'HTTPS address ready', phaseStopping: 'Stopping connection', phaseError: 'Check settings',
  phaseChecking: 'Checking status', phaseDisconnected: 'Setup page disconnected',
  idleHint: 'Choose a music source, then start automatic setup.', startBtn: 'Start automatic setup',
  retryBtn: 'Try again', copyAddress: 'Copy address', copied: 'Copied', showQr: 'Show QR', hideQr: 'Hide QR',
  qrCaptionEditor: "This QR includes both your server address and music file editing access. Scan it in Tavlin's Add or Edit Server screen.",
  qrCaptionAddress: "Scan this in Tavlin's Add Server screen to fill in the address automatically.",
  sourceExisting: 'Existing Navidrome', sourceFolder: 'Music folder',
  reopenFromApp: 'Reopen the setup window from the desktop app.',
  serverReqFailed: 'The server could not process the request.',
  checkRunning: 'Check that Tavlin Connect is running on this computer.',
  canCloseWindow: 'You may close this window.', copyFallback: 'Select and copy the address shown above.',
  switchingSource: 'Switching music source…', preparingFolder: 'Preparing Navidrome and verifying folder account…',
  folderReadyFeedback: 'Folder server is ready. Start automatic setup, then enter the HTTPS address and this account on your phone.',
  switchedExistingFeedback: 'Switched to existing Navidrome.', editorEnable: 'Allow editing & issue key',
  editorReissue: 'Apply folder & reissue keys', editorStatusOnPrefix: 'Allowed folder · ',
  editorStatusOnSuffix: ' — Pairing QR keeps existing keys active. Reissuing keys revokes all previous keys.',
  editorStatusOff: 'File editing is currently turned off.',
  editorQrNeedDirect: 'Start Direct Connect to display the pairing QR here, or copy the key below manually.',
  editorQrLoading: 'Preparing pairing QR…', editorQrReady: "Scan this QR in Tavlin's Add Server or Edit Server screen.",
  editorDisabledMsg: 'Revoked all edit keys issued for this server.', editorCopiedMsg: 'Edit key copied.',
  editorCopyFallback: 'Select and copy the edit key above.',
};

describe('language tables', () => {
  const texts = page('TAVLIN_TEXTS');
  test('seven languages in the selector order', () => {
    assert.deepEqual([...page('TAVLIN_LANGUAGES')], ['en', 'ko', 'ja', 'es', 'de', 'pt', 'fr']);
    assert.equal(KEYS.length, 93);
  });
  for (const lang of ['en', 'ko', 'ja', 'es', 'de', 'pt', 'fr']) {
    test(`${lang} has every key, each a real text`, () => {
      assert.deepEqual(Object.keys(texts[lang]).sort(), [...KEYS].sort());
      for (const key of KEYS) {
        assert.equal(typeof texts[lang][key], 'string', key);
        assert.ok(texts[lang][key].trim().length > 0, key);
      }
    });
    if (lang !== 'en') {
      test(`${lang} is translated, not copied`, () => {
        // Names and numbers may stay; sentences may not.
        const copied = KEYS.filter((k) => texts[lang][k] === texts.en[k] && texts.en[k].includes(' '));
        assert.deepEqual(copied, []);
      });
    }
    test(`${lang} rich texts hold only the page's own markup`, () => {
      for (const key of KEYS) {
        const tags = texts[lang][key].match(/<[^>]*>/g) || [];
        const allowed = key === 'consentHtml' ? /^<(a href="https:\/\/letsencrypt\.org\/repository\/" target="_blank" rel="noopener noreferrer"|\/a)>$/
          : key === 'unreachableHtml' ? /^<(br|small|\/small)>$/ : null;
        for (const tag of tags) assert.ok(allowed && allowed.test(tag), `${key}: ${tag}`);
      }
      assert.match(texts[lang].consentHtml, /<a [^>]*>[^<]+<\/a>/);
      assert.match(texts[lang].unreachableHtml, /^[^<]+<br><small>[^<]+<\/small>$/);
    });
  }
  test('the English texts the scripts show are the product\'s own words', () => {
    for (const [key, value] of Object.entries(ENGLISH)) assert.equal(texts.en[key], value, key);
  });
  test('texts fall back to English, then to the key', () => {
    const tavlinText = page('tavlinText');
    assert.equal(tavlinText('de', 'retryBtn'), 'Erneut versuchen');
    assert.equal(tavlinText('xx', 'retryBtn'), 'Try again');
    assert.equal(tavlinText('ko', 'noSuchKey'), 'noSuchKey');
  });
});

describe('choosing the language', () => {
  const normalize = page('tavlinNormalizeLanguage');
  const initial = page('tavlinInitialLanguage');
  const cases = [
    ['ko', 'ko'], ['KO', 'ko'], ['pt-BR', 'pt'], ['de_AT', 'de'], ['fr-ca', 'fr'], ['zh-CN', null], ['', null],
    ['e', null], ['english', null], [null, null], [undefined, null], [42, null], ['-en', null],
  ];
  for (const [code, expected] of cases) {
    test(`normalises ${JSON.stringify(code)}`, () => assert.equal(normalize(code), expected));
  }
  test('the stored choice wins over the browser', () => assert.equal(initial('ja', ['de-DE']), 'ja'));
  test('an invalid stored choice falls back to the browser\'s first usable language', () => {
    assert.equal(initial('xx', ['zh-TW', 'es-MX', 'de']), 'es');
  });
  test('nothing usable gives English', () => assert.equal(initial(null, ['zh', 'ru']), 'en'));
});

describe('status from the host', () => {
  test('unexpected or missing fields become an empty, harmless status', () => {
    for (const raw of [null, 'ready', 42, [], {}, { phase: 7, message: { x: 1 }, address: ['https://a'], canQuit: 'yes' }]) {
      const s = Rules.normalizeStatus(raw);
      assert.equal(s.phase, '');
      assert.equal(s.message, '');
      assert.equal(s.address, '');
      assert.equal(s.canQuit, false);
      assert.equal(s.manualForward, null);
    }
  });
  test('a forwarding rule needs all four values with real ports', () => {
    const full = { protocol: 'TCP', externalPort: 443, lanIP: '192.168.1.20', internalPort: 14533 };
    assert.deepEqual({ ...Rules.normalizeStatus({ manualForward: full }).manualForward }, full);
    for (const broken of [{ ...full, externalPort: '443' }, { ...full, internalPort: 0 }, { ...full, externalPort: 70000 },
                          { ...full, lanIP: '' }, { protocol: 'TCP' }, 'TCP 443']) {
      assert.equal(Rules.normalizeStatus({ manualForward: broken }).manualForward, null, JSON.stringify(broken));
    }
  });
  test('only web addresses become the router link', () => {
    const link = (routerUrl) => Rules.normalizeStatus({ routerUrl }).routerUrl;
    assert.equal(link('http://192.168.1.1/'), 'http://192.168.1.1/');
    assert.equal(link('https://router.lan:8443/admin'), 'https://router.lan:8443/admin');
    for (const bad of ['javascript:alert(1)', 'data:text/html,x', 'file:///etc/passwd', 'not a url', '', 3]) {
      assert.equal(link(bad), '', String(bad));
    }
  });
  const addresses = [
    ['https://203.0.113.7', true], ['https://music.example.net', true], ['https://[2001:db8::1]', true],
    ['https://music.example.net:8443', true], ['http://203.0.113.7', false], ['https://user@203.0.113.7', false],
    ['https://u:p@203.0.113.7', false], ['https://203.0.113.7/?x=1', false], ['https://203.0.113.7/?', false],
    ['https://203.0.113.7/#k', false], ['https://203.0.113.7#', false], ['', false], ['203.0.113.7', false],
    ['javascript:alert(1)', false], ['https://a b', false],
  ];
  for (const [address, expected] of addresses) {
    test(`${JSON.stringify(address)} ${expected ? 'may' : 'may not'} be shared`, () => {
      assert.equal(Rules.shareableAddress(address), expected);
      assert.equal(Rules.mayShare({ phase: 'ready', address }, true), expected);
    });
  }
  test('an address is shared only from a reachable host in phase ready', () => {
    assert.equal(Rules.mayShare({ phase: 'ready', address: 'https://203.0.113.7' }, false), false);
    assert.equal(Rules.mayShare({ phase: 'starting', address: 'https://203.0.113.7' }, true), false);
  });
  test('phase names', () => {
    for (const [phase, reachable, key] of [['idle', true, 'phaseIdle'], ['closed', false, 'phaseClosed'],
      ['starting', true, 'phaseStarting'], ['ready', true, 'phaseReady'], ['stopping', true, 'phaseStopping'],
      ['error', true, 'phaseError'], ['', true, 'phaseChecking'], ['restoring', true, 'phaseChecking'],
      ['', false, 'phaseDisconnected'], ['constructor', true, 'phaseChecking'], ['__proto__', false, 'phaseDisconnected']]) {
      assert.equal(Rules.phaseKey(phase, reachable), key, `${phase}/${reachable}`);
    }
  });
});

describe('controls', () => {
  const rule = { protocol: 'TCP', externalPort: 443, lanIP: '192.168.1.20', internalPort: 14533 };
  const idleFlights = { starting: false, stopping: false, quitting: false, source: false };
  const view = (phase, over = {}) => ({
    status: { ...Rules.emptyStatus(), phase, canQuit: true, canReportUnreachable: true, manualForward: rule },
    reachable: true, inFlight: { ...idleFlights }, consent: true, selectedFolder: '',
    editor: { loaded: true, enabled: false, busy: false, keyShown: false }, ...over,
  });
  // phase: canStart, manual guide, start text, stop shown, stop disabled, report shown, close hint, quit shown
  const table = [
    ['idle', true, false, 'startBtn', false, false, false, false, true],
    ['starting', false, false, 'startBtn', true, false, false, false, false],
    ['ready', false, false, 'startBtn', true, false, true, true, false],
    ['stopping', false, false, 'startBtn', true, true, false, false, false],
    ['error', true, true, 'retryBtn', false, false, false, false, true],
    ['', false, false, 'startBtn', false, false, false, false, false],
  ];
  for (const [phase, canStart, manual, startKey, stopShown, stopDisabled, report, closeHint, quit] of table) {
    test(`phase ${JSON.stringify(phase)}`, () => {
      const c = Rules.controls(view(phase));
      assert.deepEqual(
        [c.canStart, c.manualForward, c.startKey, c.stopShown, c.stopDisabled, c.unreachableShown, c.closeHint, c.quitShown],
        [canStart, manual, startKey, stopShown, stopDisabled, report, closeHint, quit]);
      assert.equal(c.setupFields, canStart);
      assert.equal(c.sourceFields, canStart);
      assert.equal(c.start, canStart);
    });
  }
  test('nothing is offered while the host is out of reach', () => {
    for (const phase of ['idle', 'ready', 'error', 'starting']) {
      const c = Rules.controls(view(phase, { reachable: false }));
      assert.equal(c.canStart || c.stopShown || c.unreachableShown || c.closeHint || c.quitShown || c.editorFields, false);
    }
  });
  test('start waits for consent', () => {
    assert.equal(Rules.controls(view('idle', { consent: false })).start, false);
    assert.equal(Rules.controls(view('idle', { consent: false })).setupFields, true);
  });
  for (const flag of ['starting', 'stopping', 'quitting', 'source']) {
    test(`an action in flight (${flag}) blocks starting and quitting`, () => {
      const c = Rules.controls(view('idle', { inFlight: { ...idleFlights, [flag]: true } }));
      assert.equal(c.canStart, false);
      assert.equal(c.start, false);
      assert.equal(c.quitDisabled, true);
    });
  }
  test('stop and report are held while a stop or quit runs', () => {
    assert.equal(Rules.controls(view('ready', { inFlight: { ...idleFlights, stopping: true } })).stopDisabled, true);
    assert.equal(Rules.controls(view('ready', { inFlight: { ...idleFlights, quitting: true } })).unreachableDisabled, true);
    assert.equal(Rules.controls(view('ready', { inFlight: { ...idleFlights, source: true } })).unreachableDisabled, false);
  });
  test('the guide needs a rule and report needs the host\'s permission; quit needs the capability', () => {
    const bare = { ...Rules.emptyStatus(), phase: 'error' };
    assert.equal(Rules.controls(view('error', { status: bare })).manualForward, false);
    assert.equal(Rules.controls(view('error', { status: bare })).quitShown, false);
    assert.equal(Rules.controls(view('ready', { status: { ...bare, phase: 'ready' } })).unreachableShown, false);
  });
  test('switching to the existing Navidrome is offered only while a folder is chosen', () => {
    assert.equal(Rules.controls(view('idle')).folderExisting, false);
    assert.equal(Rules.controls(view('idle', { selectedFolder: '/music' })).folderExisting, true);
  });
  test('editor controls', () => {
    const ed = (over) => Rules.controls(view('idle', { editor: { loaded: true, enabled: true, busy: false, keyShown: false, ...over } }));
    assert.equal(ed({}).editorFields, true);
    assert.equal(ed({ loaded: false }).editorFields, false);
    assert.equal(ed({ busy: true }).editorFields, false);
    assert.equal(Rules.controls(view('idle', { reachable: false })).editorFields, false);
    assert.equal(ed({}).editorDisableShown, true);
    assert.equal(ed({ enabled: false }).editorDisableShown, false);
    assert.equal(ed({}).editorPairShown, true);
    assert.equal(ed({ keyShown: true }).editorPairShown, false);
    assert.equal(ed({ enabled: false }).editorPairShown, false);
  });
});
