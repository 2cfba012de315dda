// Slow and broken links, through the real agent and relay with a throttling proxy between
// them: the picture stays near live, input gets through while video is sent, and a dead path
// or a stopped relay is given up in time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PASS } from './lib/world.mjs';
import { until, sleep } from './lib/procs.mjs';
import { meanAt, close } from './lib/desktop.mjs';
import { throttledWorld } from './lib/throttle.mjs';
import { ScrollingTerminal } from './lib/terminal.mjs';
import { recordStream, lags, pct, timedMove, timedKey } from './lib/stream.mjs';
import { noisePicture } from './lib/png.mjs';

const W = 1920, H = 1080;
// The agent gives up a link after 20 s without a word from the relay, pinging after 5 s.
const GIVE_UP_MAX = 28000, GIVE_UP_MIN = 14000;
const RECONNECT = 3000;

let w, up, probe, id;

before(async () => {
  ({ w, host: up, id, probe } = await throttledWorld('slow-link', { host: { name: 'uplink' } }));
}, { timeout: 90000 });

after(async () => {
  await w?.stop();
}, { timeout: 30000 });

// A viewer admitted to the host (tried again while the host is not yet back online).
async function watching() {
  const end = Date.now() + 40000;
  for (;;) {
    const v = await w.viewer();
    const stream = await recordStream(v);
    await v.connect(id, PASS);
    const ok = await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 20000 }).then(() => true, () => false);
    if (ok) {
      await v.firstFrame(30000);
      return { v, stream };
    }
    const text = await v.message();
    await closeViewer(v);
    if (Date.now() > end) throw new Error(`no viewer admitted: ${text}`);
    await sleep(1000);
  }
}

async function closeViewer(v) {
  await v.close();
  w.forget(v);
}

// The canvas shows the host screen as it is now: the mean colour of squares all over it
// matches (a picture even a line of text behind differs in a good part of them), but for the
// few that the host's pointer, drawn into the picture, may cover.
const SQUARES = [];
for (let y = 8; y + 32 <= H; y += 64) for (let x = 8; x + 32 <= W; x += 64) SQUARES.push([x, y, 32]);
async function showsScreen(v) {
  const screen = await w.desktop.grab('root');
  const seen = await v.means(SQUARES);
  const wrong = SQUARES.filter((sq, i) => !close(seen[i], meanAt(screen, sq), 16));
  if (wrong.length > 3) throw new Error(`${wrong.length} of ${SQUARES.length} squares differ, as at ${JSON.stringify(wrong.slice(0, 4))}`);
  return true;
}

for (const [rate, label, lagMax] of [[32000, '256 kbit/s', 8000], [125000, '1 Mbit/s', 3000]]) {
  test(`at ${label} up, a scrolling terminal stays near live and input reaches the host at once`, { timeout: 240000 }, async (tc) => {
    await up.command(`up ${rate}`);
    const { v, stream } = await watching();
    let term;
    try {
      // The probe keeps the keyboard focus under the terminal, which maps on top of it.
      await probe.command('focus');
      term = await ScrollingTerminal.start(w.desktop);
      const box = await v.canvasBox();
      const from = stream.frames.length;
      const moves = [], keys = [];
      const t0 = Date.now();
      for (let i = 0; Date.now() - t0 < 60000; i++) {
        moves.push(await timedMove(v, w.desktop, box, 100 + ((i * 97) % 1000), 80 + ((i * 61) % 500)));
        keys.push(await timedKey(v, probe, 'abcdefghij'[i % 10]));
        await sleep(1000);
      }
      const series = lags(stream.frames, from);
      const end = series.at(-1)?.at ?? 0;
      const late = series.filter((s) => s.at >= end - 10000).map((s) => s.lag);
      const seen = [...moves, ...keys].filter((x) => x !== null);
      tc.diagnostic(`${series.length} frames; lag over the last 10 s max ${Math.max(...late)} ms; input p50 ${pct(seen, 50)} ms, p95 ${pct(seen, 95)} ms; ${moves.length + keys.length - seen.length} lost`);
      assert.ok(late.length >= 2, `the picture moved on in the last 10 s (${late.length} frames)`);
      assert.ok(Math.max(...late) < lagMax, `picture lag ${Math.max(...late)} ms at the end, under ${lagMax}`);
      assert.equal(seen.length, moves.length + keys.length, `every move and key reached the host: ${JSON.stringify({ moves, keys })}`);
      assert.ok(pct(seen, 95) < 2000, `input p95 ${pct(seen, 95)} ms`);

      // Once the text stands still, the canvas comes to show the screen as it is, whole.
      await term.still();
      await until(() => showsScreen(v), 'the still terminal on the canvas', 30000, 500);
    } finally {
      await term?.stop();
      await closeViewer(v);
      await up.command('up 0');
    }
  });
}

