// One headless chromium per test file, pages served straight from server/web or by the relay.
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { limit } from './limits.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WEB = path.join(ROOT, 'server/web');
export const OUT = path.join(ROOT, 'tests/page/out');

// Headless Debian chromium that never reaches beyond this machine.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// playwright's launch gives every browser its own fresh temporary profile directory.
export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// The page files from the working tree at a secure origin, without any server.
export const LOCAL_ORIGIN = 'http://localhost:9';

export async function routeLocal(context) {
  await context.route(`${LOCAL_ORIGIN}/**`, async (route) => {
    let p = new URL(route.request().url()).pathname;
    if (p === '/') p = '/index.html';
    const ext = path.extname(p);
    if (!TYPES[ext]) return route.fulfill({ status: 404, body: '' });
    const body = await readFile(path.join(WEB, p));
    return route.fulfill({ status: 200, contentType: TYPES[ext], body });
  });
}

// Stand-in for the shell's script API: records every command and lets the test answer,
// hold or reject each one and emit events.
export function shellStandIn() {
  const calls = [];
  const held = {};
  const answers = {};
  const rejects = {};
  const listeners = {};
  window.__shell = { calls, held, answers, rejects, listeners };
  window.__shell.emit = (name, payload) => (listeners[name] || []).forEach((h) => h({ payload }));
  window.__shell.release = (cmd, value) => {
    const r = held[cmd];
    delete held[cmd];
    r(value);
  };
  window.tovalinShell = {
    core: {
      invoke(cmd, args) {
        calls.push([cmd, JSON.parse(JSON.stringify(args ?? null))]);
        if (window.__shell.hold && window.__shell.hold.includes(cmd)) {
          return new Promise((resolve) => (held[cmd] = resolve));
        }
        if (cmd in rejects) return Promise.reject(rejects[cmd]);
        const a = answers[cmd];
        return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
      },
    },
    event: {
      listen(name, h) {
        (listeners[name] ||= []).push(h);
        return Promise.resolve(() => {});
      },
    },
  };
}

export function hostView(over = {}) {
  return {
    id: 123,
    online: true,
    enabled: true,
    server: 'https://relay.example.org',
    passcode: 'secret1',
    auto_approve: false,
    pending: null,
    viewer: false,
    error: null,
    files: [],
    ...over,
  };
}

// Opens the page in desktop mode; `setup` runs in the page before the script does. `origin`
// serves the page from there (the relay) instead of from the working tree.
export async function desktopPage(browser, { setup, colorScheme = 'light', origin = null } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 640, height: 900 } });
  await routeLocal(context);
  await context.addInitScript(shellStandIn);
  await context.addInitScript(
    ({ view, code }) => {
      window.__shell.answers.host_get = view;
      window.__shell.answers.host_save = view;
      window.__shell.answers.autostart_get = false;
      if (code) new Function(code)();
    },
    { view: hostView(), code: setup ? `(${setup})()` : '' },
  );
  context.setDefaultTimeout(limit(8000));
  const page = await context.newPage();
  await page.goto(`${origin ?? LOCAL_ORIGIN}/`);
  return { context, page };
}

// Polls `pred` until it holds; for state that arrives through browser events. Gives up after
// `ms` on a quiet machine, scaled by `limit`.
export async function eventually(pred, what = 'condition', ms = 8000) {
  const end = Date.now() + limit(ms);
  while (!(await pred())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}
