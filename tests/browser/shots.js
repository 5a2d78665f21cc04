// Screenshots of the example pages for review: every path given, at a desktop
// (1280x900) and a phone (390x844) viewport, in the light and the dark colour
// scheme, in headless Chromium (Debian's). Only loopback is reached, so
// artwork from the internet fails to load, as it does offline.
//
//   node shots.js --base http://127.0.0.1:8080 --shots DIR [--prefix P] [--fake-art] PATH...
//
// With --fake-art, requests for .png files off loopback are answered with a
// small local picture instead, to show cards whose artwork did load.
// Writes DIR/P-<path>-<width>x<height>-<scheme>.png, and fails (exit status
// 1) when a page asks for /favicon.ico or shows a broken image: an <img>
// that failed to load and is still visible.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const VIEWPORTS = [{ width: 1280, height: 900 }, { width: 390, height: 844 }];
const SCHEMES = ['light', 'dark'];
const ART = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"><circle cx="50" cy="55" r="35" ' +
  'fill="#5a9"/><circle cx="38" cy="48" r="6" fill="#fff"/><circle cx="62" cy="48" r="6" fill="#fff"/></svg>';

async function main() {
  const base = arg('--base', 'http://127.0.0.1:8080');
  const shots = arg('--shots', path.join(__dirname, 'artifacts'));
  const prefix = arg('--prefix', 'page');
  const fakeArt = process.argv.includes('--fake-art');
  const flags = new Set(['--base', '--shots', '--prefix']);
  const paths = process.argv.slice(2)
    .filter((a, i, all) => a !== '--fake-art' && !flags.has(a) && !flags.has(all[i - 1]));
  fs.mkdirSync(shots, { recursive: true });
  const root = process.getuid && process.getuid() === 0;
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
  const problems = [];
  for (const viewport of VIEWPORTS) {
    for (const colorScheme of SCHEMES) {
      const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-shots-'));
      const context = await chromium.launchPersistentContext(profile, {
        executablePath, headless: true, chromiumSandbox: !root, viewport, colorScheme,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
      });
      try {
        await context.route('**/*', (route) => {
          const url = new URL(route.request().url());
          if (url.pathname === '/favicon.ico') problems.push(`${url.href} was asked for`);
          if (LOOPBACK.has(url.hostname)) return route.continue();
          if (fakeArt && url.pathname.endsWith('.png')) {
            return route.fulfill({ contentType: 'image/svg+xml', body: ART });
          }
          return route.abort();
        });
        const page = context.pages()[0] || (await context.newPage());
        for (const p of paths) {
          await page.goto(base + p, { waitUntil: 'networkidle' });
          const broken = await page.evaluate(() => [...document.images].filter(
            (i) => i.isConnected && i.complete && i.naturalWidth === 0 && getComputedStyle(i).opacity !== '0').length);
          if (broken) problems.push(`${p}: ${broken} broken images visible`);
          const name = p.replace(/[^A-Za-z0-9]+/g, '_').replace(/^_|_$/g, '') || 'home';
          const file = path.join(shots, `${prefix}-${name}-${viewport.width}x${viewport.height}-${colorScheme}.png`);
          await page.screenshot({ path: file, fullPage: false });
          console.log(file);
        }
      } finally {
        await context.close();
        fs.rmSync(profile, { recursive: true, force: true });
      }
    }
  }
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