test('while a picture far heavier than the uplink is sent, every move and key reaches the host at once', { timeout: 150000 }, async (tc) => {
  await up.command('up 32000');
  const { v } = await watching();
  try {
    await probe.command('focus');
    // Every pixel changes: each frame takes the link many seconds.
    await probe.command('animate 30 noise');
    const box = await v.canvasBox();
    const input = [];
    const t0 = Date.now();
    for (let i = 0; Date.now() - t0 < 30000; i++) {
      input.push(await timedMove(v, w.desktop, box, 100 + ((i * 97) % 1000), 80 + ((i * 61) % 500)));
      input.push(await timedKey(v, probe, 'abcdefghij'[i % 10]));
      await sleep(1000);
    }
    const seen = input.filter((x) => x !== null);
    tc.diagnostic(`input p50 ${pct(seen, 50)} ms, p95 ${pct(seen, 95)} ms; ${input.length - seen.length} of ${input.length} lost`);
    assert.equal(seen.length, input.length, `every move and key reached the host: ${JSON.stringify(input)}`);
    assert.ok(pct(seen, 95) < 2000, `input p95 ${pct(seen, 95)} ms`);
    // When the screen stands still, its latest picture comes through whole.
    await probe.command('pattern');
    await until(() => showsScreen(v), 'the still screen on the canvas', 60000, 500);
  } finally {
    await probe.command('still');
    await closeViewer(v);
    await up.command('up 0');
  }
});

// The agent has given up its link when it connects anew (after its reconnect pause).
async function givenUpAfter(mark, since) {
  const again = await up.next((e) => e.ev === 'accept' && e.t > since, 'the agent to connect anew', 60000, mark);
  return again.t - since - RECONNECT;
}

test('a dead path, and a stopped relay, are given up in about 20 s while the screen scrolls', { timeout: 150000 }, async (tc) => {
  const { v } = await watching();
  try {
    await probe.command('animate 30 scroll');
    await sleep(4000);
    let mark = up.mark();
    let t = await up.command('drop on');
    const dropped = await givenUpAfter(mark, t);
    await up.command('drop off');
    tc.diagnostic(`dead path given up after ${dropped} ms`);
    assert.ok(dropped > GIVE_UP_MIN && dropped < GIVE_UP_MAX, `dead path given up after ${dropped} ms`);

    await closeViewer(v);
    const again = await watching();
    await sleep(4000);
    mark = up.mark();
    t = Date.now();
    process.kill(w.relay.proc.pid, 'SIGSTOP');
    let stopped;
    try {
      stopped = await givenUpAfter(mark, t);
    } finally {
      process.kill(w.relay.proc.pid, 'SIGCONT');
    }
    tc.diagnostic(`stopped relay given up after ${stopped} ms`);
    assert.ok(stopped > GIVE_UP_MIN && stopped < GIVE_UP_MAX, `stopped relay given up after ${stopped} ms`);
    await closeViewer(again.v);
  } finally {
    await probe.command('still');
  }
});

// The agent sends an image as its own RGBA PNG, about 1.16 times the size of a noise picture's
// RGB one: `side` 1560 makes that about 8 MiB (the limit is 10 MiB).
async function sendsImage(stream, side, ms) {
  const pic = noisePicture(side, side);
  const mark = up.mark();
  const t0 = Date.now();
  await w.desktop.copy(pic.png, 'image/png');
  const got = await until(async () => (await stream.images()).find((i) => i.rgbSha === pic.rgbSha), 'the image whole at the viewer', ms, 500);
  const reconnects = up.events.slice(mark).filter((e) => e.ev === 'accept').length;
  return { got, secs: (got.at - t0) / 1000, reconnects };
}

test('behind a hop that buffers megabytes, an 8 MiB image arrives whole and the link stays', { timeout: 170000 }, async (tc) => {
  await up.command('up 125000');
  await up.command(`buffer ${32 << 20}`);
  try {
    const { v, stream } = await watching();
    try {
      const { got, secs, reconnects } = await sendsImage(stream, 1560, 140000);
      tc.diagnostic(`${got.size} bytes in ${secs} s`);
      assert.equal(reconnects, 0, 'the agent kept its link');
      assert.ok(await v.viewing(), 'the viewer is still in the session');
    } finally {
      await closeViewer(v);
    }
  } finally {
    await up.command('buffer 0');
    await up.command('up 0');
  }
});
