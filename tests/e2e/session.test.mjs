// One admitted viewer end to end: the host's screen on the viewer's canvas, the viewer's pointer,
// buttons, wheel and keys on the host, clipboard both ways and a file into Downloads/tovalin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { World, PASS, screenshotPath } from './lib/world.mjs';
import { until, sleep } from './lib/procs.mjs';
import { QUADRANTS, hex, rgbAt, close } from './lib/desktop.mjs';
import { testPicture, pixelsOf, makePng, noisePicture } from './lib/png.mjs';
import { loggedImageRgbSha } from './lib/stream.mjs';
import { WindowPing } from './lib/wmping.mjs';
import { limit } from '../page/lib/limits.mjs';
import { hostPixel as viewerHostPixel } from './lib/viewer.mjs';

let w, v, probe;
// The probe window, clear of the agent's window at the top left.
const PROBE = { x: 1200, y: 300, width: 640, height: 400 };

before(async () => {
  w = await World.start('session', { seed: { passcode: PASS, auto_approve: true, enabled: true } });
  await w.window.resize(960, 1000);
  const id = await w.registeredId();
  probe = await w.desktop.probe(`${PROBE.width}x${PROBE.height}+${PROBE.x}+${PROBE.y}`);
  await w.online(10000);
  v = await w.viewer();
  await v.connect(id, PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: limit(15000) });
  await v.firstFrame();
}, { timeout: limit(90000) });

after(async () => {
  await w?.stop();
}, { timeout: limit(30000) });

function hostPixel(box, cx, cy) {
  return viewerHostPixel(box, cx, cy, w.desktop.width, w.desktop.height);
}

// Where on the page to point for the host pixel (sx, sy), to within one pixel.
function pagePoint(box, sx, sy) {
  const s = Math.min(box.width / box.pw, box.height / box.ph);
  return {
    x: Math.round(box.left + (box.width - box.pw * s) / 2 + ((sx + 0.5) / w.desktop.width) * box.pw * s),
    y: Math.round(box.top + (box.height - box.ph * s) / 2 + ((sy + 0.5) / w.desktop.height) * box.ph * s),
  };
}

test('the host screen appears on the canvas, and a change on it within a second', { timeout: limit(30000) }, async (tc) => {
  await probe.command('pattern');
  const centres = [
    [PROBE.x + PROBE.width / 4, PROBE.y + PROBE.height / 4],
    [PROBE.x + (3 * PROBE.width) / 4, PROBE.y + PROBE.height / 4],
    [PROBE.x + PROBE.width / 4, PROBE.y + (3 * PROBE.height) / 4],
    [PROBE.x + (3 * PROBE.width) / 4, PROBE.y + (3 * PROBE.height) / 4],
  ];
  const screen = await w.desktop.grab('root');
  centres.forEach(([x, y], i) => assert.deepEqual(rgbAt(screen, x, y), hex(QUADRANTS[i])));
  await until(async () => {
    const got = await v.pixels(centres);
    return got.every((c, i) => close(c, hex(QUADRANTS[i])));
  }, 'the probe pattern on the canvas', 5000);
  // An area outside the probe matches the screen too (the agent's own window, say).
  const elsewhere = [[40, 500], [900, 900], [1500, 1000]];
  const seen = await v.pixels(elsewhere);
  elsewhere.forEach(([x, y], i) => assert.ok(close(seen[i], rgbAt(screen, x, y), 32), `pixel (${x}, ${y}): ${seen[i]} vs ${rgbAt(screen, x, y)}`));

  // Any change shows: saturated colours come back a little shifted, since the stream carries no
  // colour description and the browser decodes a 1080p picture with another matrix (BT.709).
  const [cx, cy] = centres[0];
  for (const colour of [0x10e0e0, 0xe010e0, 0x202020]) {
    const seenAt = v.waitPixel(cx, cy, hex(colour), { tol: 40, ms: 5000 });
    const drawnAt = await probe.command(`fill ${colour.toString(16).padStart(6, '0')}`);
    const t = await seenAt;
    if (typeof t === 'number') tc.diagnostic(`colour ${colour.toString(16)} on the canvas ${Math.round(t - drawnAt)} ms after it was drawn`);
    assert.equal(typeof t, 'number', `colour ${hex(colour)} never reached the canvas: ${JSON.stringify(t)}`);
    // Within a second on a quiet machine (the pipeline bench measures it); here the change
    // must only come by itself, not wait for a later key frame.
    assert.ok(t - drawnAt < limit(1500), `change visible after ${Math.round(t - drawnAt)} ms`);
  }
  await probe.command('pattern');
});

