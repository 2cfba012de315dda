// The agent's own window as a person at the host sees it: screenshots, the places of its
// buttons found by their colours, its text read back with OCR, and real clicks with xdotool.
import { run, until, sleep } from './procs.mjs';
import { idText } from '../../page/lib/relay.mjs';

// Colours of the host panel's style sheet, light and dark.
const ACCENT = [[0x2f, 0x5b, 0xea], [0x5b, 0x86, 0xff]];
const OK = [[0x1a, 0x9d, 0x56]];
const BAD = [[0xd6, 0x45, 0x45]];

function near(data, i, colours, tol) {
  return colours.some((c) => Math.abs(data[i] - c[0]) <= tol && Math.abs(data[i + 1] - c[1]) <= tol && Math.abs(data[i + 2] - c[2]) <= tol);
}

// Bounding boxes of the connected areas of `colours` (4-neighbourhood).
export function blobs(img, colours, tol = 12) {
  const { width: w, height: h, data } = img;
  const seen = new Uint8Array(w * h);
  const out = [];
  const stack = [];
  for (let p = 0; p < w * h; p++) {
    if (seen[p] || !near(data, p * 3, colours, tol)) continue;
    let box = { x0: w, y0: h, x1: -1, y1: -1, count: 0 };
    seen[p] = 1;
    stack.push(p);
    while (stack.length) {
      const q = stack.pop();
      const x = q % w, y = (q - x) / w;
      box.count++;
      if (x < box.x0) box.x0 = x;
      if (x > box.x1) box.x1 = x;
      if (y < box.y0) box.y0 = y;
      if (y > box.y1) box.y1 = y;
      for (const n of [x > 0 ? q - 1 : -1, x < w - 1 ? q + 1 : -1, y > 0 ? q - w : -1, y < h - 1 ? q + w : -1]) {
        if (n >= 0 && !seen[n] && near(data, n * 3, colours, tol)) {
          seen[n] = 1;
          stack.push(n);
        }
      }
    }
    out.push({ ...box, width: box.x1 - box.x0 + 1, height: box.y1 - box.y0 + 1 });
  }
  return out;
}

// Pixels of `colours` in the image, or in its `box` ({x0, y0, x1, y1}, inclusive) alone.
function count(img, colours, tol, box) {
  const { x0 = 0, y0 = 0, x1 = img.width - 1, y1 = img.height - 1 } = box ?? {};
  let n = 0;
  for (let y = Math.max(0, y0); y <= Math.min(img.height - 1, y1); y++) {
    for (let x = Math.max(0, x0); x <= Math.min(img.width - 1, x1); x++) {
      if (near(img.data, (y * img.width + x) * 3, colours, tol)) n++;
    }
  }
  return n;
}

// Lower case without white space and with "ё" as "е": OCR loses spaces and dots now and then.
export const fold = (t) => t.toLowerCase().replace(/\s+/g, '').replaceAll('ё', 'е');

export class HostWindow {
  constructor(desktop, win) {
    this.desktop = desktop;
    this.win = win;
  }

  async geometry() {
    return this.desktop.geometry(this.win);
  }

  async resize(width, height) {
    await this.desktop.x('xdotool', ['windowsize', String(this.win), String(width), String(height)]);
    await until(async () => {
      const g = await this.geometry();
      return g.width === width && g.height === height;
    }, 'the window to take its new size', 5000);
    await sleep(300);
  }

  async shot() {
    return this.desktop.grab(this.win);
  }

  async screenshot(file) {
    await this.desktop.screenshot(this.win, file);
  }

  // Filled accent-coloured buttons ("Сохранить", "Разрешить", the active tab), top to bottom.
  primaryButtons(img) {
    return blobs(img, ACCENT)
      .filter((b) => b.width >= 40 && b.width <= 400 && b.height >= 20 && b.height <= 70 && b.count > 0.4 * b.width * b.height)
      .sort((a, b) => a.y0 - b.y0);
  }

  // The status dot is green exactly when the host is online with access on.
  dotOn(img) {
    return blobs(img, OK, 20).some((b) => b.width >= 6 && b.width <= 14 && b.height >= 6 && b.height <= 14);
  }

  errorShown(img) {
    return count(img, BAD, 30) > 40;
  }

