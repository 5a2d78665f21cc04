// Walks the site in headless Chromium (Debian's, found on PATH) the way a
// visitor does: "/", the "With Pagination" link, Next twice, Previous once.
// On each page it compares the names on the cards with the expected lists.
//
//   node walk.js --base http://127.0.0.1:8080 --expect expect.json [--shots DIR]
//
// expect.json: {"home": [names...], "pages": [[...], [...], [...], [...]]},
// the names in page order, for "/" and for the four pagination pages met.
// Screenshots of every step go to DIR (default: ./artifacts). Requests to any
// host other than loopback are refused, so the test never leaves the machine.
// Each page must also mark its own navigation link (aria-current="page"),
// ask for no /favicon.ico and show no broken image (artwork off loopback
// fails to load here, as it does offline).
// Exit status 0 when every page matched, 1 otherwise (with the reason).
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

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch (_) { /* next */ }
  }
  throw new Error('chromium not found on PATH');
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

async function main() {
  const base = arg('--base', 'http://127.0.0.1:8080');
  const expect = JSON.parse(fs.readFileSync(arg('--expect'), 'utf8'));
  const shots = arg('--shots', path.join(__dirname, 'artifacts'));
  fs.mkdirSync(shots, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  const root = process.getuid && process.getuid() === 0;

  // A persistent context gets a fresh --user-data-dir of its own; Playwright
  // adds --headless, and --no-sandbox when the sandbox is off (only as root).
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !root,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
  const errors = [];
  try {
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.pathname === '/favicon.ico') errors.push(`${url.href} was asked for`);
      return LOOPBACK.has(url.hostname) ? route.continue() : route.abort();
    });
    const page = context.pages()[0] || (await context.newPage());
    page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
    page.setDefaultTimeout(20000);

    let step = 0;
    const check = async (what, want) => {
      step += 1;
      await page.screenshot({ path: path.join(shots, `${step}-${what}.png`), fullPage: false });
      const got = await page.locator('.card .name').allTextContents();
      const same = got.length === want.length && got.every((n, i) => n.trim() === want[i]);
      if (!same) {
        throw new Error(`${what} (${page.url()}): names ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
      }
      const current = await page.locator('nav a[aria-current="page"]').evaluateAll((as) => as.map((a) => a.pathname));
      const here = new URL(page.url()).pathname;
      if (current.length !== 1 || current[0] !== here) {
        throw new Error(`${what} (${page.url()}): links marked current: ${JSON.stringify(current)}`);
      }
      await page.waitForLoadState('networkidle');
      const broken = await page.evaluate(() => [...document.images].filter(
        (i) => i.isConnected && i.complete && i.naturalWidth === 0 && getComputedStyle(i).opacity !== '0').length);
      if (broken) throw new Error(`${what} (${page.url()}): ${broken} broken images shown`);
      console.log(`ok ${step} ${what}: ${got.length} names at ${page.url()}`);
    };
    const click = async (locator) => {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
    };

    const res = await page.goto(base + '/', { waitUntil: 'load' });
    if (!res || res.status() !== 200) throw new Error(`"/" answered ${res && res.status()}`);
    await check('home', expect.home);

    await click(page.getByRole('link', { name: 'With Pagination' }));
    await check('pagination', expect.pages[0]);
    if (await page.getByRole('button', { name: 'Previous' }).count() !== 0) {
      throw new Error('first page shows a Previous button');
    }
    await click(page.getByRole('button', { name: 'Next' }).first());
    await check('next-1', expect.pages[1]);
    await click(page.getByRole('button', { name: 'Next' }).first());
    await check('next-2', expect.pages[2]);
    await click(page.getByRole('button', { name: 'Previous' }).first());
    await check('previous', expect.pages[3]);
    if (!new URL(page.url()).pathname.startsWith('/pagination')) {
      throw new Error(`ended at ${page.url()}`);
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (errors.length) throw new Error(errors.join('\n'));
}

main().then(() => process.exit(0), (e) => {
  console.error(`browser walk failed: ${e.message}`);
  process.exit(1);
});
