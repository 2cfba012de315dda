// The throttling TCP proxy (tests/e2e/throttle.py) in front of a port on 127.0.0.1: rates per
// direction (bytes/s, 0 unlimited), an optional big buffer that takes the client's bytes at
// once, and a drop mode in which nothing moves either way.
import path from 'node:path';
import { ROOT } from './system.mjs';
import { EventLines } from './procs.mjs';
import { World, PASS } from './world.mjs';

const SCRIPT = path.join(ROOT, 'tests/e2e/throttle.py');

export class Throttle {
  static async start(procs, targetPort, { up = 0, down = 0, buffer = 0, name = 'throttle' } = {}) {
    const t = new Throttle();
    t.proc = procs.start(name, '/usr/bin/python3', [SCRIPT, '--target', String(targetPort), '--up', String(up), '--down', String(down), '--buffer', String(buffer)]);
    t.lines = new EventLines(t.proc.stdout, name);
    t.port = (await t.next((e) => e.ev === 'port', 'the proxy to listen', 10000)).port;
    t.origin = `http://127.0.0.1:${t.port}`;
    return t;
  }

  get events() {
    return this.lines.events;
  }

  // The first event from index `from` on that satisfies `pred`.
  next(pred, what, ms = 10000, from = 0) {
    return this.lines.next(pred, what, ms, from);
  }

  mark() {
    return this.events.length;
  }

  // Sends one command ("up N", "down N", "buffer N", "drop on", "drop off"); gives its time.
  async command(line) {
    const from = this.events.length;
    const cmd = line.split(' ')[0];
    this.proc.stdin.write(line + '\n');
    const done = await this.next((e) => e.ev === 'done' && e.cmd === cmd, `"${line}"`, 5000, from);
    return done.t;
  }

  async stats() {
    const from = this.events.length;
    this.proc.stdin.write('stats\n');
    return (await this.next((e) => e.ev === 'stats', 'stats', 5000, from)).conns;
  }
}

// A 1080p host admitting viewers with PASS at once, a probe window over its whole screen, and
// throttling proxies: `host` (options of Throttle.start) between the agent and the relay,
// `down` (bytes/s) between the relay and the viewer.
export async function throttledWorld(name, { host, down } = {}) {
  const W = 1920, H = 1080;
  const t = {};
  t.w = await World.start(name, {
    seed: { passcode: PASS, auto_approve: true, enabled: true },
    desktop: { width: W, height: H },
    route: host && (async (world) => {
      t.host = await Throttle.start(world.procs, world.relay.port, host);
      return t.host.origin;
    }),
  });
  if (down) t.down = await Throttle.start(t.w.procs, t.w.relay.port, { name: 'downlink', down });
  t.id = await t.w.registeredId();
  await t.w.online();
  // Over the whole screen, the agent's window included.
  t.probe = await t.w.desktop.probe(`${W}x${H}+0+0`, 'scroller');
  return t;
}
