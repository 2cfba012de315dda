// The real relay and the real agent as child processes, each user's folders in a temporary home.
import { mkdtemp, mkdir, writeFile, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './procs.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = process.env.TOVALIN_BUILD || path.join(ROOT, 'build');
export const OUT = path.join(ROOT, 'tests/e2e/out');
export const APP_ID = 'app.murbeck.tovalin';

export function need(file) {
  const p = path.join(BUILD, file);
  if (!existsSync(p)) throw new Error(`${p} is missing: build it first (TOVALIN_BUILD=${BUILD})`);
  return p;
}

// Starts the relay; with `port` 0 it picks a free port, later restarts reuse the same one.
export async function startRelay(procs, { state, port = 0 } = {}) {
  state ??= await mkdtemp(path.join(tmpdir(), 'tovalin-e2e-relay-'));
  const proc = procs.start('tovalin-relay', need('tovalin-relay'), ['--listen', `127.0.0.1:${port}`, '--state', state], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const m = await until(() => {
    if (proc.exitCode !== null) throw new Error('relay exited: ' + proc.log);
    return /listening on 127\.0\.0\.1:(\d+)/.exec(proc.log);
  }, 'the relay to listen', 15000, 20);
  const p = Number(m[1]);
  return { proc, state, port: p, origin: `http://127.0.0.1:${p}` };
}

// A fresh home with its own XDG folders; the Downloads folder is named in user-dirs.dirs.
export async function makeHome() {
  const home = await mkdtemp(path.join(tmpdir(), 'tovalin-e2e-home-'));
  const h = {
    home,
    config: path.join(home, 'config'),
    data: path.join(home, 'data'),
    state: path.join(home, 'state'),
    downloads: path.join(home, 'Получено'),
  };
  await mkdir(h.config, { recursive: true });
  await writeFile(path.join(h.config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${h.downloads}"\n`);
  h.configFile = path.join(h.config, APP_ID, 'config.json');
  h.remove = () => rm(home, { recursive: true, force: true });
  return h;
}

// Writes settings the way a user who already set things up would have them (values in clear,
// which the agent reads and protects at its next save).
export async function seedConfig(h, cfg) {
  await mkdir(path.dirname(h.configFile), { recursive: true });
  await writeFile(h.configFile, JSON.stringify(cfg, null, 2));
}

export async function readConfig(h) {
  return JSON.parse(await readFile(h.configFile, 'utf8'));
}

export function agentEnv(desktop, h, server) {
  return {
    ...desktop.env,
    HOME: h.home,
    XDG_CONFIG_HOME: h.config,
    XDG_DATA_HOME: h.data,
    XDG_STATE_HOME: h.state,
    XDG_CACHE_HOME: path.join(h.home, 'cache'),
    XDG_RUNTIME_DIR: undefined,
    TOVALIN_SERVER: server,
    // No GPU under Xvfb.
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  };
}

export class Agent {
  // `fileSizeLimit`: the largest file (bytes) the agent may write; a write past it ends
  // the agent by SIGXFSZ, as a kill in the middle of that write would. `env`: more variables.
  static async start(procs, desktop, h, server, args = [], { fileSizeLimit, env: extraEnv = {} } = {}) {
    const env = { ...agentEnv(desktop, h, server), ...extraEnv };
    for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
    const a = new Agent();
    a.desktop = desktop;
    a.home = h;
    const [cmd, argv] = fileSizeLimit
      ? ['/usr/bin/prlimit', [`--fsize=${fileSizeLimit}`, need('tovalin'), ...args]]
      : [need('tovalin'), args];
    a.proc = procs.start('tovalin', cmd, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    a.window = await until(async () => {
      if (a.proc.exitCode !== null) throw new Error('agent exited: ' + a.proc.log);
      const wins = await desktop.windows('tovalin');
      return wins[0];
    }, "the agent's window", 20000, 100);
    return a;
  }

  config() {
    return readConfig(this.home);
  }
}
