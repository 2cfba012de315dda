// A viewer on a slow downlink, through the real agent and relay with a throttling proxy between
// the relay and the viewer: the relay holds back only about half a second of what the viewer takes,
// so the host's own flow control slows its video and the picture stays near live.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PASS } from './lib/world.mjs';
import { sleep } from './lib/procs.mjs';
import { throttledWorld } from './lib/throttle.mjs';
import { Viewer } from './lib/viewer.mjs';
import { recordStream, lags, pct, timedMove, timedKey } from './lib/stream.mjs';

const DOWN = 125000; // 1 Mbit/s
// Main's relay left it 12 s behind and growing after 50 s.
const LAG_MAX = 6000;

let w, down, probe, id;

before(async () => {
  ({ w, down, id, probe } = await throttledWorld('slow-downlink', { down: DOWN }));
}, { timeout: 90000 });

after(async () => {
  await w?.stop();
}, { timeout: 30000 });

test('at 1 Mbit/s down, a screen changing all over stays near live and input reaches the host', { timeout: 150000 }, async (tc) => {
  const v = await Viewer.open(down.origin);
  w.viewers.push(v);
  const stream = await recordStream(v);
  await v.connect(id, PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 20000 });
  await v.firstFrame(30000);
  try {
    await probe.command('focus');
    await probe.command('animate 30 bars');
    const box = await v.canvasBox();
    const from = stream.frames.length;
    const input = [];
    const t0 = Date.now();
    for (let i = 0; Date.now() - t0 < 50000; i++) {
      input.push(await timedMove(v, w.desktop, box, 100 + ((i * 97) % 1000), 80 + ((i * 61) % 500), 15000));
      input.push(await timedKey(v, probe, 'abcdefghij'[i % 10], 15000));
      await sleep(2000);
    }
    const series = lags(stream.frames, from);
    const end = series.at(-1)?.at ?? 0;
    const late = series.filter((s) => s.at >= end - 10000).map((s) => s.lag);
    const seen = input.filter((x) => x !== null);
    const bytes = stream.frames.slice(from).reduce((n, f) => n + f.size, 0);
    tc.diagnostic(`${series.length} frames, ${bytes} bytes; lag p50 ${pct(series.map((s) => s.lag), 50)} ms, over the last 10 s max ${Math.max(...late)} ms; input p50 ${pct(seen, 50)} ms, p95 ${pct(seen, 95)} ms; ${input.length - seen.length} lost`);
    assert.ok(late.length >= 3, `the picture moved on in the last 10 s (${late.length} frames)`);
    assert.ok(Math.max(...late) < LAG_MAX, `picture lag ${Math.max(...late)} ms at the end, under ${LAG_MAX}`);
    assert.equal(seen.length, input.length, `every move and key reached the host: ${JSON.stringify(input)}`);
  } finally {
    await probe.command('still');
    await v.close();
    w.forget(v);
  }
});
