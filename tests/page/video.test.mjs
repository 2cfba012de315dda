// Video: the encoder thread's own H.264 stream through the real relay into the canvas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { launch, eventually, ROOT } from './lib/browser.mjs';
import { startRelay, ScriptedHost, openSession, disconnect, idText } from './lib/relay.mjs';
import { limit } from './lib/limits.mjs';

const BARS = [[220, 40, 40], [40, 200, 60], [40, 70, 220], [240, 240, 240]];

let browser;
let relay;
let dir;
let small; // 320 x 240, 12 frames
let large; // 480 x 272, 3 frames
let hd; // 1920 x 1080, 1 frame

async function makeStream(w, h, frames) {
  const build = process.env.TOVALIN_BUILD || path.join(ROOT, 'build');
  const out = path.join(dir, `s${w}x${h}.bin`);
  await promisify(execFile)(path.join(build, 'page_make_stream'), [out, String(w), String(h), String(frames)]);
  const data = await readFile(out);
  const msgs = [];
  for (let i = 0; i < data.length; ) {
    const n = data.readUInt32BE(i);
    msgs.push(new Uint8Array(data.subarray(i + 4, i + 4 + n)));
    i += 4 + n;
  }
  return msgs;
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), 'tovalin-page-video-'));
  [small, large, hd] = await Promise.all([
    makeStream(320, 240, 12),
    makeStream(480, 272, 3),
    makeStream(1920, 1080, 1),
  ]);
  browser = await launch();
  relay = await startRelay();
});
after(async () => {
  await browser?.close();
  await relay?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// `init` runs in the page before its scripts.
async function viewer(pass, init) {
  const host = await ScriptedHost.start(relay.origin, pass);
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  context.setDefaultTimeout(limit(8000));
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  await page.goto(relay.origin + '/');
  await openSession(page, host);
  return { host, context, page };
}

const pixel = (page, x, y) =>
  page.evaluate(([x, y]) => [...canvas.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)], [x, y]);
const size = (page) => page.evaluate(() => [canvas.width, canvas.height]);
const near = (a, b, tol = 28) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// Frame k shows four bars and a black square at x 16 + 8k .. +32, y 16 .. 48.
async function assertPicture(page, w, h, k) {
  for (let bar = 0; bar < 4; bar++) {
    const px = await pixel(page, Math.floor(((bar + 0.5) * w) / 4), Math.floor(h * 0.75));
    assert.ok(near(px, BARS[bar]), `bar ${bar}: ${px}`);
  }
  const sq = await pixel(page, 16 + 8 * k + 16, 32);
  assert.ok(near(sq, [0, 0, 0]), `square of frame ${k}: ${sq}`);
}

// The canvas black before the first picture would pass for the square, hence the bar check.
async function waitForSquare(page, k) {
  await eventually(
    async () => near(await pixel(page, 16 + 8 * k + 16, 32), [0, 0, 0]) && !near(await pixel(page, 4, 4), [0, 0, 0]),
    `frame ${k}`,
  );
}

test('the recorded stream is drawn: size, colours and the newest frame', async () => {
  const { host, context, page } = await viewer('video-1');
  for (const m of small) host.send(m);
  await eventually(async () => (await size(page))[0] === 320, 'canvas size');
  await waitForSquare(page, 11);
  assert.deepEqual(await size(page), [320, 240]);
  await assertPicture(page, 320, 240, 11);
  // Where the square of the first frame was, the red bar shows again.
  assert.ok(near(await pixel(page, 32, 32), BARS[0]));

  // A key frame with the same parameter sets keeps the decoder; new ones replace it.
  await page.evaluate(() => (window.__dec = dec));
  host.send(small[0]);
  await waitForSquare(page, 0);
  assert.equal(await page.evaluate(() => dec === window.__dec), true);
  for (const m of large) host.send(m);
  await eventually(async () => (await size(page))[0] === 480, 'new size');
  await waitForSquare(page, 2);
  assert.deepEqual(await size(page), [480, 272]);
  await assertPicture(page, 480, 272, 2);
  assert.equal(await page.evaluate(() => dec !== window.__dec && dec.state === 'configured'), true);
  assert.equal(host.texts.filter((m) => m.t === 'keyframe').length, 0);

  // Leaving closes the decoder.
  await disconnect(page);
  assert.deepEqual(await page.evaluate(() => [dec, decKey, frameSlot]), [null, '', null]);
  host.close();
  await context.close();
});

// Numbers the display refreshes and records, in order, each frame the decoder puts out and
// each frame drawn on a canvas, with the refresh it happened in.
function recordRefreshes() {
  window.__refresh = 0;
  window.__video = [];
  const tick = () => {
    window.__refresh++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const Real = window.VideoDecoder;
  window.VideoDecoder = class extends Real {
    constructor(init) {
      super({
        ...init,
        output: (f) => {
          window.__video.push(['decoded', window.__refresh, f.timestamp]);
          init.output(f);
        },
      });
    }
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    if (img instanceof VideoFrame) window.__video.push(['drawn', window.__refresh, img.timestamp]);
    return drawImage.call(this, img, ...rest);
  };
}

const stamp = (m) => Number(Buffer.from(m).readBigUInt64BE(2));

test('a lone frame is drawn as it is decoded; a burst once per refresh, newest frame last', async () => {
  const { host, context, page } = await viewer('video-refresh', recordRefreshes);
  const events = () => page.evaluate(() => window.__video.slice());
  const refreshes = (n) => page.evaluate((n) => new Promise((r) => {
    const step = () => (n-- > 0 ? requestAnimationFrame(step) : r());
    step();
  }), n);

  // One at a time, each after the last one's refresh is over: no wait for an animation frame.
  for (const m of small.slice(0, 4)) {
    host.send(m);
    await eventually(async () => (await events()).some(([k, , t]) => k === 'drawn' && t === stamp(m)), 'the frame drawn');
    await refreshes(2);
  }
  const lone = await events();
  for (const m of small.slice(0, 4)) {
    const [, decodedIn] = lone.find(([k, , t]) => k === 'decoded' && t === stamp(m));
    const [, drawnIn] = lone.find(([k, , t]) => k === 'drawn' && t === stamp(m));
    assert.equal(drawnIn, decodedIn, `frame ${stamp(m)} drawn in refresh ${drawnIn}, decoded in ${decodedIn}`);
  }

  // The rest arrive while the page is busy, so that they decode close together.
  const busy = page.evaluate(() => {
    const end = performance.now() + 300;
    while (performance.now() < end);
  });
  await new Promise((r) => setTimeout(r, 50));
  for (const m of small.slice(4)) host.send(m);
  await busy;
  await waitForSquare(page, 11);
  await assertPicture(page, 320, 240, 11);
  const burst = (await events()).slice(lone.length);
  let newest = null;
  let lastRefresh = -1;
  for (const [kind, refresh, t] of burst) {
    if (kind === 'decoded') {
      newest = t;
      continue;
    }
    assert.equal(t, newest, 'a draw shows the newest decoded frame');
    assert.ok(refresh > lastRefresh, `two draws in refresh ${refresh}`);
    lastRefresh = refresh;
  }
  assert.deepEqual(burst.at(-1), ['drawn', lastRefresh, stamp(small.at(-1))]);
  host.close();
  await context.close();
});

// The stream's colours are BT.601; a decoder that guessed BT.709 for HD sizes would shift
// saturated colours by more than the coding loss.
test('an HD picture keeps its colours', async () => {
  const { host, context, page } = await viewer('video-hd');
  for (const m of hd) host.send(m);
  await eventually(async () => (await size(page))[0] === 1920, 'canvas size');
  await waitForSquare(page, 0);
  for (let bar = 0; bar < 4; bar++) {
    const px = await pixel(page, Math.floor(((bar + 0.5) * 1920) / 4), 800);
    assert.ok(near(px, BARS[bar], 10), `bar ${bar}: ${px}`);
  }
  host.close();
  await context.close();
});

test('delta frames before the first key frame are dropped; short messages ignored', async () => {
  const { host, context, page } = await viewer('video-2');
  host.send(new Uint8Array([1, 1, 0, 0, 0]));
  for (const m of small.slice(1, 5)) host.send(m);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => [dec, needKey]), [null, true]);
  assert.deepEqual(await size(page), [300, 150]);
  for (const m of small) host.send(m);
  await waitForSquare(page, 11);
  await assertPicture(page, 320, 240, 11);
  host.close();
  await context.close();
});