  // Text of the window read by OCR, folded by `fold`; of `region` ({x, y, width, height} in
  // the window) alone, read as one block of lines, when given.
  async text(region) {
    // A region is light text on dark: turned dark on light and enlarged for the reader.
    const crop = region
      ? ['-crop', `${region.width}x${region.height}+${region.x}+${region.y}`, '+repage', '-negate', '-resize', '200%']
      : [];
    const png = await this.desktop.x('import', ['-window', String(this.win), ...crop, 'png:-'], { binary: true });
    const t = await run('tesseract', ['stdin', 'stdout', '-l', 'rus+eng', '--psm', region ? '6' : '3'], {
      input: png,
      timeout: 30000, // scaled by run
      env: { ...process.env, OMP_THREAD_LIMIT: '1' },
    });
    return fold(t);
  }

  // Waits for the request card's "Разрешить": a primary button below every one seen before.
  async waitForRequest(before, ms = 10000) {
    const lowest = Math.max(-1, ...this.primaryButtons(before).map((b) => b.y0));
    return until(async () => {
      const img = await this.shot();
      const fresh = this.primaryButtons(img).filter((b) => b.y0 > lowest + 5);
      return fresh.length ? fresh[fresh.length - 1] : null;
    }, 'the connection request in the host window', ms, 150);
  }

  // Types `text` into the passcode field left of "Сохранить" (the button `save`) and saves
  // it. The web view queues keys apart from mouse events, so a click can be handled before
  // keys sent ahead of it: the field is clicked only to focus it, its focus ring awaited, and
  // the save is pressed with keys, which follow the typed ones in order.
  async savePasscode(save, text) {
    const xdo = (...args) => this.desktop.x('xdotool', args.map(String));
    await this.clickAt(save.x0 - 150, Math.round((save.y0 + save.y1) / 2));
    // Within the field, clear of "Показать" between it and the button.
    const field = { x0: save.x0 - 200, x1: save.x0 - 80, y0: save.y0 - 6, y1: save.y1 + 6 };
    await until(async () => count(await this.shot(), ACCENT, 12, field) > 100,
      'the passcode field to take the focus', 5000, 100);
    await xdo('key', 'ctrl+a', 'BackSpace');
    await xdo('type', '--delay', 30, text);
    // Past "Показать" to "Сохранить".
    await xdo('key', 'Tab', 'Tab', 'Return');
  }

  async clickAt(x, y) {
    const g = await this.geometry();
    await this.desktop.click(g.x + x, g.y + y);
  }

  // "Разрешить" itself, or "Отклонить", the ordinary button 8 px to its right in the same row.
  async allow(button) {
    await this.clickAt(Math.round((button.x0 + button.x1) / 2), Math.round((button.y0 + button.y1) / 2));
  }

  async deny(button) {
    await this.clickAt(button.x1 + 8 + 30, Math.round((button.y0 + button.y1) / 2));
  }

  // Opens the window's own viewer for `host` (a ScriptedHost), through the page: the tab
  // "Подключиться" right of the active one, then ID, passcode and Enter.
  async connectViewer(host) {
    const xdo = (...args) => this.desktop.x('xdotool', args.map(String));
    await xdo('windowfocus', '--sync', this.win);
    await xdo('key', 'Home');
    const tab = await until(async () => {
      const top = this.primaryButtons(await this.shot())[0];
      return top && top.y0 < 60 ? top : null;
    }, 'the tab bar', 10000, 200);
    await this.clickAt(tab.x1 + 50, Math.round((tab.y0 + tab.y1) / 2));
    // Keys may overtake the click (see savePasscode): typed once the tab shows it was taken.
    await until(async () => {
      const top = this.primaryButtons(await this.shot())[0];
      return top && top.y0 < 60 && top.x0 > tab.x1;
    }, 'the tab "Подключиться" to open', 10000, 100);
    await xdo('key', 'Tab');
    await xdo('type', '--delay', 50, idText(host.id));
    await xdo('key', 'Tab');
    await xdo('type', '--delay', 50, host.pass);
    await xdo('key', 'Return');
    await host.until(() => host.inputs().length > 0, 'the viewer in the window to open', 20000);
  }
}
