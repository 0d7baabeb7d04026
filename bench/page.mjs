// The setup page's first load in Chromium against the real host: the time until the first status
// is on screen and the bytes transferred, beside a blank page served on loopback in the same run.
//   node bench/page.mjs build/bin/tavlin-direct-host [rounds]
import { createServer } from 'node:http';
import { launchBrowser, startHost } from '../tests/browser/support.mjs';

const hostBinary = process.argv[2];
const rounds = Number(process.argv[3] || 25);

const blank = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end('<!doctype html><html lang="en"><title>blank</title><p>blank</p></html>');
});
await new Promise((resolve) => blank.listen(0, '127.0.0.1', resolve));
const blankUrl = `http://127.0.0.1:${blank.address().port}/`;

// Milliseconds from the start of navigation to the first frame that shows the status, read inside
// the page: an observer (installed before the page's own scripts) notes when the phase name
// becomes the idle label and waits for the next frame.
const OBSERVER = `
  window.__statusShown = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      const el = document.getElementById('phase-name');
      if (el && el.textContent === 'Ready to start') {
        watch.disconnect();
        requestAnimationFrame(() => resolve(performance.now()));
      }
    });
    watch.observe(document, { subtree: true, childList: true, characterData: true });
  });`;

async function firstStatus(page, url) {
  await page.goto('about:blank');
  await page.goto(url, { waitUntil: 'commit' });
  return page.evaluate(() => window.__statusShown);
}

// The blank page's first contentful paint, on the same timeline.
async function blankPainted(page) {
  await page.goto('about:blank');
  await page.goto(blankUrl, { waitUntil: 'load' });
  return page.evaluate(() => new Promise((resolve) => {
    new PerformanceObserver((list) => {
      const fcp = list.getEntriesByName('first-contentful-paint')[0];
      if (fcp) resolve(fcp.startTime);
    }).observe({ type: 'paint', buffered: true });
  }));
}

// Everything the first load fetched, as the network saw it (headers included).
async function transferred(page) {
  return page.evaluate(() => {
    const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
    return { bytes: entries.reduce((sum, e) => sum + e.transferSize, 0),
             files: entries.map((e) => `${new URL(e.name).pathname} ${e.transferSize}`) };
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const host = await startHost({ binary: hostBinary });
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.addInitScript(OBSERVER);
  const pageTimes = [];
  const blankTimes = [];
  // Interleaved, so that both feel the same machine load.
  for (let i = 0; i < rounds + 3; i++) {
    const p = await firstStatus(page, host.url);
    const b = await blankPainted(page);
    if (i >= 3) {
      pageTimes.push(p);
      blankTimes.push(b);
    }
  }
  // A fresh profile for the byte count: nothing cached from the rounds above.
  const fresh = await launchBrowser();
  const first = await fresh.context.newPage();
  await first.addInitScript(OBSERVER);
  await firstStatus(first, host.url);
  await first.waitForTimeout(300);
  const bytes = await transferred(first);
  await fresh.close();

  console.log(`rounds: ${rounds}`);
  console.log(`first status on screen: median ${median(pageTimes).toFixed(1)} ms, max ${Math.max(...pageTimes).toFixed(1)} ms`);
  console.log(`blank page first paint: median ${median(blankTimes).toFixed(1)} ms, max ${Math.max(...blankTimes).toFixed(1)} ms`);
  console.log(`ratio (page / blank):   ${(median(pageTimes) / median(blankTimes)).toFixed(2)}`);
  console.log(`bytes on first load:    ${bytes.bytes} (${(bytes.bytes / 1024).toFixed(1)} KiB)`);
  for (const f of bytes.files) console.log(`  ${f}`);
} finally {
  await browser.close();
  await host.stop();
  blank.close();
}