test('a decoder error asks for one key frame and drops video until it comes', async () => {
  const { host, context, page } = await viewer('video-3');
  for (const m of small.slice(0, 4)) host.send(m);
  await waitForSquare(page, 3);

  // A key frame whose SPS names a profile no decoder supports: the decoder fails.
  const sps = [0x67, 0x01, 0x02, 0x03, 0xaa];
  const pps = [0x68, 0xce, 0x3c, 0x80];
  const bad = new Uint8Array([1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, ...sps, 0, 0, 0, 1, ...pps, 0, 0, 1, 0x65, 0x88, 0x80]);
  host.send(bad);
  await host.until(() => host.texts.some((m) => m.t === 'keyframe'), 'keyframe request');
  assert.equal(await page.evaluate(() => needKey), true);
  // Deltas until then are dropped, and no second request follows.
  for (const m of small.slice(4, 8)) host.send(m);
  await page.waitForTimeout(400);
  assert.ok(near(await pixel(page, 16 + 8 * 3 + 16, 32), [0, 0, 0]), 'picture stays at frame 3');
  assert.equal(host.texts.filter((m) => m.t === 'keyframe').length, 1);

  // The next key frame builds a new decoder and the picture moves on.
  for (const m of small) host.send(m);
  await waitForSquare(page, 11);
  await assertPicture(page, 320, 240, 11);
  assert.equal(host.texts.filter((m) => m.t === 'keyframe').length, 1);
  host.close();
  await context.close();
});

