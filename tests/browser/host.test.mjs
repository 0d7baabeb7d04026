// The setup page in Chromium against the real tavlin-direct-host.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startHost, fakeChooser, scratchDir, waitText, visible, enabled, tabTo } from './support.mjs';

describe('the page served by the real host', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser.close(); });

  // One host per test: quitting and language choices must not leak into the next case.
  async function withHost(run, options) {
    const host = await startHost(options);
    const page = await browser.context.newPage();
    try {
      await run(host, page);
    } finally {
      await page.close();
      await host.stop();
    }
  }

  test('takes the token from the fragment, removes it from the address bar and keeps it across a reload', () =>
    withHost(async (host, page) => {
      await page.goto(host.url);
      await waitText(page, '#phase-name', 'Ready to start');
      assert.equal(page.url(), host.origin + '/');
      // The history has the page before it and the page without token, nothing in between.
      await page.goBack();
      assert.equal(page.url(), 'about:blank');
      await page.goForward();
      assert.equal(page.url(), host.origin + '/');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tavlin-direct-session')), host.token);
      await waitText(page, '#message', 'Choose a music source, then start automatic setup.');
      await page.reload();
      await waitText(page, '#phase-name', 'Ready to start');
      assert.ok(await enabled(page, 'consent'));
    }));

  test('the bare address in a new tab asks to reopen the page from the app', () =>
    withHost(async (host, page) => {
      await page.goto(host.url);
      await waitText(page, '#phase-name', 'Ready to start');
      const other = await browser.context.newPage();
      await other.goto(host.origin + '/');
      await waitText(other, '#message', 'Reopen the setup window from the desktop app.');
      await waitText(other, '#phase-name', 'Setup page disconnected');
      for (const id of ['host', 'consent', 'start', 'editor-root']) assert.equal(await enabled(other, id), false, id);
      assert.equal(await visible(other, 'quit'), false);
      await other.close();
    }));

  test('a refused token is dropped and the page says to reopen it', () =>
    withHost(async (host, page) => {
      await page.goto(host.origin + '/#' + 'x'.repeat(43));
      await waitText(page, '#message', 'Reopen the setup window from the desktop app.');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tavlin-direct-session')), null);
      await page.reload();
      await waitText(page, '#message', 'Reopen the setup window from the desktop app.');
    }));

  test('start waits for consent, and a failed start shows the host\'s reason with Try again', () =>
    withHost(async (host, page) => {
      await page.goto(host.url);
      await waitText(page, '#phase-name', 'Ready to start');
      assert.equal(await enabled(page, 'start'), false);
      assert.ok(await visible(page, 'quit'));
      await page.fill('#host', '  ');
      await page.check('#consent');
      assert.ok(await enabled(page, 'start'));
      await page.click('#start');
      // No Navidrome answers on this machine: the host ends the start with an error.
      await waitText(page, '#phase-name', 'Check settings', 30000);
      await waitText(page, '#start', 'Try again');
      const message = await page.textContent('#message');
      assert.ok(message.length > 0 && !/[가-힣]/.test(message), `message in English: ${message}`);
      assert.equal(await visible(page, 'manual-forward'), false);
      assert.ok(await enabled(page, 'host'));
    }));

  test('switching the language re-renders at once and the next status arrives in it', () =>
    withHost(async (host, page) => {
      await page.goto(host.url);
      await waitText(page, '#message', 'Choose a music source, then start automatic setup.');
      await page.selectOption('#lang-select', 'de');
      assert.equal(await page.textContent('#start'), 'Automatische Einrichtung starten');
      assert.equal(await page.textContent('#phase-name'), 'Bereit zum Start');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
      await waitText(page, '#message', 'Wähle eine Musikquelle und starte dann die automatische Einrichtung.');
      await page.selectOption('#lang-select', 'ko');
      await waitText(page, '#message', '음악 소스를 선택한 뒤 자동 연결을 시작하세요.');
      assert.equal(await page.textContent('#quit'), '설정 도구 종료');
      await page.reload();
      await waitText(page, '#phase-name', '시작할 준비가 됨');
      await page.evaluate(() => localStorage.clear());
    }));

  test('the music source: choose a folder, the host\'s refusal shows in the feedback line', async () => {
    const music = scratchDir('tavlin-music-');
    const chooser = fakeChooser(music.path);
    try {
      await withHost(async (host, page) => {
        await page.goto(host.url);
        await waitText(page, '#source-name', 'Existing Navidrome');
        await page.click('#folder-toggle');
        assert.equal(await page.getAttribute('#folder-toggle', 'aria-expanded'), 'true');
        assert.equal(await visible(page, 'folder-existing'), false);
        await page.click('#folder-pick');
        await page.waitForFunction((want) => document.getElementById('folder-path').value === want, music.path);
        await page.fill('#folder-user', 'phone');
        await page.fill('#folder-pass', 'a long enough password');
        await page.check('#folder-install');
        await page.click('#folder-apply');
        // This build has no verified Navidrome release to install: the host says why, nothing else changes.
        await page.waitForFunction(() => {
          const text = document.getElementById('folder-feedback').textContent;
          return text !== '' && !text.startsWith('Preparing');
        }, null, { timeout: 30000 });
        assert.equal(await page.textContent('#source-name'), 'Existing Navidrome');
        assert.ok(await enabled(page, 'folder-apply'));
      }, { env: { PATH: `${chooser.bin}:${process.env.PATH}` } });
    } finally {
      chooser.remove();
      music.remove();
    }
  });

  test('the editor: allow, reissue, take the key off the screen, pair again and revoke through the host', async () => {
    const music = scratchDir('tavlin-edit-');
    try {
      await withHost(async (host, page) => {
        await page.goto(host.url);
        await waitText(page, '#phase-name', 'Ready to start');
        await page.click('#editor-toggle');
        await waitText(page, '#editor-status', 'File editing is currently turned off.');
        assert.equal(await visible(page, 'editor-pair'), false);
        await page.fill('#editor-root', music.path);
        await page.click('#editor-enable');
        await page.waitForFunction(() => document.getElementById('editor-key').textContent.length > 20);
        const first = await page.textContent('#editor-key');
        // Without a ready address there is no QR: the key can be copied by hand.
        await waitText(page, '#editor-qr-status', 'Start Direct Connect to display the pairing QR here, or copy the key below manually.');
        assert.ok(await visible(page, 'editor-open-connection'));
        await waitText(page, '#editor-status', `Allowed folder · ${music.path} — Pairing QR keeps existing keys active. Reissuing keys revokes all previous keys.`);
        await waitText(page, '#editor-enable', 'Apply folder & reissue keys');
        assert.equal(await visible(page, 'editor-pair'), false, 'pairing is hidden while a key is on screen');
        // Reissuing replaces every key: a new one comes back.
        await page.waitForFunction(() => !document.getElementById('editor-enable').disabled);
        await page.click('#editor-enable');
        await page.waitForFunction((old) => {
          const key = document.getElementById('editor-key').textContent;
          return key.length > 20 && key !== old;
        }, first);
        const reissued = await page.textContent('#editor-key');
        // Closing the panel takes the key off the screen; pairing then issues another one.
        await page.click('#editor-toggle');
        await page.click('#editor-toggle');
        await waitText(page, '#editor-key', '');
        await page.waitForFunction(() => !document.getElementById('editor-pair').disabled && !document.getElementById('editor-pair').hidden);
        await page.click('#editor-pair');
        await page.waitForFunction((old) => {
          const key = document.getElementById('editor-key').textContent;
          return key.length > 20 && key !== old;
        }, reissued);
        await page.waitForFunction(() => !document.getElementById('editor-disable').disabled);
        await page.click('#editor-disable');
        await waitText(page, '#editor-message', 'Revoked all edit keys issued for this server.');
        await waitText(page, '#editor-status', 'File editing is currently turned off.');
        assert.equal(await page.textContent('#editor-key'), '');
      });
    } finally {
      music.remove();
    }
  });

  test('"/editor" shows only the editor, open by itself', () =>
    withHost(async (host, page) => {
      await page.goto(host.origin + '/editor#' + host.token);
      await waitText(page, '#editor-status', 'File editing is currently turned off.');
      assert.equal(page.url(), host.origin + '/editor');
      assert.equal(await page.title(), 'Tavlin Connect · Music file editing');
      for (const id of ['connection-intro', 'connection-columns', 'editor-toggle']) assert.equal(await visible(page, id), false, id);
      for (const id of ['editor-title', 'editor-panel']) assert.ok(await visible(page, id), id);
    }));

  test('quit closes the page and ends the host', () =>
    withHost(async (host, page) => {
      await page.goto(host.url);
      await waitText(page, '#phase-name', 'Ready to start');
      await page.click('#quit');
      await waitText(page, '#phase-name', 'Setup tool closed');
      await waitText(page, '#message', 'You may close this window.');
      const ended = await host.exited;
      assert.equal(ended.code, 0);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tavlin-direct-session')), null);
      // No poll answer (or its failure) replaces the closed state afterwards.
      await page.waitForTimeout(2500);
      assert.equal(await page.textContent('#phase-name'), 'Setup tool closed');
      await page.selectOption('#lang-select', 'fr');
      assert.equal(await page.textContent('#message'), 'Vous pouvez fermer cette fenêtre.');
      await page.evaluate(() => localStorage.clear());
    }));

  test('the whole flow with the keyboard alone', async () => {
    const music = scratchDir('tavlin-keys-');
    try {
      await withHost(async (host, page) => {
        await page.goto(host.url);
        await waitText(page, '#phase-name', 'Ready to start');
        await tabTo(page, 'lang-select');
        await tabTo(page, 'folder-toggle');
        await page.keyboard.press('Enter');
        assert.ok(await visible(page, 'folder-panel'));
        await tabTo(page, 'editor-toggle');
        await page.keyboard.press('Enter');
        await waitText(page, '#editor-status', 'File editing is currently turned off.');
        await tabTo(page, 'editor-root');
        await page.keyboard.type(music.path);
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('editor-key').textContent.length > 20);
        await tabTo(page, 'editor-copy');
        await tabTo(page, 'consent');
        await page.keyboard.press('Space');
        assert.ok(await enabled(page, 'start'));
        await tabTo(page, 'start');
        await page.keyboard.press('Enter');
        await waitText(page, '#phase-name', 'Check settings', 30000);
        await tabTo(page, 'quit');
        await page.keyboard.press('Enter');
        await waitText(page, '#phase-name', 'Setup tool closed');
      });
    } finally {
      music.remove();
    }
  });
});