test('the pointer over the canvas moves the host pointer to the matching pixel', { timeout: limit(30000) }, async () => {
  const box = await v.canvasBox();
  for (const [cx, cy] of [[640, 360], [3, 2], [box.width - 1, box.height - 1], [901, 123]]) {
    await v.page.mouse.move(cx, cy);
    const want = hostPixel(box, cx, cy);
    const got = await until(async () => {
      const p = await w.desktop.pointer();
      return Math.abs(p.x - want.x) <= 1 && Math.abs(p.y - want.y) <= 1 ? p : null;
    }, `the host pointer at (${want.x}, ${want.y}) for page point (${cx}, ${cy})`, 5000).catch(async (e) => {
      throw new Error(`${e.message}; it is at ${JSON.stringify(await w.desktop.pointer())}`);
    });
    assert.ok(got);
  }
});

test('clicks and wheel turns over the canvas reach an X client on the host', { timeout: limit(30000) }, async () => {
  const box = await v.canvasBox();
  const at = pagePoint(box, PROBE.x + 100, PROBE.y + 80);
  const host = hostPixel(box, at.x, at.y);
  await v.page.mouse.move(at.x, at.y);
  await until(async () => (await w.desktop.pointer()).x === host.x, 'the pointer over the probe', 5000);

  // Page button → X button.
  for (const [button, x11] of [['left', 1], ['middle', 2], ['right', 3]]) {
    const m = probe.mark();
    await v.page.mouse.down({ button });
    await v.page.mouse.up({ button });
    const up = await probe.next((e) => e.ev === 'button' && !e.down, `${button} release`, 5000, m);
    const presses = probe.buttons(m).map((e) => [e.button, e.down]);
    assert.deepEqual(presses, [[x11, 1], [x11, 0]], `${button} button`);
    assert.deepEqual([up.x, up.y], [host.x - PROBE.x, host.y - PROBE.y]);
  }

  // Page wheel deltas (pixels) → X scroll buttons: 4 up, 5 down, 6 left, 7 right.
  for (const [dx, dy, want] of [[0, 120, [5, 5]], [0, -60, [4]], [-30, 0, [6]], [80, 0, [7, 7]]]) {
    const m = probe.mark();
    await v.page.mouse.wheel(dx, dy);
    await until(() => probe.buttons(m).filter((e) => !e.down).length >= want.length, `wheel ${dx},${dy}`, 5000);
    await sleep(200);
    assert.deepEqual(probe.buttons(m).filter((e) => e.down).map((e) => e.button), want, `wheel ${dx},${dy}`);
  }
});

test('typed Latin and Cyrillic text reaches an X client on the host', { timeout: limit(30000) }, async () => {
  await probe.command('focus');
  const m = probe.mark();
  const k = v.page.keyboard;
  await k.press('Shift+KeyH');
  for (const code of ['KeyE', 'KeyL', 'KeyL', 'KeyO', 'Space', 'Digit4', 'Digit2']) await k.press(code);
  // A Russian layout on the viewer: physical keys of the Latin layout, Cyrillic characters.
  const cdp = await v.context.newCDPSession(v.page);
  for (const [ch, code] of [['п', 'KeyG'], ['р', 'KeyH'], ['и', 'KeyB'], ['в', 'KeyD'], ['е', 'KeyT'], ['т', 'KeyN']]) {
    const vk = code.charCodeAt(3);
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, code, text: ch, unmodifiedText: ch, windowsVirtualKeyCode: vk });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch, code, windowsVirtualKeyCode: vk });
  }
  const want = 'Hello 42привет';
  await until(() => probe.typed(m).length >= want.length, 'the typed text', 8000).catch(() => {});
  assert.equal(probe.typed(m), want);
  // Every key that went down came up again.
  const keys = probe.keys(m);
  assert.equal(keys.filter((e) => e.down).length, keys.filter((e) => !e.down).length);
});

test('text and images copied on the host appear in the viewer\'s share log', { timeout: limit(30000) }, async () => {
  await v.page.click('#d-share');
  const text = 'с хоста: буфер обмена e2e';
  await w.desktop.copy(text);
  await until(async () => (await v.logTexts()).includes(`С удалённого ПК: ${text}`), 'the host text in the share log', 5000);

  const pic = testPicture(64, 48);
  await w.desktop.copy(pic.png, 'image/png');
  await until(async () => (await v.logTexts()).includes('С удалённого ПК: картинка'), 'the host image in the share log', 5000);
  const thumb = await v.page.evaluate(async () => {
    const img = document.querySelector('#sh-log .sh-item img');
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    return { width: c.width, height: c.height, rgb: Array.from(d.filter((_, i) => i % 4 !== 3)) };
  });
  assert.deepEqual([thumb.width, thumb.height], [pic.width, pic.height]);
  assert.ok(Buffer.from(thumb.rgb).equals(pic.rgb), 'the image arrives with its pixels');
});

