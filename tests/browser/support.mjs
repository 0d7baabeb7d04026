// What the browser tests share: Debian's Chromium through playwright-core, the real host binary,
// and a scripted control server for the phases the host cannot reach on its own.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function scratchDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(dir, 0o700);
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A fresh profile each time: nothing carries over between tests (storage, permissions, cache).
export async function launchBrowser({ locale = 'en-US', colorScheme = 'light', viewport = { width: 1200, height: 900 } } = {}) {
  const profile = scratchDir('tavlin-chromium-');
  const context = await chromium.launchPersistentContext(profile.path, {
    executablePath: process.env.TAVLIN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    locale,
    colorScheme,
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      profile.remove();
    },
  };
}

// Starts the real host with its own state folder; resolves with its control URL once printed.
export async function startHost({ env = {}, binary = process.env.TAVLIN_HOST_BINARY } = {}) {
  const config = scratchDir('tavlin-host-');
  const child = spawn(binary, ['--no-browser'], {
    env: { ...process.env, XDG_CONFIG_HOME: config.path, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.trim());
    });
    exited.then(({ code }) => reject(new Error(`host ended (${code}) before printing its URL: ${stderr}`)));
  });
  const parsed = new URL(url);
  return {
    url,
    origin: parsed.origin,
    token: parsed.hash.slice(1),
    exited,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      config.remove();
    },
  };
}

// A directory with a `zenity` that answers the folder chooser with `folder`, for the host's PATH.
export function fakeChooser(folder) {
  const dir = scratchDir('tavlin-chooser-');
  mkdirSync(join(dir.path, 'bin'));
  const script = join(dir.path, 'bin', 'zenity');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' '${folder.replaceAll("'", "'\\''")}'\n`);
  chmodSync(script, 0o755);
  return { bin: join(dir.path, 'bin'), remove: dir.remove };
}

// Waits until the element's text is exactly `text` (the page updates asynchronously).
export async function waitText(page, selector, text, timeout = 10000) {
  try {
    await page.waitForFunction(([sel, want]) => {
      const el = document.querySelector(sel);
      return el !== null && el.textContent === want;
    }, [selector, text], { timeout });
  } catch (err) {
    const now = await page.evaluate((sel) => document.querySelector(sel)?.textContent, selector);
    throw new Error(`${selector}: wanted ${JSON.stringify(text)}, shows ${JSON.stringify(now)}`);
  }
}

export const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el !== null && el.checkVisibility();
}, id);
export const enabled = (page, id) => page.evaluate((i) => !document.getElementById(i).disabled, id);

// Presses Tab until the element has focus; fails if the keyboard cannot reach it.
export async function tabTo(page, id, limit = 60) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((want) => document.activeElement?.id === want, id)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`#${id} cannot be reached with the Tab key`);
}

// Runs axe-core in the page for WCAG 2.x A and AA; resolves with the violations.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function accessibilityViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
  }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Decodes the QR code shown in an <img> with zbarimg, from the image's own bytes.
export async function decodeQr(page, id) {
  const png = await page.evaluate(async (i) => {
    const img = document.getElementById(i);
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d').drawImage(img, 0, 0);
    return canvas.toDataURL('image/png').split(',')[1];
  }, id);
  const dir = scratchDir('tavlin-qr-');
  try {
    const file = join(dir.path, 'qr.png');
    writeFileSync(file, Buffer.from(png, 'base64'));
    return execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).trim();
  } finally {
    dir.remove();
  }
}