// A key frame whose SPS names a profile no decoder supports: the decoder fails on it.
const BAD_KEY = new Uint8Array([
  1, 1, 0, 0, 0, 0, 0, 0, 0, 9,
  0, 0, 0, 1, 0x67, 0x01, 0x02, 0x03, 0xaa,
  0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
  0, 0, 1, 0x65, 0x88, 0x80,
]);

// Records when the page sends each {"t":"keyframe"}.
function recordKeyRequests() {
  window.__keyAt = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    if (typeof d === 'string' && JSON.parse(d).t === 'keyframe') window.__keyAt.push(performance.now());
    return send.call(this, d);
  };
}

test('a stream that never decodes: key-frame requests spaced out, a decoded frame resets them', async () => {
  const host = await ScriptedHost.start(relay.origin, 'video-4');
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  context.setDefaultTimeout(limit(8000));
  await context.addInitScript(recordKeyRequests);
  const page = await context.newPage();
  await page.goto(relay.origin + '/');
  await openSession(page, host);
  // Like a host, answer every request with a key frame, which fails again.
  let answering = true;
  host.ws.on('message', (d, binary) => {
    if (!binary && answering && JSON.parse(String(d)).t === 'keyframe') host.send(BAD_KEY);
  });
  host.send(BAD_KEY);
  await host.until(() => host.texts.filter((m) => m.t === 'keyframe').length >= 3, 'three requests', 15000);
  const at = await page.evaluate(() => window.__keyAt.slice());
  // Each failure asked once, the first at once, then 1 s and 2 s after the one before.
  assert.ok(at[1] - at[0] >= 950, `second request after ${at[1] - at[0]} ms`);
  assert.ok(at[2] - at[1] >= 1950, `third request after ${at[2] - at[1]} ms`);
  answering = false;

  // A decodable stream: the first decoded frame resets the spacing, so the next failure asks
  // at once again.
  for (const m of small) host.send(m);
  await waitForSquare(page, 11);
  assert.deepEqual(await page.evaluate(() => [keyRetryMs, keyTimer]), [0, 0]);
  const before = host.texts.filter((m) => m.t === 'keyframe').length;
  host.send(BAD_KEY);
  await host.until(() => host.texts.filter((m) => m.t === 'keyframe').length === before + 1, 'request after reset');
  assert.equal(await page.evaluate(() => keyRetryMs), 1000);
  host.close();
  await context.close();
});

