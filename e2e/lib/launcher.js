// Browser-test launcher: serves frontend/ from a loopback HTTP server with the same content
// security policy as the product shell, drives Debian's chromium through playwright-core
// (never a downloaded browser), and opens pages whose window.host is either the scripted
// fake host or a bridge to a `brisklot-gui --headless` child process.
'use strict';

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const FRONTEND_DIR = path.resolve(__dirname, '..', '..', 'frontend');
const ARTIFACTS_DIR = path.resolve(__dirname, '..', 'artifacts');
const CHROMIUM = process.env.BRISKLOT_CHROMIUM || '/usr/bin/chromium';
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";
const VIEWPORT = { width: 1000, height: 620 };

const BROWSER_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// Serves the page assets on 127.0.0.1 (any free port), nested folders included (the page is ES
// modules: views/orders.js). Only files inside frontend/ are served; module scripts load only
// with a JavaScript content type.
function startStaticServer(root = FRONTEND_DIR) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.resolve(root, '.' + rel);
    if (req.method !== 'GET' || !file.startsWith(root + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((r) => server.close(() => r())),
      });
    });
  });
}

// playwright's launch() gives every browser a fresh temporary --user-data-dir of its own and
// removes it on close.
function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: BROWSER_ARGS,
  });
}

// Collects what must never happen on the page: uncaught errors, content-policy violations and
// any request that leaves the page's own origin.
function watchPage(page, origin) {
  const problems = [];
  page.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith(origin) && !url.startsWith('data:') && url !== 'about:blank') problems.push('external request: ' + url);
  });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (msg) => {
    const text = msg.text();
    if (/Content Security Policy|Refused to/i.test(text)) problems.push('csp: ' + text);
  });
  return problems;
}

const CSP_WATCH = () => {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
};

// One browser and one server per test file; a fresh context (and page) per test.
class Suite {
  static async start() {
    const s = new Suite();
    s.openPages = [];
    s.server = await startStaticServer();
    s.browser = await launchBrowser();
    return s;
  }

  // host: an object with attach(page) (FakeHost or HeadlessBridge). Returns the open page.
  async open(host, { viewport = VIEWPORT, path: pagePath = '/' } = {}) {
    const context = await this.browser.newContext({ viewport });
    const page = await context.newPage();
    const problems = watchPage(page, this.server.url);
    await page.addInitScript(CSP_WATCH);
    await host.attach(page);
    await page.goto(new URL(pagePath, this.server.url).href);
    const opened = { page, context, host, problems };
    this.openPages.push(opened);
    return opened;
  }

  // Closes the pages still open (or the one given); fails when a page broke a rule while it
  // was open.
  async close(which) {
    const list = which ? [which] : this.openPages.slice();
    this.openPages = this.openPages.filter((o) => !list.includes(o));
    const errors = [];
    for (const o of list) {
      try {
        await this.closeOne(o);
      } catch (e) {
        errors.push(e.message);
      }
    }
    if (errors.length) throw new Error(errors.join('\n'));
  }

  async closeOne(opened) {
    let violations = [];
    try {
      violations = await opened.page.evaluate(() => window.__cspViolations || []);
    } catch (_) {
      // page already gone
    }
    await opened.context.close();
    const all = opened.problems.concat(violations.map((v) => 'csp: ' + v));
    if (all.length) throw new Error('page problems:\n' + all.join('\n'));
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.close();
  }
}

async function screenshot(page, name) {
  await fsp.mkdir(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

module.exports = { Suite, startStaticServer, launchBrowser, screenshot, FRONTEND_DIR, ARTIFACTS_DIR, CSP };
