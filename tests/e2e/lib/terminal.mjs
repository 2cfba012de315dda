// A real xterm over the whole 1080p screen in which text scrolls as in ordinary work
// (tests/e2e/scroll_text.py), for the slow-link test and bench.
import { mkdtemp, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT } from './system.mjs';
import { until } from './procs.mjs';

const SCRIPT = path.join(ROOT, 'tests/e2e/scroll_text.py');

export class ScrollingTerminal {
  // Maps on top of the windows there are; it does not take the keyboard focus.
  static async start(desktop, { linesPerSecond = 40, name = 'xterm' } = {}) {
    const t = new ScrollingTerminal();
    t.desktop = desktop;
    t.dir = await mkdtemp(path.join(tmpdir(), 'tovalin-e2e-term-'));
    t.stopFile = path.join(t.dir, 'stop');
    // DejaVu Sans Mono at 11 points: cells of 9x19 pixels, 213x56 of them fill 1920x1080.
    t.proc = desktop.procs.start(name, 'xterm', [
      '-fa', 'DejaVu Sans Mono', '-fs', '11', '-geometry', '213x56+0+0', '-bg', 'black', '-fg', '#d0d0d0',
      '-sl', '0', '-title', name, '-e', '/usr/bin/python3', SCRIPT, t.stopFile, String(linesPerSecond),
    ], { env: desktop.env });
    await until(async () => (await desktop.windows(name)).length > 0, 'the terminal window', 10000, 100);
    return t;
  }

  // The text stops scrolling; the screen then stands still.
  async still() {
    await writeFile(this.stopFile, '');
  }

  async stop() {
    await this.desktop.procs.stop(this.proc);
    await rm(this.dir, { recursive: true, force: true });
  }
}
