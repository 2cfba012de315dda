// The agent's own window on the desktop: at its smallest a request is in sight, the window
// gets over the end of its web process, and files that another program drops or copies reach
// the host its viewer is connected to.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { World, PASS } from './lib/world.mjs';
import { need } from './lib/system.mjs';
import { until, sleep } from './lib/procs.mjs';
import { blobs, fold } from './lib/window.mjs';
import { ScriptedHost } from '../page/lib/relay.mjs';
import { limit } from '../page/lib/limits.mjs';

let w;

before(async () => {
  w = await World.start('window', { seed: { passcode: PASS, auto_approve: false, enabled: true } });
}, { timeout: limit(60000) });

after(async () => {
  panel?.host.close();
  await w?.stop();
}, { timeout: limit(30000) });

// PIDs of the web processes below process `root`.
function webProcesses(root) {
  const parent = new Map();
  const names = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(d), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(d), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {}
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...names].filter(([pid, n]) => n.startsWith('WebKitWebProces') && below(pid)).map(([pid]) => pid);
}

test('at the smallest size a request is in sight, and after the web process ends it can still be allowed', { timeout: limit(90000) }, async () => {
  await w.window.resize(420, 380);
  const id = await w.registeredId();
  const v = await w.viewer();
  const before = await w.window.shot();
  await v.connect(id, PASS);
  await w.window.waitForRequest(before);

  const old = webProcesses(w.agent.proc.pid);
  assert.ok(old.length > 0, 'the window has a web process');
  const killed = Date.now();
  for (const pid of old) process.kill(pid, 'SIGKILL');
  await until(() => webProcesses(w.agent.proc.pid).some((p) => !old.includes(p)), 'a new web process', 20000, 100);

  // The page comes back with the request; a click on "Разрешить" admits the viewer. A click
  // on the picture left from before the reload is lost, so it is given again while the card
  // is there; a click that landed closes the card, and the viewer opens in its own time.
  await until(async () => {
    if (await v.viewing()) return true;
    const allow = await w.window.waitForRequest(before, 5000).catch(() => null);
    if (allow) await w.window.allow(allow);
    return until(() => v.viewing(), 'the viewer to open', 1000, 100).catch(() => false);
  }, 'the viewer to be admitted from the reloaded panel', 30000, 0);
  console.log(`# panel usable again ${((Date.now() - killed) / 1000).toFixed(1)} s after the web process ended`);
  assert.equal(w.agent.proc.exitCode, null, 'the agent runs on');
  await v.close();
  w.viewers = w.viewers.filter((x) => x !== v);
});

// Drags `data` (a URI list, or with `text` a plain text) from the test's drag source onto
// (x, y) of the screen; true once the source has handed its data over and the drag ended.
async function dragOnto(data, x, y, { text = false } = {}) {
  const SX = 1040, SY = 680;
  const args = [...(text ? ['--text'] : []), data, String(SX), String(SY)];
  const src = w.procs.start('drag-source', need('x11_drag_source'), args, { env: w.desktop.env });
  try {
    await until(() => src.log.includes('ready'), 'the drag source', 10000);
    const xdo = (...args) => w.desktop.x('xdotool', args.map(String));
    for (let attempt = 0; attempt < 3 && !src.log.includes('end'); attempt++) {
      await xdo('mousemove', SX + 70, SY + 40);
      await sleep(200);
      await xdo('mousemove', SX + 80, SY + 40);
      await sleep(200);
      await xdo('mousedown', 1);
      await sleep(100);
      for (let i = 1; i <= 20; i++) {
        await xdo('mousemove', Math.round(SX + 80 + ((x - SX - 80) * i) / 20), Math.round(SY + 40 + ((y - SY - 40) * i) / 20));
        await sleep(30);
      }
      for (let i = 0; i < 5; i++) {
        await xdo('mousemove', x + i, y);
        await sleep(60);
      }
      await xdo('mouseup', 1);
      await until(() => src.log.includes('end'), 'the drag to end', 5000).catch(() => {});
    }
    return src.log.includes('end') && src.log.includes('data');
  } finally {
    await w.procs.stop(src);
  }
}

const fileUri = (p) => 'file://' + p.split('/').map(encodeURIComponent).join('/');

// The files that reached the host after its `from`th message, as {name, text}.
const filesAt = (host, from = 0) =>
  host.bins.slice(from).filter((b) => b[0] === 5).map((b) => {
    const n = (b[1] << 8) | b[2];
    return { name: Buffer.from(b.subarray(3, 3 + n)).toString(), text: Buffer.from(b.subarray(3 + n)).toString() };
  });
const textsAt = (host, from = 0) =>
  host.bins.slice(from).filter((b) => b[0] === 3).map((b) => Buffer.from(b.subarray(1)).toString());

