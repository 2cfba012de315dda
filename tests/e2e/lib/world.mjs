// One whole system for a test file: desktop, relay, agent with its own home, and viewers.
// `stop` ends everything the file started, by PID, and keeps the processes' output in
// tests/e2e/out/<name>.log.
import { mkdir, writeFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { Procs, until } from './procs.mjs';
import { Desktop } from './desktop.mjs';
import { Agent, makeHome, seedConfig, startRelay, OUT, ROOT } from './system.mjs';
import { HostWindow } from './window.mjs';
import { Viewer } from './viewer.mjs';

export const PASS = 'e2e-пасс-42';

export class World {
  // `agent`: options of Agent.start. `desktop` (width, height, display), `relayPort`,
  // `agentEnv` and `out` (the folder for the log instead of tests/e2e/out) are for the
  // pipeline bench. `route(world)` gives the address the agent reaches the relay at (a proxy).
  static async start(name, { seed, agent, desktop, relayPort = 0, agentEnv, out = OUT, route } = {}) {
    const w = new World(name);
    w.out = out;
    try {
      w.desktop = await Desktop.start(w.procs, desktop);
      w.relay = await startRelay(w.procs, { port: relayPort });
      w.home = await makeHome();
      if (seed) await seedConfig(w.home, seed);
      w.server = route ? await route(w) : w.relay.origin;
      w.agent = await Agent.start(w.procs, w.desktop, w.home, w.server, [],
        { ...agent, env: { ...(agent?.env ?? {}), ...(agentEnv ?? {}) } });
      w.window = new HostWindow(w.desktop, w.agent.window);
    } catch (e) {
      await w.stop();
      throw e;
    }
    return w;
  }

  constructor(name) {
    this.name = name;
    this.procs = new Procs();
    this.viewers = [];
    this.gone = [];
  }

  async viewer(opts) {
    const v = await Viewer.open(this.relay.origin, opts);
    this.viewers.push(v);
    return v;
  }

  // A viewer that is gone (killed) is no longer closed at the end, but its log is kept.
  forget(v) {
    this.gone.push(v);
    this.viewers = this.viewers.filter((x) => x !== v);
  }

  // The agent's ID once it has registered and saved it.
  async registeredId() {
    return until(async () => {
      const c = await this.agent.config().catch(() => null);
      return c && typeof c.id === 'number' ? c.id : null;
    }, 'the agent to register', 15000, 100);
  }

  // Once the host's window shows it online (the green dot).
  async online(ms = 15000) {
    await until(async () => this.window.dotOn(await this.window.shot()), 'the host to come online', ms, 150);
  }

  // A new agent on the same home, after the last one ended.
  async restartAgent(opts) {
    this.agent = await Agent.start(this.procs, this.desktop, this.home, this.relay.origin, [], opts);
    this.window = new HostWindow(this.desktop, this.agent.window);
    return this.agent;
  }

  async restartRelay() {
    this.relay = await startRelay(this.procs, { state: this.relay.state, port: this.relay.port });
    return this.relay;
  }

  async stop() {
    for (const v of this.viewers) await v.close();
    await this.procs.stopAll();
    const pages = [...this.gone, ...this.viewers].map((v, i) => `--- viewer ${i} console\n${v.consoleLog.join('\n')}`).join('\n');
    const logs = `${this.procs.logs()}\n${pages}\n`;
    const out = this.out ?? OUT;
    await mkdir(out, { recursive: true });
    await writeFile(path.join(out, `${this.name}.log`), logs);
    if (this.home) await this.home.remove();
    if (this.relay) await rm(this.relay.state, { recursive: true, force: true });
  }
}

// Where a test saves its screenshots for the README: TOVALIN_SCREENSHOTS=docs, or nowhere.
export function screenshotPath(file) {
  const dir = process.env.TOVALIN_SCREENSHOTS;
  if (!dir) return null;
  return path.resolve(ROOT, dir, file);
}
