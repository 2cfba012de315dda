// Slow-link figures of the whole system (relay, agent under Xvfb, chromium viewer), printed
// only. The agent reaches the relay through a throttling proxy (tests/e2e/throttle.py); for the
// downlink case the viewer does. For each link and each kind of screen change (a 1080p xterm
// scrolling a colourful listing and build log, moving bars):
//   picture lag (arrival at the viewer minus the frame's own time stamp, relative to the first
//   frame) p50 / p95, and its growth from the first 10 s to the last 10 s;
//   frames shown (drawn on the canvas) per second;
//   input latency (pointer moves and keys, viewer to host) p50 / p95, and how many were lost;
//   bytes in flight: the agent's socket queue plus what the uplink proxy holds, and for the
//   downlink the relay's socket queues plus what the downlink proxy holds, p50 / max;
// and, on a still screen, the time for a 10 MiB image from the host's clipboard to the viewer.
// Run: TOVALIN_BUILD=build node bench/slow_link.mjs [--links up256k,up1m,up4m,down1m]
//        [--modes scroll,bars] [--seconds 60] [--no-image] [--display N] [--out DIR]
// (needs the tovalin, tovalin-relay and e2e_xprobe targets built, python3 and ss)
import { mkdtemp } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { World, PASS } from '../tests/e2e/lib/world.mjs';
import { until, sleep } from '../tests/e2e/lib/procs.mjs';
import { noisePicture } from '../tests/e2e/lib/png.mjs';
import { Throttle } from '../tests/e2e/lib/throttle.mjs';
import { ScrollingTerminal } from '../tests/e2e/lib/terminal.mjs';
import { recordStream, lags, pct, timedMove, timedKey } from '../tests/e2e/lib/stream.mjs';

const LINKS = {
  up256k: { label: 'uplink 256 kbit/s', up: 32000 },
  up1m: { label: 'uplink 1 Mbit/s', up: 125000 },
  up4m: { label: 'uplink 4 Mbit/s', up: 500000 },
  down1m: { label: 'viewer downlink 1 Mbit/s (through the relay)', down: 125000 },
};
const { values: opts } = parseArgs({
  options: {
    links: { type: 'string', default: Object.keys(LINKS).join(',') },
    modes: { type: 'string', default: 'scroll,bars' },
    seconds: { type: 'string', default: '60' },
    'no-image': { type: 'boolean', default: false },
    display: { type: 'string' },
    out: { type: 'string' },
  },
});
const SECONDS = Number(opts.seconds);
const W = 1920, H = 1080;
const out = opts.out ? path.resolve(opts.out) : await mkdtemp(path.join(os.tmpdir(), 'tovalin-slow-link-'));
const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

// Bytes waiting in the sending sockets whose `end` ('dport' or 'sport') is `port`: the
// agent's towards the uplink proxy, or the relay's own.
function socketQueue(port, end = 'dport') {
  return new Promise((resolve) => {
    execFile('ss', ['-tnH', 'state', 'established', end, `= :${port}`], { timeout: 5000 }, (err, stdout) => {
      if (err) return resolve(NaN);
      resolve(stdout.trim().split('\n').filter(Boolean).reduce((s, l) => s + Number(l.trim().split(/\s+/)[1] || 0), 0));
    });
  });
}

let up;
const w = await World.start('slow-link-bench', {
  seed: { passcode: PASS, auto_approve: true, enabled: true },
  desktop: { width: W, height: H, display: opts.display === undefined ? undefined : Number(opts.display) },
  out,
  route: async (world) => {
    up = await Throttle.start(world.procs, world.relay.port, { name: 'uplink' });
    return up.origin;
  },
});