// The window's viewer, connected to a scripted host, with its share panel open: the host
// and the screen position of the panel's text area. Made once, for the tests that follow.
let panel;
async function sharePanel() {
  if (panel) return panel;
  await w.window.resize(960, 640);
  const host = await ScriptedHost.start(w.relay.origin, 'drop-pass-1');
  await w.window.connectViewer(host);
  // The dock's "Шеринг", right of the accent-coloured "Управление: вкл" at the bottom.
  const g = await w.window.geometry();
  const control = await until(async () => {
    const img = await w.window.shot();
    return w.window.primaryButtons(img).find((b) => b.y0 > g.height - 60);
  }, 'the dock', 10000, 200);
  await w.window.clickAt(control.x1 + 40, Math.round((control.y0 + control.y1) / 2));
  const area = await until(async () => {
    const img = await w.window.shot();
    return blobs(img, [[0x14, 0x16, 0x1b]], 2).find((b) => b.width > 200 && b.height > 30);
  }, 'the share panel\'s text area', 10000, 200);
  // The panel grows upwards from 46 px above the window's bottom as its log fills: drops
  // go just inside its lower edge, and its text is read in its column.
  const bottom = g.height - 46;
  const log = { x: area.x0 - 8, y: 0, width: area.width + 16, height: bottom };
  panel = { host, g, log, x: g.x + Math.round((area.x0 + area.x1) / 2), y: g.y + bottom - 15 };
  return panel;
}

test('files dropped on or pasted into the share panel of the window\'s viewer reach the host', { timeout: limit(120000) }, async () => {
  const dropped = path.join(w.home.home, 'отчёт 1.txt');
  const copied = path.join(w.home.home, 'copied.txt');
  await writeFile(dropped, 'dropped on the panel');
  await writeFile(copied, 'pasted into the panel');
  const { host, x, y } = await sharePanel();
  const m = host.bins.length;

  // Ctrl+V of a file copied as a URI list, into the text area that has the focus.
  await w.desktop.copy(`file://${copied}\r\n`, 'text/uri-list');
  await w.desktop.x('xdotool', ['key', 'ctrl+v']);
  await host.until(() => filesAt(host, m).some((f) => f.name === 'copied.txt'), 'the pasted file', 20000);

  // A drop of a file:// URI list on the text area.
  assert.ok(await dragOnto(fileUri(dropped), x, y), 'the drag reached the window');
  await host.until(() => filesAt(host, m).some((f) => f.name === 'отчёт 1.txt'), 'the dropped file', 20000);

  assert.deepEqual(filesAt(host, m), [
    { name: 'copied.txt', text: 'pasted into the panel' },
    { name: 'отчёт 1.txt', text: 'dropped on the panel' },
  ]);
});

test('only what is dropped on the share panel goes, every file of a large drop, and folders are named', { timeout: limit(180000) }, async () => {
  const dir = path.join(w.home.home, 'drops');
  await mkdir(path.join(dir, 'альбом'), { recursive: true });
  await mkdir(path.join(dir, 'фото'), { recursive: true });
  await writeFile(path.join(dir, 'elsewhere.txt'), 'dropped on the screen');
  const many = Array.from({ length: 100 }, (_, i) => `f${String(i).padStart(3, '0')}.txt`);
  for (const n of many) await writeFile(path.join(dir, n), `file ${n}`);
  const { host, g, log, x, y } = await sharePanel();
  const m = host.bins.length;

  // A file dropped on the remote screen, where nothing takes it, then a text editor's
  // selection dragged onto the panel: the text goes, the file never does.
  assert.ok(await dragOnto(fileUri(path.join(dir, 'elsewhere.txt')), g.x + 150, g.y + 150), 'the drag reached the window');
  assert.ok(await dragOnto('selected text', x, y, { text: true }), 'the text drag reached the window');
  await host.until(() => textsAt(host, m).length > 0, 'the dragged text', 20000);

  // A folder alone sends nothing and says so.
  assert.ok(await dragOnto(fileUri(path.join(dir, 'альбом')), x, y), 'the folder drag reached the window');
  await until(async () => (await w.window.text(log)).includes(fold('альбом: папка, не отправлено')), 'the folder named in the log', 30000, 500)
    .catch(async (e) => {
      throw new Error(`${e.message}; the log reads ${await w.window.text(log)}`);
    });

  // A hundred files with a folder among them: every file, in order, and the folder named.
  const list = [...many.slice(0, 50), 'фото', ...many.slice(50)].map((n) => fileUri(path.join(dir, n))).join('\r\n');
  assert.ok(await dragOnto(list, x, y), 'the drag of many reached the window');
  await host.until(() => filesAt(host, m).length >= many.length, 'all the dropped files', 60000);
  await until(async () => (await w.window.text(log)).includes(fold('фото: папка, не отправлено')), 'the second folder named in the log', 30000, 500)
    .catch(async (e) => {
      throw new Error(`${e.message}; the log reads ${await w.window.text(log)}`);
    });
  assert.deepEqual(filesAt(host, m), many.map((n) => ({ name: n, text: `file ${n}` })));
  assert.deepEqual(textsAt(host, m), ['selected text']);
});
