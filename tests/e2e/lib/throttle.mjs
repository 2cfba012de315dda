// The throttling TCP proxy (tests/e2e/throttle.py) in front of a port on 127.0.0.1: rates per
// direction (bytes/s, 0 unlimited), an optional big buffer that takes the client's bytes at
// once, and a drop mode in which nothing moves either way.
import path from 'node:path';
import { ROOT } from './system.mjs';
import { EventLines } from './procs.mjs';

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
