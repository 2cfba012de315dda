// Pipeline figures of the whole system (relay, agent under Xvfb, chromium viewer), printed only.
// For each screen size:
//   the latency of a change on the host screen, stage by stage (p50, p95 over the changes):
//     change on the screen -> frame published by the capture -> encode start -> encode end
//     (the T_VIDEO timestamp) -> received by the page -> decoded -> drawn on the canvas;
//   the frames decoded and drawn per second at the viewer, the key-frame share of the decoded
//   frames and the same stages per frame while the whole screen changes (moving bars, a
//   scrolling page of text);
//   the agent's CPU use, and peak memory (VmHWM) of the agent and of the relay.
// Run: TOVALIN_BUILD=build node bench/pipeline.mjs [--sizes 1280x720,1920x1080,3840x2160]
//        [--display N] [--ports FIRST-LAST] [--out DIR]
//   --display N   Xvfb display numbers N, N+1, ... (one per size); default: the first free ones
//   --ports A-B   the relay listens on A, A+1, ... (one per size, within B); default: free ports
//   --out DIR     where the processes' logs go; default: a new folder under the system's tmp
// (needs the tovalin, tovalin-relay and e2e_xprobe targets built)
import { readFile, mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { World, PASS } from '../tests/e2e/lib/world.mjs';
import { until, sleep } from '../tests/e2e/lib/procs.mjs';
import { hex } from '../tests/e2e/lib/desktop.mjs';

const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' })); // /proc's time unit
const CHANGES = Number(process.env.BENCH_CHANGES || 50);
const SECONDS = Number(process.env.BENCH_SECONDS || 5);

const { values: opts } = parseArgs({
  options: {
    sizes: { type: 'string', default: '1280x720,1920x1080,3840x2160' },
    display: { type: 'string' },
    ports: { type: 'string' },
    out: { type: 'string' },
  },
});
const sizes = opts.sizes.split(',').map((s) => s.split('x').map(Number));
let ports = null;
if (opts.ports) {
  const [first, last] = opts.ports.split('-').map(Number);
  if (!(first > 0 && last >= first + sizes.length - 1 && last < 65536)) {
    throw new Error(`--ports ${opts.ports}: need a range of at least ${sizes.length} ports`);
  }
  ports = first;
}
const out = opts.out ? path.resolve(opts.out) : await mkdtemp(path.join(os.tmpdir(), 'tovalin-pipeline-'));

async function cpuTicks(pid) {
  const s = await readFile(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}

// CPU use of `pid` over `seconds`, in per cent of one core.
async function cpuOver(pid, seconds) {
  const a = await cpuTicks(pid);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const b = await cpuTicks(pid);
  const dt = Number(process.hrtime.bigint() - t0) / 1e9;
  return ((b - a) / TICK / dt) * 100;
}

async function vmHwm(pid) {
  const s = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(s)[1]) / 1024;
}

const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

// The agent's "video-trace TIMESTAMP KEY PUBLISHED STARTED ENDED" lines, by timestamp.
function traceAgent(proc) {
  const frames = new Map();
  let rest = '';
  proc.stderr.on('data', (b) => {
    const lines = (rest + b).split('\n');
    rest = lines.pop();
    for (const l of lines) {
      const m = /^video-trace (\d+) ([01]) ([\d.]+) ([\d.]+) ([\d.]+)$/.exec(l);
      if (m) frames.set(Number(m[1]), { key: m[2] === '1', published: +m[3], started: +m[4], ended: +m[5] });
    }
  });
  return frames;
}

const STAGES = [
  ['published', 'change → published'],
  ['started', 'published → encode start'],
  ['ended', 'encode start → encode end'],
  ['received', 'encode end → received'],
  ['decoded', 'received → decoded'],
  ['drawn', 'decoded → drawn'],
];

// The stage durations of one drawn frame, joined with the agent's trace; null when the agent
// did not trace it. `from` is when the change was made (or null: from publishing on).
function stagesOf(drawn, frames, from) {
  const a = frames.get(drawn.timestamp);
  if (!a) return null;
  const t = { change: from, published: a.published, started: a.started, ended: a.ended, received: drawn.received, decoded: drawn.decoded, drawn: drawn.drawn };
  const keys = ['change', ...STAGES.map(([k]) => k)];
  const d = {};
  for (let i = 1; i < keys.length; i++) {
    if (t[keys[i - 1]] !== null) d[keys[i]] = t[keys[i]] - t[keys[i - 1]];
  }
  if (from !== null) d.total = t.drawn - from;
  return d;
}

function printStages(title, rows) {
  console.log(`  ${title} (${rows.length} frames), ms p50 / p95:`);
  for (const [k, name] of STAGES) {
    const xs = rows.map((r) => r[k]).filter((x) => x !== undefined);
    if (xs.length) console.log(`    ${name.padEnd(28)} ${f1(pct(xs, 50)).padStart(7)} / ${f1(pct(xs, 95)).padStart(7)}`);
  }
  const totals = rows.map((r) => r.total).filter((x) => x !== undefined);
  if (totals.length) console.log(`    ${'change → drawn'.padEnd(28)} ${f1(pct(totals, 50)).padStart(7)} / ${f1(pct(totals, 95)).padStart(7)}`);
}

async function runSize([W, H], i) {
  const w = await World.start(`pipeline-${W}x${H}`, {
    seed: { passcode: PASS, auto_approve: true, enabled: true },
    desktop: { width: W, height: H, display: opts.display === undefined ? undefined : Number(opts.display) + i },
    relayPort: ports === null ? 0 : ports + i,
    agentEnv: { TOVALIN_VIDEO_TRACE: '1' },
    out,
  });
  try {
    const frames = traceAgent(w.agent.proc);
    const id = await w.registeredId();
    await until(async () => w.window.dotOn(await w.window.shot()), 'the host online', 15000, 150);
    const v = await w.viewer();
    let missed = 0;
    await v.connect(id, PASS);
    await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 15000 });
    await v.firstFrame();
    // The page's own record of each video message: received, decoded, drawn (see viewer.js).
    await v.page.evaluate(() => { window.videoTrace = []; });
    const trace = async () => v.page.evaluate(() => window.videoTrace.slice());
    // What the page did with the messages received within [t0, t1] (wall-clock ms), counted
    // from one copy of its record, so that the key frames are a share of the frames decoded.
    const tally = async (t0, t1) => {
      await sleep(500); // the last messages of the window through the decoder
      const got = (await trace()).filter((e) => e.received >= t0 && e.received < t1);
      const decoded = got.filter((e) => e.decoded !== null);
      return {
        messages: got.length,
        bytes: got.reduce((n, e) => n + e.bytes, 0),
        decoded: decoded.length,
        keys: decoded.filter((e) => e.key).length,
        drawn: got.filter((e) => e.drawn !== null),
      };
    };
    // One client over the whole screen: its picture is the whole captured frame.
    const probe = await w.desktop.probe(`${W}x${H}+0+0`, 'bench-probe');
    await probe.command('fill 000000');
    await sleep(1000);

    // The canvas holds the captured frame, which is downscaled above 1920 wide.
    const k = Math.ceil(W / 1920);
    const cx = Math.floor(W / k), cy = Math.floor(H / k);
    const changes = [];
    // Greys: they come back exact whatever colour matrix the browser decodes with.
    const colours = [0x404040, 0xc0c0c0, 0x808080, 0xf0f0f0];
    for (let n = 0; n < CHANGES; n++) {
      const c = colours[n % colours.length];
      // Away from the centre, where the host's pointer is drawn into the picture.
      const seen = v.waitPixel((3 * cx) / 4, (3 * cy) / 4, hex(c), { ms: 5000 });
      const made = await probe.command(`fill ${c.toString(16).padStart(6, '0')}`);
      const t = await seen;
      if (typeof t === 'number') changes.push({ made, seen: t });
      else missed++;
      await sleep(80 + Math.random() * 120);
    }
    // The frame that showed a change is the last one drawn before the pixel was seen.
    const drawn = (await trace()).filter((e) => e.drawn !== null);
    const latency = [];
    for (const ch of changes) {
      let last = null;
      for (const d of drawn) if (d.drawn <= ch.seen + 1 && (!last || d.drawn > last.drawn)) last = d;
      const st = last && stagesOf(last, frames, ch.made);
      if (st) latency.push(st);
    }

    await sleep(1500);
    const idle0 = Date.now();
    const idleCpu = await cpuOver(w.agent.proc.pid, SECONDS);
    const idle1 = Date.now();
    const idleRate = (await tally(idle0, idle1)).messages / ((idle1 - idle0) / 1000);

    const busy = {};
    for (const mode of ['bars', 'scroll']) {
      await probe.command(`animate 60 ${mode}`);
      await sleep(1500);
      const t0 = Date.now();
      const cpu = await cpuOver(w.agent.proc.pid, SECONDS);
      const t1 = Date.now();
      const dt = (t1 - t0) / 1000;
      const got = await tally(t0, t1);
      const rows = got.drawn.map((d) => stagesOf(d, frames, null)).filter(Boolean);
      busy[mode] = { ...got, dt, cpu, rows };
      await probe.command('still');
      await sleep(1000);
    }

    const agentHwm = await vmHwm(w.agent.proc.pid);
    const relayHwm = await vmHwm(w.relay.proc.pid);

    console.log(`\nscreen ${W}x${H} (frames ${cx}x${cy})`);
    if (missed) console.log(`  ${missed} changes never reached the canvas`);
    printStages(`change on the screen to the canvas over ${changes.length} changes`, latency);
    console.log(`  unchanged screen, viewer connected: agent CPU ${f1(idleCpu)} % of one core, ${f1(idleRate)} video messages/s`);
    for (const [mode, b] of Object.entries(busy)) {
      const share = b.decoded ? (100 * b.keys) / b.decoded : NaN;
      const rate = (n) => f1(n / b.dt);
      console.log(`  whole screen changing at 60 Hz (${mode}): ${rate(b.decoded)} frames/s decoded at the viewer (${rate(b.drawn.length)} drawn, ${rate(b.messages)} messages received), key frames ${b.keys} of ${b.decoded} decoded (${f1(share)} %), ${f1((b.bytes * 8) / b.dt / 1e6)} Mbit/s, agent CPU ${f1(b.cpu)} % of one core`);
      printStages(`stages while ${mode} changes`, b.rows);
    }
    console.log(`  peak memory (VmHWM): agent ${f1(agentHwm)} MiB, relay ${f1(relayHwm)} MiB`);
  } finally {
    await w.stop();
  }
}

const [l1, l5] = os.loadavg();
console.log(`pipeline on ${os.cpus().length} cores (${os.cpus()[0].model}), load average ${l1.toFixed(1)} / ${l5.toFixed(1)} (1 / 5 min); logs in ${out}`);
for (let i = 0; i < sizes.length; i++) await runSize(sizes[i], i);
