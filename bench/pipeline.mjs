// Pipeline figures of the whole system (relay, agent under Xvfb, chromium viewer), printed only:
//   capture-to-canvas latency of a change on the host screen (p50, p95 over 50 changes),
//   the frame rate at the viewer while the whole 1920 × 1080 screen changes,
//   the agent's CPU use with an unchanged and with a changing screen,
//   peak memory (VmHWM) of the agent and of the relay.
// Run: TOVALIN_BUILD=build node bench/pipeline.mjs   (needs the tovalin, tovalin-relay and
// e2e_xprobe targets built)
import { readFile } from 'node:fs/promises';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import { World, PASS } from '../tests/e2e/lib/world.mjs';
import { until, sleep } from '../tests/e2e/lib/procs.mjs';
import { hex } from '../tests/e2e/lib/desktop.mjs';

const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' })); // /proc's time unit
const CHANGES = Number(process.env.BENCH_CHANGES || 50);
const SECONDS = Number(process.env.BENCH_SECONDS || 5);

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
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

const w = await World.start('bench', { seed: { passcode: PASS, auto_approve: true, enabled: true } });
try {
  const id = await w.registeredId();
  const W = w.desktop.width, H = w.desktop.height;
  await until(async () => w.window.dotOn(await w.window.shot()), 'the host online', 15000, 150);
  const v = await w.viewer();
  let videoMessages = 0, videoBytes = 0, keyFrames = 0;
  let missed = 0;
  v.page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
    if (typeof payload === 'string' || payload[0] !== 1) return;
    videoMessages++;
    videoBytes += payload.length;
    if (payload[1] & 1) keyFrames++;
  }));
  await v.connect(id, PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 15000 });
  await v.firstFrame();
  // One client over the whole screen: its picture is the whole captured frame.
  const probe = await w.desktop.probe(`${W}x${H}+0+0`, 'bench-probe');
  await probe.command('fill 000000');
  await sleep(1000);

  const lat = [];
  // Greys: they come back exact whatever colour matrix the browser decodes with.
  const colours = [0x404040, 0xc0c0c0, 0x808080, 0xf0f0f0];
  for (let i = 0; i < CHANGES; i++) {
    const c = colours[i % colours.length];
    // Away from the centre, where the host's pointer is drawn into the picture.
    const seen = v.waitPixel((3 * W) / 4, (3 * H) / 4, hex(c), { ms: 5000 });
    const drawn = await probe.command(`fill ${c.toString(16).padStart(6, '0')}`);
    const t = await seen;
    if (typeof t === 'number') lat.push(t - drawn);
    else missed++;
    await sleep(80 + Math.random() * 120);
  }

  await sleep(1500);
  const idleMessages = videoMessages;
  const idleCpu = await cpuOver(w.agent.proc.pid, SECONDS);
  const idleRate = (videoMessages - idleMessages) / SECONDS;

  const busy = {};
  for (const mode of ['bars', 'noise']) {
    await probe.command(`animate 60 ${mode}`);
    await sleep(1500);
    const [m0, b0, k0] = [videoMessages, videoBytes, keyFrames];
    const t0 = Date.now();
    const cpu = await cpuOver(w.agent.proc.pid, SECONDS);
    const dt = (Date.now() - t0) / 1000;
    const n = videoMessages - m0;
    busy[mode] = { fps: n / dt, cpu, mbps: ((videoBytes - b0) * 8) / dt / 1e6, keys: keyFrames - k0, n };
    await probe.command('still');
    await sleep(1000);
  }

  const agentHwm = await vmHwm(w.agent.proc.pid);
  const relayHwm = await vmHwm(w.relay.proc.pid);

  const f1 = (x) => x.toFixed(1);
  console.log(`pipeline on ${os.cpus().length} cores (${os.cpus()[0].model}), screen ${W}x${H}`);
  if (missed) console.log(`${missed} changes never reached the canvas`);
  console.log(`capture-to-canvas latency over ${lat.length} changes: p50 ${f1(pct(lat, 50))} ms, p95 ${f1(pct(lat, 95))} ms, max ${f1(Math.max(...lat))} ms`);
  console.log(`unchanged screen, viewer connected: agent CPU ${f1(idleCpu)} % of one core, ${f1(idleRate)} video messages/s`);
  for (const [mode, b] of Object.entries(busy)) {
    console.log(`whole screen changing at 60 Hz (${mode}): ${f1(b.fps)} frames/s at the viewer (${b.keys} of ${b.n} key frames, ${f1(b.mbps)} Mbit/s), agent CPU ${f1(b.cpu)} % of one core`);
  }
  console.log(`peak memory (VmHWM): agent ${f1(agentHwm)} MiB, relay ${f1(relayHwm)} MiB`);
} finally {
  await w.stop();
}
