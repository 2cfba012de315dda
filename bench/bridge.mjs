// The agent's window thread while its page hands the shell a 10 MB copied image (printed
// only): the agent's own window is the viewer of a scripted host, which sends the image; the
// page passes it to the shell through the bridge as clip_write. For each round: the longest
// _NET_WM_PING round trip of the window (its main loop's worst stall) from the host's send
// until half a second after the image reached the clipboard, and the time from the send to
// the agent taking the clipboard. Idle round trips first, for comparison.
// Run: TOVALIN_BUILD=build node bench/bridge.mjs [--rounds N]
// (needs the tovalin, tovalin-relay and e2e_wmping targets built)
import { parseArgs } from 'node:util';
import { World, PASS } from '../tests/e2e/lib/world.mjs';
import { until, sleep } from '../tests/e2e/lib/procs.mjs';
import { noisePng } from '../tests/e2e/lib/png.mjs';
import { WindowPing, now } from '../tests/e2e/lib/wmping.mjs';
import { ScriptedHost } from '../tests/page/lib/relay.mjs';

const T_CLIP_PNG = 4;
const AFTER_MS = 500;
const { values: opts } = parseArgs({ options: { rounds: { type: 'string', default: '5' } } });
const rounds = Number(opts.rounds);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const w = await World.start('bridge-bench', { seed: { passcode: PASS, auto_approve: false, enabled: true } });
try {
  const host = await ScriptedHost.start(w.relay.origin, 'bench-pass-1');
  await w.window.connectViewer(host);
  const ping = await WindowPing.start(w.desktop, w.window.win);
  const idleFrom = now();
  await sleep(2000);
  const idle = ping.pongs.filter((e) => e.sent >= idleFrom).map((e) => e.rtt);
  console.log(`idle window: ${idle.length} pings, round trip median ${median(idle).toFixed(2)} ms, worst ${Math.max(...idle).toFixed(2)} ms`);

  const stalls = [];
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const png = noisePng(1850, 1850);
    const owners = ping.owners.length;
    const sent = now();
    host.send(Buffer.concat([Buffer.from([T_CLIP_PNG]), png]));
    await until(() => ping.owners.length > owners, 'the agent to take the clipboard', 60000, 10);
    const landed = ping.owners[owners];
    await sleep(AFTER_MS);
    await ping.answeredAfter(landed + AFTER_MS);
    const stall = ping.worst(sent, landed + AFTER_MS);
    stalls.push(stall);
    times.push(landed - sent);
    console.log(`  ${(png.length / 1e6).toFixed(1)} MB image: worst ping round trip ${stall.toFixed(1)} ms; on the clipboard ${(landed - sent).toFixed(0)} ms after the host sent it`);
    await sleep(1000);
  }
  console.log(`10 MB image, ${rounds} rounds: worst ping round trip median ${median(stalls).toFixed(1)} ms, worst ${Math.max(...stalls).toFixed(1)} ms; send to clipboard median ${median(times).toFixed(0)} ms`);
  await ping.stop();
  host.close();
} finally {
  await w.stop();
}