test('an 8 MiB image copied on the host arrives whole in the viewer\'s share log', { timeout: limit(60000) }, async () => {
  // Noise: the agent's RGBA PNG of it is about 8 MiB, under the 10 MiB limit.
  const pic = noisePicture(1560, 1560);
  const before = (await v.logTexts()).length;
  await w.desktop.copy(pic.png, 'image/png');
  await until(async () => (await v.logTexts()).length > before, 'the host image in the share log', 30000, 200);
  assert.equal((await v.logTexts()).at(0), 'С удалённого ПК: картинка');
  assert.equal(await loggedImageRgbSha(v), pic.rgbSha, 'the image arrives with its pixels');
});

// Pastes into the share panel's text area, as Ctrl+V there would.
async function pasteIntoPanel(item) {
  await v.page.evaluate(async ({ text, png, pngBase64, name }) => {
    const dt = new DataTransfer();
    if (text !== undefined) dt.setData('text/plain', text);
    if (png) dt.items.add(new File([new Uint8Array(png)], name, { type: 'image/png' }));
    if (pngBase64) dt.items.add(new File([Uint8Array.from(atob(pngBase64), (c) => c.charCodeAt(0))], name, { type: 'image/png' }));
    const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    document.getElementById('sh-in').dispatchEvent(ev);
  }, item);
}

test('text and images pasted into the viewer\'s share panel land on the host\'s clipboard', { timeout: limit(30000) }, async () => {
  const text = 'из браузера — на хост, e2e ✓';
  await pasteIntoPanel({ text });
  await until(async () => (await w.desktop.paste()) === text, 'the pasted text on the host clipboard', 5000);
  // The host does not send back what it has just been given.
  await sleep(1500);
  assert.ok(!(await v.logTexts()).includes(`С удалённого ПК: ${text}`), 'no echo of the pasted text');

  const pic = testPicture(80, 60);
  await pasteIntoPanel({ png: Array.from(pic.png), name: 'shot.png' });
  const got = await until(async () => {
    if (!(await w.desktop.targets()).includes('image/png')) return null;
    const bytes = await w.desktop.paste('image/png', true);
    return bytes && bytes.length ? bytes : null;
  }, 'the pasted image on the host clipboard', 5000);
  const px = await pixelsOf(got);
  assert.deepEqual([px.width, px.height], [pic.width, pic.height]);
  assert.ok(px.rgb.equals(pic.rgb), 'the image lands with its pixels');
});

test('a text pasted 200 ms after a 4K image is what the host\'s clipboard ends with', { timeout: limit(60000) }, async () => {
  // A screenshot-like 4K picture: flat, with a band of noise that makes it slow to decode.
  const pic = makePng(3840, 2160, (x, y) => (y < 600 ? [(x * y) % 251, (x * 7 + y) % 253, (x ^ y) % 256] : [30, 90, 160]));
  assert.ok(pic.png.length <= 10485760, `${pic.png.length} bytes`);
  const ping = await WindowPing.start(w.desktop, w.window.win, 50);
  const owners = ping.owners.length;
  await pasteIntoPanel({ pngBase64: pic.png.toString('base64'), name: 'screen.png' });
  await sleep(200);
  const text = 'текст после картинки';
  await pasteIntoPanel({ text });
  // Each write takes the clipboard anew.
  await until(() => ping.owners.length >= owners + 2, 'both writes on the host', 30000, 50);
  assert.equal(await w.desktop.paste(), text);
  await ping.stop();
});

test('a file sent from the share panel lands in Downloads/tovalin intact and is listed in the host window', { timeout: limit(45000) }, async () => {
  const name = 'e2e-report.bin';
  const data = randomBytes(2621440); // 2.5 MiB
  await v.page.setInputFiles('#sh-pick', { name, mimeType: 'application/octet-stream', buffer: data });
  const saved = path.join(w.home.downloads, 'tovalin', name);
  await until(async () => (await stat(saved).catch(() => null))?.size === data.length, `${saved} with all its bytes`, 15000, 100);
  const sha = (b) => createHash('sha256').update(b).digest('hex');
  assert.equal(sha(await readFile(saved)), sha(data));
  await until(async () => (await v.logTexts()).includes(`Файл ${name} → папка «Загрузки/tovalin» на удалённом ПК`), 'the file entry to finish', 10000);

  const text = await until(async () => {
    const t = await w.window.text();
    return t.includes('e2e-report') ? t : null;
  }, 'the file in the host window', 10000, 300);
  assert.match(text, /2[.,]5[мm][бb6]/, 'listed with its size');

  const file = screenshotPath('viewer.png');
  if (file) await v.page.screenshot({ path: file });
});
