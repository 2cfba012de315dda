// The viewer: Debian's chromium, headless, driven by playwright-core, on the relay's own page.
import { chromium } from 'playwright-core';
import { until } from './procs.mjs';
import { CHROMIUM_ARGS as ARGS } from '../../page/lib/browser.mjs';
import { limit } from '../../page/lib/limits.mjs';

// The host pixel that the page's pointer position (cx, cy) stands for, on a host screen of
// width × height: the page's scaling of the picture into the canvas box, then the host's
// scaling to its largest pixel index.
export function hostPixel(box, cx, cy, width, height) {
  let s = Math.min(box.width / box.pw, box.height / box.ph);
  if (!(s > 0)) s = 1;
  const pw = box.pw * s, ph = box.ph * s;
  const clamp = (t) => Math.min(1, Math.max(0, t));
  const x = clamp((cx - box.left - (box.width - pw) / 2) / pw);
  const y = clamp((cy - box.top - (box.height - ph) / 2) / ph);
  return { x: Math.trunc(x * (width - 1)), y: Math.trunc(y * (height - 1)) };
}

export class Viewer {
  // A browser of its own; `server` also gives its process, so that a test can kill it.
  // `platform`: what navigator.platform says on the page ("MacIntel" for a Mac viewer).
  static async open(origin, { width = 1280, height = 720, platform } = {}) {
    const v = new Viewer();
    // playwright gives each launch its own fresh --user-data-dir and removes it afterwards.
    v.server = await chromium.launchServer({ executablePath: '/usr/bin/chromium', headless: true, args: ARGS });
    v.browser = await chromium.connect(v.server.wsEndpoint());
    v.context = await v.browser.newContext({ viewport: { width, height } });
    if (platform) {
      await v.context.addInitScript((p) => Object.defineProperty(Navigator.prototype, 'platform', { get: () => p }), platform);
    }
    v.context.setDefaultTimeout(limit(10000));
    await v.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    v.page = await v.context.newPage();
    v.consoleLog = [];
    v.page.on('console', (m) => v.consoleLog.push(m.text()));
    await v.page.goto(origin + '/');
    return v;
  }

  get pid() {
    return this.server.process().pid;
  }

  async connect(id, pass) {
    const p = this.page;
    await p.fill('#c-id', String(id).padStart(3, '0'));
    await p.fill('#c-pass', pass);
    await p.click('#c-go');
  }

  async message() {
    return this.page.textContent('#c-msg');
  }

  async viewing() {
    return this.page.isVisible('#viewer');
  }

  // Waits for the first picture on the canvas (its size becomes the frame's).
  async firstFrame(ms = 15000) {
    return until(
      () => this.page.evaluate(() => {
        const c = document.getElementById('screen');
        return c.width > 300 ? { width: c.width, height: c.height } : null;
      }),
      'the first video frame on the canvas',
      ms,
    );
  }

  // RGB of canvas pixels at the given points.
  async pixels(points) {
    return this.page.evaluate((pts) => {
      const c = document.getElementById('screen');
      const g = c.getContext('2d');
      return pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
    }, points);
  }

  // Mean RGB of canvas squares [x, y, side] (x, y the top left corner).
  async means(squares) {
    return this.page.evaluate((sq) => {
      const g = document.getElementById('screen').getContext('2d');
      return sq.map(([x, y, n]) => {
        const d = g.getImageData(x, y, n, n).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < d.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += d[i + c];
        return sum.map((v) => v / (n * n));
      });
    }, squares);
  }

  // Resolves with the wall-clock time (ms) at which the canvas pixel (x, y) first came within
  // `tol` of `rgb`, looked at on every animation frame; after `ms` (scaled by `limit`), with
  // the pixel last seen.
  waitPixel(x, y, rgb, { tol = 24, ms = 5000 } = {}) {
    ms = limit(ms);
    return this.page.evaluate(({ x, y, rgb, tol, ms }) => new Promise((resolve) => {
      const g = document.getElementById('screen').getContext('2d');
      const end = performance.now() + ms;
      const tick = () => {
        const d = g.getImageData(x, y, 1, 1).data;
        if (rgb.every((v, i) => Math.abs(d[i] - v) <= tol)) resolve(Date.now());
        else if (performance.now() > end) resolve({ last: Array.from(d.slice(0, 3)) });
        else requestAnimationFrame(tick);
      };
      tick();
    }), { x, y, rgb, tol, ms });
  }

  // The canvas's box in the page and its pixel size.
  async canvasBox() {
    return this.page.evaluate(() => {
      const c = document.getElementById('screen');
      const r = c.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height, pw: c.width, ph: c.height };
    });
  }

  async logTexts() {
    return this.page.$$eval('#sh-log .sh-item span', (els) => els.map((e) => e.textContent));
  }

  async close() {
    await this.browser?.close().catch(() => {});
    await this.server?.close().catch(() => {});
  }

  // The viewer vanishes: its browser is killed, the socket is never closed properly.
  async vanish() {
    try {
      process.kill(this.pid, 'SIGKILL');
    } catch {}
    await this.server.close().catch(() => {});
  }
}
