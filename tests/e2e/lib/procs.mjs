// Child processes of one test file: each is remembered by PID and stopped by PID, last
// started first, also when the test fails half-way.
import { spawn, execFile } from 'node:child_process';
import { limit } from '../../page/lib/limits.mjs';
import { createInterface } from 'node:readline';

export class Procs {
  constructor() {
    this.list = [];
    this.all = [];
  }

  // Starts `cmd`; its output is kept (last 64 KiB) in `.log` for failure messages.
  start(name, cmd, args = [], opts = {}) {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    child.label = name;
    child.log = '';
    const keep = (d) => {
      child.log += d;
      if (child.log.length > 65536) child.log = child.log.slice(-65536);
    };
    child.stdout?.on('data', keep);
    child.stderr?.on('data', keep);
    child.exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, sig })));
    child.on('error', (e) => keep(`\n[${name}: ${e.message}]\n`));
    this.list.push(child);
    this.all.push(child);
    return child;
  }

  // Ends one child: SIGTERM, then SIGKILL after `grace` ms; waits for its exit.
  async stop(child, grace = 3000) {
    this.list = this.list.filter((c) => c !== child);
    if (child.exitCode !== null || child.signalCode !== null) return child.exited;
    try {
      process.kill(child.pid, 'SIGTERM');
    } catch {}
    const timer = setTimeout(() => {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {}
    }, grace);
    const r = await child.exited;
    clearTimeout(timer);
    return r;
  }

  // Kills one child at once, as a crash would.
  async kill(child) {
    this.list = this.list.filter((c) => c !== child);
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {}
    }
    return child.exited;
  }

  async stopAll() {
    for (const c of [...this.list].reverse()) await this.stop(c);
  }

  logs() {
    return this.all.map((c) => `--- ${c.label} (pid ${c.pid})\n${c.log.slice(-4000)}`).join('\n');
  }
}

// Runs a short command to its end; resolves with stdout (as a Buffer when `binary`).
export function run(cmd, args, { env, input, binary = false, timeout = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(
      cmd,
      args,
      { env, timeout: limit(timeout), encoding: binary ? 'buffer' : 'utf8', maxBuffer: 64 << 20 },
      (err, stdout, stderr) => {
        if (err) {
          err.message += `\n${cmd} ${args.join(' ')}: ${stderr}`;
          reject(err);
        } else resolve(stdout);
      },
    );
    if (input !== undefined) child.stdin.end(input);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `pred` (sync or async) until it gives a truthy value, which is returned; gives up
// after `ms` on a quiet machine, scaled by `limit`.
export async function until(pred, what, ms = 10000, every = 50) {
  ms = limit(ms);
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await pred();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const detail = last instanceof Error ? `: ${last.message}` : '';
      throw new Error(`timed out after ${ms} ms waiting for ${what}${detail}`);
    }
    await sleep(every);
  }
}

// The JSON lines a helper program prints on `stream`, kept in `events` as they come.
export class EventLines {
  constructor(stream, label) {
    this.label = label;
    this.events = [];
    this.waiters = [];
    createInterface({ input: stream }).on('line', (l) => {
      try {
        this.events.push(JSON.parse(l));
      } catch {
        return;
      }
      for (const w of this.waiters.splice(0)) w();
    });
  }

  // The first event from index `from` on that satisfies `pred`.
  async next(pred, what, ms = 5000, from = 0) {
    const end = Date.now() + limit(ms);
    for (;;) {
      const e = this.events.slice(from).find(pred);
      if (e) return e;
      const left = end - Date.now();
      if (left <= 0) throw new Error(`${this.label}: timed out waiting for ${what}; got ${JSON.stringify(this.events.slice(from)).slice(0, 2000)}`);
      await new Promise((r) => {
        const t = setTimeout(r, left);
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
}
