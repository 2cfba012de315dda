// The agent's window thread seen from outside (tests/e2e/wmping.c): _NET_WM_PING round trips,
// one at a time, and the times the CLIPBOARD selection changed owner. Times are ms of the
// monotonic clock, the one `now()` reads.
import { createInterface } from 'node:readline';
import { need } from './system.mjs';
import { until } from './procs.mjs';

export const now = () => Number(process.hrtime.bigint()) / 1e6;

export class WindowPing {
  static async start(desktop, win, intervalMs = 5) {
    const p = new WindowPing();
    p.pongs = [];
    p.owners = [];
    p.procs = desktop.procs;
    p.child = desktop.procs.start('wmping', need('e2e_wmping'), [String(win), String(intervalMs)], { env: desktop.env });
    createInterface({ input: p.child.stdout }).on('line', (l) => {
      let e;
      try {
        e = JSON.parse(l);
      } catch {
        return;
      }
      if (e.ev === 'pong') p.pongs.push(e);
      if (e.ev === 'owner') p.owners.push(e.t);
    });
    await until(() => p.pongs.length > 0, 'the window to answer a ping', 10000, 20);
    return p;
  }

  // Pings answered wholly between `from` and `to`: the window thread was alive in that span.
  answeredWithin(from, to) {
    return this.pongs.filter((e) => e.sent >= from && e.sent + e.rtt <= to).length;
  }

  // The longest round trip of a ping that was out at some time between `from` and `to`.
  worst(from, to) {
    const out = this.pongs.filter((e) => e.sent <= to && e.sent + e.rtt >= from);
    return Math.max(0, ...out.map((e) => e.rtt));
  }

  // Resolves once a ping sent after `t` came back.
  answeredAfter(t, ms = 10000) {
    return until(() => this.pongs.some((e) => e.sent > t), 'the window to answer a ping', ms, 20);
  }

  async stop() {
    this.child.stdin.end();
    await this.procs.stop(this.child);
  }
}