test('a key frame that decode() refuses asks for a key frame too', async () => {
  const { host, context, page } = await viewer('video-5');
  for (const m of small.slice(0, 2)) host.send(m);
  await waitForSquare(page, 1);
  await page.evaluate(() => {
    const real = VideoDecoder.prototype.decode;
    VideoDecoder.prototype.decode = function (chunk) {
      if (chunk.type === 'key') throw new DOMException('refused', 'DataError');
      return real.call(this, chunk);
    };
  });
  host.send(small[0]);
  await host.until(() => host.texts.some((m) => m.t === 'keyframe'), 'keyframe request');
  assert.equal(await page.evaluate(() => needKey), true);
  host.close();
  await context.close();
});

test('the end of a session clears the canvas and its size for the next computer', async () => {
  const { host, context, page } = await viewer('video-6');
  for (const m of small) host.send(m);
  await waitForSquare(page, 11);
  await disconnect(page);
  const other = await ScriptedHost.start(relay.origin, 'video-7');
  await page.fill('#c-id', idText(other.id));
  await page.fill('#c-pass', other.pass);
  await page.click('#c-go');
  await page.waitForSelector('#viewer:not([hidden])');
  // The other computer has sent nothing yet: a blank canvas of the markup's size, and
  // positions scaled to it.
  assert.deepEqual(await size(page), [300, 150]);
  const blank = await page.evaluate(() => {
    const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return px.every((v) => v === 0);
  });
  assert.equal(blank, true);
  host.close();
  other.close();
  await context.close();
});

test('splitNals, the avcC record and the codec string', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(relay.origin + '/');
  const cases = [
    ['no start code', [5, 6, 7], []],
    ['bytes before the first start code are dropped', [9, 9, 0, 0, 1, 0x65, 1], [[0x65, 1]]],
    ['trailing zeros before the next start code go', [0, 0, 1, 0x67, 1, 0, 0, 0, 0, 1, 0x68, 2], [[0x67, 1], [0x68, 2]]],
    ['the last unit keeps its trailing zeros', [0, 0, 1, 0x65, 7, 0, 0], [[0x65, 7, 0, 0]]],
    ['two start codes in a row give an empty unit', [0, 0, 1, 0, 0, 1, 0x41], [[], [0x41]]],
    ['a 4-byte start code', [0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68], [[0x67], [0x68]]],
    ['a start code at the very end', [0, 0, 1, 0x65, 0, 0, 1], [[0x65], []]],
  ];
  for (const [what, input, want] of cases) {
    const got = await page.evaluate((b) => splitNals(new Uint8Array(b)).map((u) => [...u]), input);
    assert.deepEqual(got, want, what);
  }
  // Units are views into the message, not copies.
  assert.equal(
    await page.evaluate(() => {
      const b = new Uint8Array([0, 0, 1, 0x65, 1]);
      return splitNals(b)[0].buffer === b.buffer;
    }),
    true,
  );

  // The decoder is configured with the avcC record and the codec string from the SPS.
  const cfg = await page.evaluate(() => {
    let seen;
    const Real = window.VideoDecoder;
    window.VideoDecoder = class extends Real {
      configure(c) {
        seen = { codec: c.codec, desc: [...new Uint8Array(c.description)], lat: c.optimizeForLatency };
        return super.configure(c);
      }
    };
    configure(new Uint8Array([0x67, 0x42, 0xc0, 0x1f, 0xaa, 0xbb]), new Uint8Array([0x68, 0xce, 0x3c]));
    const key = decKey;
    window.VideoDecoder = Real;
    return { ...seen, key };
  });
  assert.deepEqual(cfg, {
    codec: 'avc1.42c01f',
    desc: [1, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0, 6, 0x67, 0x42, 0xc0, 0x1f, 0xaa, 0xbb, 1, 0, 3, 0x68, 0xce, 0x3c],
    lat: true,
    key: '103,66,192,31,170,187|104,206,60',
  });
  await context.close();
});
