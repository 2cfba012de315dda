// What a viewer receives, as the slow-link test and bench look at it: each T_VIDEO message
// with its arrival time and its own time stamp, each host image, and the relay's texts; and
// the viewer's pointer moves and keys timed until the host has them.
import { until } from './procs.mjs';
import { hostPixel } from './viewer.mjs';

// Runs in the page: the SHA-256 (hex) of an image's RGB bytes, row after row (the agent sends a
// PNG of its own making, so the pixels are what is compared); null when it does not decode.
// `src`: PNG bytes, or an <img> already shown.
async function rgbSha(src) {
  try {
    const from = src instanceof ArrayBuffer ? new Blob([src], { type: 'image/png' }) : src;
    if (from instanceof HTMLImageElement) await from.decode();
    const bmp = await createImageBitmap(from, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const g = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
    g.drawImage(bmp, 0, 0);
    const rgba = g.getImageData(0, 0, bmp.width, bmp.height).data;
    const rgb = new Uint8Array((rgba.length / 4) * 3);
    for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) rgb.set(rgba.subarray(i, i + 3), j);
    const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', rgb));
    return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
  } catch {
    return null;
  }
}

// The RGB SHA-256 of the newest image in the viewer's share log (null when there is none).
export async function loggedImageRgbSha(viewer) {
  await viewer.page.evaluate(`window.rgbSha = ${rgbSha}`);
  return viewer.page.evaluate(async () => {
    const img = document.querySelector('#sh-log .sh-item img');
    return img ? window.rgbSha(img) : null;
  });
}

// Host images are taken in the page itself: the browser's protocol for tools may cut a large
// frame's payload short.
export async function recordStream(viewer) {
  const r = { frames: [], texts: [], images: () => viewer.page.evaluate(() => window.hostImages) };
  await viewer.page.evaluate(`window.rgbSha = ${rgbSha}`);
  await viewer.page.evaluate(() => {
    window.hostImages = [];
    const Base = window.WebSocket;
    window.WebSocket = class extends Base {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', async (e) => {
          if (!(e.data instanceof ArrayBuffer) || new Uint8Array(e.data)[0] !== 4) return;
          const at = Date.now();
          const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', e.data.slice(1)));
          const sha = Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
          window.hostImages.push({ at, size: e.data.byteLength - 1, sha, rgbSha: await window.rgbSha(e.data.slice(1)) });
        });
      }
    };
  });
  viewer.page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
    const at = Date.now();
    if (typeof payload === 'string') {
      r.texts.push({ at, text: payload });
      return;
    }
    if (payload[0] === 1 && payload.length >= 10) {
      r.frames.push({ at, ts: Number(payload.readBigUInt64BE(2)) / 1000, key: (payload[1] & 1) === 1, size: payload.length });
    }
  }));
  return r;
}

// The picture's lag (ms) for each frame from index `from` on: its arrival minus its time stamp,
// both relative to frame `from`. Frames of one media session only (stamps count from its start).
export function lags(frames, from = 0) {
  const f0 = frames[from];
  if (!f0) return [];
  const out = [];
  for (const f of frames.slice(from)) {
    if (f.ts < f0.ts) break;
    out.push({ at: f.at, lag: f.at - f0.at - (f.ts - f0.ts) });
  }
  return out;
}

export const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

// Moves the viewer's pointer to a canvas point and gives the ms until the host pointer is
// there (null when it is not within `ms`).
export async function timedMove(viewer, desktop, box, cx, cy, ms = 10000) {
  const want = hostPixel(box, cx, cy, desktop.width, desktop.height);
  const t0 = Date.now();
  await viewer.page.mouse.move(cx, cy);
  const got = await until(async () => {
    const p = await desktop.pointer();
    return Math.abs(p.x - want.x) <= 1 && Math.abs(p.y - want.y) <= 1;
  }, 'the host pointer', ms, 20).catch(() => false);
  return got ? Date.now() - t0 : null;
}

// Presses one letter key on the viewer and gives the ms until the probe window has it.
export async function timedKey(viewer, probe, letter, ms = 10000) {
  const m = probe.mark();
  const t0 = Date.now();
  await viewer.page.keyboard.press(`Key${letter.toUpperCase()}`);
  const got = await until(() => probe.keys(m).some((e) => e.down && e.text === letter), 'the key', ms, 20).catch(() => false);
  return got ? Date.now() - t0 : null;
}
