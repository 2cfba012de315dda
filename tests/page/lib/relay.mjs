// The real relay as a child process, and a scripted host on its host socket.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { ROOT } from './browser.mjs';
import { limit } from './limits.mjs';

export async function startRelay() {
  const state = await mkdtemp(path.join(tmpdir(), 'tovalin-page-relay-'));
  const build = process.env.TOVALIN_BUILD || path.join(ROOT, 'build');
  const proc = spawn(path.join(build, 'tovalin-relay'), ['--listen', '127.0.0.1:0', '--state', state], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('relay did not start: ' + log)), limit(15000));
    proc.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`relay exited with ${code}: ${log}`));
    });
    proc.stderr.on('data', (d) => {
      log += d;
      const m = /127\.0\.0\.1:([1-9]\d*)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
  });
  proc.removeAllListeners('exit');
  return {
    origin: `http://${address}`,
    async stop() {
      if (proc.exitCode === null) {
        const gone = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
        await gone;
        clearTimeout(t);
      }
      await rm(state, { recursive: true, force: true });
    },
  };
}

// A host that registers, answers "hello" with its passcode and decides each "join" by
// `answer` ("allow", "deny" or null to leave the viewer waiting). It records every text and
// binary message that reaches it.
export class ScriptedHost {
  static async start(origin, pass, answer = 'allow') {
    const reply = await fetch(`${origin}/api/register`, { method: 'POST' });
    if (!reply.ok) throw new Error('register: ' + reply.status);
    const { id, secret } = await reply.json();
    const h = new ScriptedHost(id, pass, answer);
    await h.open(`${origin.replace(/^http/, 'ws')}/ws/host?id=${id}&secret=${secret}`);
    return h;
  }

  constructor(id, pass, answer) {
    this.id = id;
    this.pass = pass;
    this.answer = answer;
    this.texts = [];
    this.bins = [];
    this.waiters = [];
  }

  open(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { maxPayload: 64 << 20 });
      this.ws = ws;
      ws.on('error', reject);
      ws.on('message', (data, isBinary) => {
        if (isBinary) {
          this.bins.push(new Uint8Array(data));
        } else {
          const m = JSON.parse(String(data));
          this.texts.push(m);
          if (m.t === 'hello') {
            ws.send(JSON.stringify({ pass: this.pass, t: 'setpass' }));
            // The relay has no acknowledgement for setpass; give it a moment to store it.
            setTimeout(resolve, 100);
          }
          if (m.t === 'join' && this.answer) ws.send(JSON.stringify({ t: this.answer }));
        }
        this.wake();
      });
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Waits until `pred()` holds, re-checking after each message; gives up after `ms` on a
  // quiet machine, scaled by `limit`.
  async until(pred, what = 'condition', ms = 10000) {
    const end = Date.now() + limit(ms);
    while (!pred()) {
      const left = end - Date.now();
      if (left <= 0) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => {
        const t = setTimeout(r, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }

  // The T_INPUT events received so far, as parsed objects.
  inputs() {
    return this.bins.filter((b) => b[0] === 2).map((b) => JSON.parse(Buffer.from(b.subarray(1)).toString()));
  }

  ofType(t) {
    return this.bins.filter((b) => b[0] === t);
  }

  send(bytes) {
    this.ws.send(bytes);
  }

  sendText(obj) {
    this.ws.send(JSON.stringify(obj));
  }

  close() {
    this.ws.close();
  }
}

export const idText = (id) => String(id).padStart(3, '0');

// Opens the viewer in `page` (already on the relay's page) for `host`.
export async function openSession(page, host) {
  await page.fill('#c-id', idText(host.id));
  await page.fill('#c-pass', host.pass);
  await page.click('#c-go');
  await page.waitForSelector('#viewer:not([hidden])');
  await host.until(() => host.inputs().length > 0, 'hello');
}

// Brings the hidden bar in through the strip at the top edge and presses "Отключиться".
export async function disconnect(page) {
  const width = await page.evaluate(() => window.innerWidth);
  await page.mouse.move(width / 2, 5);
  await page.click('#v-stop');
  await page.waitForSelector('#viewer', { state: 'hidden' });
}
