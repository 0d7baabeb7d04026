// Renders the setup page in each phase, light and dark, at a desktop and a narrow width, into
// docs/page/ for people to look at. Not a test: run it by hand after changing the page.
//   TAVLIN_WEB_DIR=host/web TAVLIN_WEB_FONT=build/host/web-font/InstrumentSerif-Regular.woff2 \
//     node tests/browser/screenshots.mjs docs/page
import { join } from 'node:path';
import { launchBrowser, waitText } from './support.mjs';
import { startScriptedHost } from './scripted_host.mjs';

const out = process.argv[2] || 'docs/page';
const phases = [
  ['idle', { phase: 'idle', message: 'Choose a music source, then start automatic setup.', address: '', canQuit: true }, 'Ready to start'],
  ['starting', { phase: 'starting', message: 'Asking the router to forward port 443…', address: '', canQuit: true },
   'Setting up direct connection'],
  ['ready', { phase: 'ready', message: 'Direct Connect is ready. Enter this address in the Tavlin app.',
              address: 'https://203.0.113.7', canQuit: true, canReportUnreachable: true }, 'HTTPS address ready'],
  ['error', { phase: 'error',
              message: { en: 'The router did not accept automatic port forwarding. Set up the rule below by hand.',
                         ko: '공유기가 자동 포트 포워딩을 받아들이지 않았습니다. 아래 규칙을 직접 설정하세요.',
                         de: 'Der Router hat die automatische Portweiterleitung nicht angenommen. Richte die Regel unten von Hand ein.' },
              address: '', canQuit: true, routerUrl: 'http://192.168.1.1/',
              manualForward: { protocol: 'TCP', externalPort: 443, lanIP: '192.168.1.20', internalPort: 14533 } },
   'Check settings'],
];

const host = await startScriptedHost();
try {
  for (const scheme of ['light', 'dark']) {
    for (const [width, size] of [[1200, 'desktop'], [400, 'narrow']]) {
      const browser = await launchBrowser({ colorScheme: scheme, viewport: { width, height: 900 } });
      const page = await browser.context.newPage();
      for (const [name, status, label] of phases) {
        host.status = status;
        await page.goto('about:blank');
        await page.goto(`${host.origin}/#${host.token}`);
        await waitText(page, '#phase-name', label);
        if (name === 'ready') {
          await page.click('#qr-toggle');
          await waitText(page, '#qr-toggle', 'Hide QR');
        }
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(out, `${name}-${scheme}-${size}.png`), fullPage: true });
      }
      // The editor page with a key on screen and its pairing QR.
      host.status = phases[2][1];
      host.editor = { root: '/home/mina/Music', originRoot: '/home/mina/Music' };
      await page.goto('about:blank');
      await page.goto(`${host.origin}/editor#${host.token}`);
      await waitText(page, '#phase-name', 'HTTPS address ready');
      await page.click('#editor-pair');
      await waitText(page, '#editor-qr-status', "Scan this QR in Tavlin's Add Server or Edit Server screen.");
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(out, `editor-${scheme}-${size}.png`), fullPage: true });
      host.editor = { root: '', originRoot: '' };
      await browser.close();
    }
  }
  // The longest texts: Korean and German, in the phase with the most on screen.
  for (const [lang, label] of [['ko', '설정 확인 필요'], ['de', 'Einstellungen prüfen']]) {
    const browser = await launchBrowser({ locale: lang, viewport: { width: 1200, height: 900 } });
    const page = await browser.context.newPage();
    host.status = phases[3][1];
    await page.goto(`${host.origin}/#${host.token}`);
    await waitText(page, '#phase-name', label);
    await page.click('#folder-toggle');
    await page.screenshot({ path: join(out, `error-light-desktop-${lang}.png`), fullPage: true });
    await browser.close();
  }
} finally {
  await host.close();
}