async function runLink(name, id, probe) {
  const link = LINKS[name];
  await up.command(`up ${link.up ?? 0}`);
  const down = link.down ? await Throttle.start(w.procs, w.relay.port, { name: `downlink-${name}`, down: link.down }) : null;
  const v = await w.viewer();
  if (down) await v.page.goto(down.origin + '/');
  const stream = await recordStream(v);
  await v.connect(id, PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 30000 });
  await v.firstFrame(60000);
  await v.page.evaluate(() => { window.videoTrace = []; });
  console.log(`\n${link.label}`);
  try {
    for (const mode of opts.modes.split(',')) {
      await probe.command('focus');
      const term = mode === 'scroll' ? await ScrollingTerminal.start(w.desktop) : null;
      if (!term) await probe.command(`animate 30 ${mode}`);
      const from = stream.frames.length;
      const drawn0 = await v.page.evaluate(() => window.videoTrace.length);
      const box = await v.canvasBox();
      const input = [];
      let lost = 0;
      const queued = [];
      const t0 = Date.now();
      for (let i = 0; Date.now() - t0 < SECONDS * 1000; i++) {
        for (const t of [await timedMove(v, w.desktop, box, 100 + ((i * 97) % 1000), 80 + ((i * 61) % 500)),
          await timedKey(v, probe, 'abcdefghij'[i % 10])]) {
          if (t === null) lost++;
          else input.push(t);
        }
        const conns = await up.stats();
        let q = (await socketQueue(up.port)) + conns.reduce((s, c) => s + c.upQueued, 0);
        if (down) q += (await socketQueue(w.relay.port, 'sport')) + (await down.stats()).reduce((s, c) => s + c.downQueued, 0);
        queued.push(q);
        await sleep(500);
      }
      const dt = (Date.now() - t0) / 1000;
      const drawn = (await v.page.evaluate(() => window.videoTrace.length)) - drawn0;
      const series = lags(stream.frames, from);
      const xs = series.map((s) => s.lag);
      const first = series.filter((s) => s.at < series[0].at + 10000).map((s) => s.lag);
      const last = series.filter((s) => s.at > series.at(-1).at - 10000).map((s) => s.lag);
      console.log(`  ${mode}: picture lag p50 ${f0(pct(xs, 50))} / p95 ${f0(pct(xs, 95))} ms, growth ${f0(mean(last) - mean(first))} ms (first 10 s to last 10 s of ${f0(dt)} s); ` +
        `${f1(drawn / dt)} frames shown/s (${f1((stream.frames.length - from) / dt)} received/s)`);
      console.log(`  ${mode}: input latency p50 ${f0(pct(input, 50))} / p95 ${f0(pct(input, 95))} ms over ${input.length + lost}, ${lost} lost; ` +
        `bytes in flight p50 ${f0(pct(queued, 50) / 1024)} KiB / max ${f0(Math.max(...queued) / 1024)} KiB`);
      await term?.stop();
      await probe.command('still');
      await sleep(2000);
    }
    if (opts['no-image']) return;
    // Noise, which the agent's RGBA PNG of it makes about 9.6 MiB, just under the 10 MiB limit.
    const pic = noisePicture(1700, 1700);
    const t0 = Date.now();
    await w.desktop.copy(pic.png, 'image/png');
    // Half as long again as the link's rate alone would take, and half a minute.
    const limit = Math.round((1.5 * 1.2 * pic.png.length * 1000) / (link.up || link.down || 1e7) + 30000);
    const got = await until(async () => (await stream.images()).find((i) => i.rgbSha === pic.rgbSha), 'the image', limit, 200).catch(() => null);
    console.log(`  ~10 MiB image (${got ? got.size : '?'} bytes sent), host clipboard to viewer: ${got ? f1((got.at - t0) / 1000) + ' s' : `not there within ${f0(limit / 1000)} s`}; ` +
      `host connections meanwhile: ${up.events.filter((e) => e.ev === 'accept' && e.t > t0).length} new`);
  } finally {
    await v.close();
    w.forget(v);
    if (down) await w.procs.stop(down.proc);
  }
}

try {
  const [l1, l5] = os.loadavg();
  console.log(`slow links on ${os.cpus().length} cores, load average ${l1.toFixed(1)} / ${l5.toFixed(1)}; ${SECONDS} s per screen mode; logs in ${out}`);
  const id = await w.registeredId();
  await until(async () => w.window.dotOn(await w.window.shot()), 'the host online', 20000, 150);
  const probe = await w.desktop.probe(`${W}x${H}+0+0`, 'bench-scroller');
  for (const name of opts.links.split(',')) await runLink(name, id, probe);
} finally {
  await w.stop();
}
