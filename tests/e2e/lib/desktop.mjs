// The host's desktop: Xvfb on a free display, trayer as the tray host, a private session bus,
// and the other programs on it (xdotool, xclip, import, the X probe).
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { run, until, sleep, EventLines } from './procs.mjs';
import { BUILD } from './system.mjs';
import { limit } from '../../page/lib/limits.mjs';

export class Desktop {
  // `display`: the display number to use; by default Xvfb takes the first free one.
  static async start(procs, { width = 1920, height = 1080, display } = {}) {
    const d = new Desktop(procs, width, height);
    const xvfb = procs.start('Xvfb', 'Xvfb', [
      ...(display === undefined ? [] : [`:${display}`]), '-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-noreset', '-nolisten', 'tcp',
    ], { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xvfb did not start: ' + xvfb.log)), limit(15000));
      xvfb.stdio[3].on('data', (b) => {
        text += b;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.once('exit', () => reject(new Error('Xvfb exited: ' + xvfb.log)));
    });
    d.display = `:${number}`;
    d.xvfb = xvfb;
    const bus = procs.start('dbus-daemon', 'dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
    d.busAddress = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('dbus-daemon did not start: ' + bus.log)), limit(10000));
      createInterface({ input: bus.stdout }).once('line', (l) => {
        clearTimeout(timer);
        resolve(l.trim());
      });
    });
    d.env = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      DISPLAY: d.display,
      DBUS_SESSION_BUS_ADDRESS: d.busAddress,
      NO_AT_BRIDGE: '1',
    };
    d.trayer = procs.start('trayer', 'trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24'], {
      env: d.env,
    });
    await until(async () => (await d.x('xdotool', ['search', '--class', 'trayer'])).trim(), 'the tray host', 10000).catch(() => {});
    return d;
  }

  constructor(procs, width, height) {
    this.procs = procs;
    this.width = width;
    this.height = height;
  }

  x(cmd, args, opts = {}) {
    return run(cmd, args, { env: this.env, ...opts });
  }

  async pointer() {
    const out = await this.x('xdotool', ['getmouselocation', '--shell']);
    const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
    return { x: Number(v.X), y: Number(v.Y) };
  }

  // Visible windows whose title matches `name` exactly.
  async windows(name) {
    const out = await this.x('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]).catch(() => '');
    return out.trim().split('\n').filter(Boolean).map(Number);
  }

  async geometry(win) {
    const out = await this.x('xdotool', ['getwindowgeometry', '--shell', String(win)]);
    const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
    return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
  }

  // The pixels of a window (or of the root window) as tightly packed RGB, read from the X server.
  async grab(win = 'root') {
    const g = win === 'root' ? { x: 0, y: 0, width: this.width, height: this.height } : await this.geometry(win);
    const data = await this.x('import', ['-window', String(win), '-depth', '8', 'rgb:-'], { binary: true });
    if (data.length !== g.width * g.height * 3) throw new Error(`grab: ${data.length} bytes for ${g.width}x${g.height}`);
    return { ...g, data };
  }

  async screenshot(win, file) {
    await this.x('import', ['-window', String(win), file]);
  }

  async click(x, y, button = 1) {
    await this.x('xdotool', ['mousemove', String(x), String(y), 'click', String(button)]);
  }

  // Text or bytes offered on the CLIPBOARD selection by xclip, which stays as its owner
  // until the next copy or the end of the test.
  async copy(data, type = 'UTF8_STRING') {
    if (this.clipOwner) await this.procs.stop(this.clipOwner);
    const owner = this.procs.start('xclip', 'xclip', ['-selection', 'clipboard', '-t', type, '-i', '-quiet'], {
      env: this.env,
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    owner.stdin.end(data);
    this.clipOwner = owner;
    await until(async () => {
      // xclip drops requests that come while it serves a large image in pieces: ask again.
      const t = await this.x('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o'], { timeout: 2000 }).catch(() => '');
      return t.split('\n').includes(type);
    }, 'xclip to own the clipboard', 5000);
  }

  // The clipboard's content of `type`, or null when there is none.
  async paste(type = 'UTF8_STRING', binary = false) {
    return this.x('xclip', ['-selection', 'clipboard', '-t', type, '-o'], { binary, timeout: 5000 }).catch(() => null);
  }

  async targets() {
    const t = await this.x('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o'], { timeout: 5000 }).catch(() => '');
    return t.split('\n').filter(Boolean);
  }

  async probe(geometry, title = 'xprobe') {
    return Probe.start(this, geometry, title);
  }
}

const PROBE = path.join(BUILD, 'e2e_xprobe');

// A plain X client with a known picture that logs the keys and buttons it receives
// (tests/e2e/xprobe.c).
export class Probe {
  static async start(desktop, geometry, title) {
    if (!existsSync(PROBE)) throw new Error(`${PROBE} is missing: build the target e2e_xprobe`);
    const p = new Probe();
    p.child = desktop.procs.start(title, PROBE, ['--geometry', geometry, '--title', title], {
      env: desktop.env,
    });
    p.lines = new EventLines(p.child.stdout, 'probe');
    const ready = await p.next((e) => e.ev === 'ready', 'the probe window', 10000);
    p.window = ready.window;
    const m = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(geometry);
    [p.width, p.height, p.x, p.y] = m.slice(1).map(Number);
    return p;
  }

  get events() {
    return this.lines.events;
  }

  // The first event from index `from` on that satisfies `pred`.
  next(pred, what, ms = 5000, from = 0) {
    return this.lines.next(pred, what, ms, from);
  }

  // Sends one command and waits until the X server has its result; gives the wall-clock time.
  async command(line) {
    const from = this.events.length;
    const cmd = line.split(' ')[0];
    this.child.stdin.write(line + '\n');
    const done = await this.next((e) => e.ev === 'done' && e.cmd === cmd, `"${line}"`, 5000, from);
    return done.t;
  }

  mark() {
    return this.events.length;
  }

  keys(from = 0) {
    return this.events.slice(from).filter((e) => e.ev === 'key');
  }

  buttons(from = 0) {
    return this.events.slice(from).filter((e) => e.ev === 'button');
  }

  // The text that the key presses since `from` typed.
  typed(from = 0) {
    return this.keys(from).filter((e) => e.down).map((e) => e.text).join('');
  }
}

export const QUADRANTS = [0xd03030, 0x30b040, 0x3050d0, 0xf0d020];

export function rgbAt(img, x, y) {
  const i = (y * img.width + x) * 3;
  return [img.data[i], img.data[i + 1], img.data[i + 2]];
}

// Mean RGB of the square [x, y, side] of a grab (x, y the top left corner).
export function meanAt(img, [x0, y0, n]) {
  const sum = [0, 0, 0];
  for (let y = y0; y < y0 + n; y++) for (let x = x0; x < x0 + n; x++) {
    const i = (y * img.width + x) * 3;
    for (let c = 0; c < 3; c++) sum[c] += img.data[i + c];
  }
  return sum.map((v) => v / (n * n));
}

export const hex = (c) => [(c >> 16) & 255, (c >> 8) & 255, c & 255];

export function close(a, b, tol = 24) {
  return a.every((v, i) => Math.abs(v - b[i]) <= tol);
}

export { sleep };
