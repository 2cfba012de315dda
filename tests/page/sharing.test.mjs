// The sharing panel and the clipboard exchange, through the real relay to a scripted host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, desktopPage, eventually } from './lib/browser.mjs';
import { startRelay, ScriptedHost, openSession, idText, disconnect } from './lib/relay.mjs';
import { noisePng } from '../e2e/lib/png.mjs';
import { limit } from './lib/limits.mjs';

const MAX_FILE = 30 << 20;
const MAX_PNG = 10 << 20;
const T_CLIP_TEXT = 3;
const T_CLIP_PNG = 4;
const T_FILE = 5;

let browser;
let relay;
let host;
let context;
let page;

before(async () => {
  browser = await launch();
  relay = await startRelay();
  host = await ScriptedHost.start(relay.origin, 'share-pass');
  context = await browser.newContext({ viewport: { width: 900, height: 800 } });
  context.setDefaultTimeout(limit(15000));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.origin });
  page = await context.newPage();
  await page.goto(relay.origin + '/');
  await openSession(page, host);
});
after(async () => {
  await browser?.close();
  host?.close();
  await relay?.stop();
});

const mark = () => host.bins.length;
const sharedSince = (m) => host.bins.slice(m).filter((b) => b[0] !== 2);
const log = () => page.locator('#sh-log .sh-item').evaluateAll((els) => els.map((e) => [e.className, e.querySelector('span').textContent]));
// A key marker sent after the shares proves that everything before it has arrived.
async function settle() {
  const m = mark();
  await page.evaluate(() => sendInput({ k: 'k', c: 'F24', key: 'F24', d: 0 }));
  await host.until(() => host.bins.slice(m).some((b) => b[0] === 2), 'marker');
}
const fileMsg = (b) => {
  const n = (b[1] << 8) | b[2];
  return { name: Buffer.from(b.subarray(3, 3 + n)).toString(), data: b.subarray(3 + n) };
};

async function openPanel() {
  if (await page.locator('#share').isHidden()) await page.click('#d-share');
  await page.evaluate(() => clearLog());
}

test('the panel opens and closes from the dock', async () => {
  await page.click('#d-share');
  assert.equal(await page.locator('#share').isVisible(), true);
  assert.equal(await page.locator('#d-share.on').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sh-in');
  await page.click('#d-share');
  assert.equal(await page.locator('#share').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
});

test('text: exactly 5 MiB of UTF-8 goes, one byte more is refused', async () => {
  await openPanel();
  // 'ж' is two bytes: the limit counts bytes, not characters. The text is built in the page
  // and the click made in the same task: drawing five megabytes in the text area takes seconds.
  const m = mark();
  const left = await page.evaluate(() => {
    window.__exact = 'ж'.repeat(100) + 'a'.repeat((5 << 20) - 200);
    $('sh-in').value = window.__exact;
    $('sh-send').click();
    return $('sh-in').value;
  });
  assert.equal(left, '');
  await settle();
  const got = sharedSince(m);
  assert.equal(got.length, 1);
  assert.equal(got[0][0], T_CLIP_TEXT);
  assert.equal(got[0].length - 1, 5 << 20);
  assert.equal(Buffer.from(got[0].subarray(1, 201)).toString(), 'ж'.repeat(100));
  assert.deepEqual(await log(), [['sh-item', 'Текст → буфер обмена удалённого ПК: ' + 'ж'.repeat(80)]]);

  const m2 = mark();
  const kept = await page.evaluate(() => {
    $('sh-in').value = window.__exact + 'a';
    $('sh-send').click();
    const same = $('sh-in').value === window.__exact + 'a';
    $('sh-in').value = '';
    return same;
  });
  assert.equal(kept, true);
  assert.deepEqual((await log())[0], ['sh-item err', 'Текст больше 5 МБ, не отправлено']);

  // An empty area sends nothing and logs nothing.
  await page.evaluate(() => ($('sh-in').value = ''));
  await page.click('#sh-send');
  await settle();
  assert.equal(sharedSince(m2).length, 0);
  assert.equal((await log()).length, 2);
});

test('files: exactly MAX_FILE goes, one byte more is refused with its entry', async () => {
  await openPanel();
  const m = mark();
  const entries = await page.evaluate(async (max) => {
    const data = new Uint8Array(max);
    data[0] = 7;
    data[max - 1] = 9;
    await shareFile(new File([data], 'big.bin'), false);
    await shareFile(new File([new Uint8Array(max + 1)], 'bigger.bin'), false);
    await shareFile(new File([new Uint8Array([1, 2, 3])], ''), false);
    return [...document.querySelectorAll('#sh-log span')].map((s) => s.textContent);
  }, MAX_FILE);
  assert.deepEqual(entries, [
    'Файл  → папка «Загрузки/tovalin» на удалённом ПК',
    'bigger.bin: больше 30 МБ, не отправлено',
    'Файл big.bin → папка «Загрузки/tovalin» на удалённом ПК',
  ]);
  await settle();
  const got = sharedSince(m);
  assert.equal(got.length, 2);
  assert.ok(got.every((b) => b[0] === T_FILE));
  const big = fileMsg(got[0]);
  assert.equal(big.name, 'big.bin');
  assert.equal(big.data.length, MAX_FILE);
  assert.deepEqual([big.data[0], big.data[MAX_FILE - 1]], [7, 9]);
  const unnamed = fileMsg(got[1]);
  assert.equal(unnamed.name, 'file');
  assert.deepEqual([...unnamed.data], [1, 2, 3]);
});

test('a file name over 65,535 UTF-8 bytes is refused with its entry; exactly that many goes', async () => {
  await openPanel();
  const m = mark();
  // 'ж' is two bytes: the limit counts bytes, not characters.
  const exact = 'ж'.repeat(32767) + 'a';
  const entries = await page.evaluate(async (exact) => {
    await shareFile(new File([new Uint8Array([4, 2])], exact), false);
    await shareFile(new File([new Uint8Array([1])], exact + 'b'), false);
    return [...document.querySelectorAll('#sh-log .sh-item')].map((e) => [e.className, e.querySelector('span').textContent]);
  }, exact);
  assert.deepEqual(entries, [
    ['sh-item err', 'Имя файла длиннее 65535 байт, не отправлено: ' + 'ж'.repeat(80) + '…'],
    ['sh-item', `Файл ${exact} → папка «Загрузки/tovalin» на удалённом ПК`],
  ]);
  await settle();
  const got = sharedSince(m);
  assert.equal(got.length, 1);
  assert.deepEqual([got[0][0], got[0][1], got[0][2]], [T_FILE, 0xff, 0xff]);
  const sent = fileMsg(got[0]);
  assert.equal(sent.name, exact);
  assert.deepEqual([...sent.data], [4, 2]);
});

test('the file chooser sends each chosen file in order and is cleared', async () => {
  await openPanel();
  const m = mark();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#sh-file')]);
  assert.equal(chooser.isMultiple(), true);
  await chooser.setFiles([
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('first') },
    { name: 'б.txt', mimeType: 'text/plain', buffer: Buffer.from('second') },
  ]);
  await eventually(() => page.evaluate(() => $('sh-pick').value === ''), 'input cleared');
  await settle();
  assert.deepEqual(sharedSince(m).map(fileMsg).map((f) => [f.name, Buffer.from(f.data).toString()]), [
    ['a.txt', 'first'],
    ['б.txt', 'second'],
  ]);
});

test('file names are sent as they are and listed with only the characters that hide a difference coded', async () => {
  await openPanel();
  const m = mark();
  const names = ['счёт_\u202Efdp.sh', 'Rapport\u00A0final.pdf', 'семья 👨\u200D👩\u200D👧 ❤\uFE0F.png', 'نامه\u200Cها.txt'];
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#sh-file')]);
  await chooser.setFiles(names.map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from('x') })));
  // The files are read one after another; the marker input may overtake the later ones.
  await eventually(() => sharedSince(m).length >= names.length, 'all files sent');
  assert.deepEqual(sharedSince(m).map(fileMsg).map((f) => f.name), names);
  await eventually(async () => (await log()).filter(([, t]) => t.includes('→')).length === names.length, 'sent entries');
  // Newest first.
  const shown = ['счёт_‹U+202E›fdp.sh', ...names.slice(1)].reverse();
  assert.deepEqual(await log(), shown.map((n) => ['sh-item', `Файл ${n} → папка «Загрузки/tovalin» на удалённом ПК`]));
  assert.deepEqual(await page.$$eval('#sh-log .sh-item span bdi', (els) => els.map((e) => e.textContent)), shown);
});

// Makes image files in the page: a real PNG, a real JPEG, PNG-typed noise and broken JPEG.
const IMAGES = `
  window.makeImage = async (type, w = 40, h = 30) => {
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#c83232'; g.fillRect(0, 0, w, h);
    g.fillStyle = '#2850dc'; g.fillRect(0, 0, w / 2, h);
    const b = await new Promise((r) => c.toBlob(r, type, 0.95));
    return new Uint8Array(await b.arrayBuffer());
  };
`;

test('images: a pasted screenshot is clipboard-only, a dropped one goes both ways', async () => {
  await openPanel();
  await page.evaluate(IMAGES);
  const m = mark();
  const png = await page.evaluate(async () => {
    const bytes = await makeImage('image/png');
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
    $('sh-in').value = 'keep';
    const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    $('sh-in').dispatchEvent(e);
    return [...bytes];
  });
  await eventually(async () => (await log()).length === 1, 'paste entry');
  await settle();
  let got = sharedSince(m);
  assert.deepEqual(got.map((b) => b[0]), [T_CLIP_PNG]);
  assert.deepEqual([...got[0].subarray(1)], png);
  assert.equal(await page.locator('#sh-in').inputValue(), 'keep');
  assert.deepEqual(await log(), [['sh-item', 'Картинка shot.png → буфер обмена удалённого ПК']]);

  const m2 = mark();
  await page.evaluate(async () => {
    const dt = new DataTransfer();
    dt.items.add(new File([await makeImage('image/png')], 'drop.png', { type: 'image/png' }));
    $('share').dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__dragClass = $('share').classList.contains('drag');
    $('share').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  assert.equal(await page.evaluate(() => window.__dragClass), true);
  assert.equal(await page.locator('#share.drag').count(), 0);
  await eventually(async () => (await log())[0][1].startsWith('Файл drop.png →'), 'drop entries');
  await settle();
  got = sharedSince(m2);
  assert.deepEqual(got.map((b) => b[0]), [T_CLIP_PNG, T_FILE]);
  assert.deepEqual([...got[0].subarray(1)], [...fileMsg(got[1]).data]);
  assert.deepEqual((await log()).slice(0, 2), [
    ['sh-item', 'Файл drop.png → папка «Загрузки/tovalin» на удалённом ПК'],
    ['sh-item', 'Картинка drop.png → буфер обмена удалённого ПК'],
  ]);
});

test('images: JPEG redrawn as PNG, PNG bytes untouched, broken or oversized images go as files', async () => {
  await openPanel();
  await page.evaluate(IMAGES);
  const m = mark();
  const sent = await page.evaluate(
    async ({ maxPng }) => {
      const jpeg = await makeImage('image/jpeg', 64, 48);
      const noise = new Uint8Array(1000).map((_, i) => (i * 37) & 255);
      const files = [
        new File([jpeg], 'photo.jpg', { type: 'image/jpeg' }),
        new File([noise], 'noise.png', { type: 'image/png' }),
        new File([noise], 'broken.jpg', { type: 'image/jpeg' }),
      ];
      for (const f of files) await shareFile(f, false);
      // Pasted, but too big for the clipboard: goes as a file.
      await shareFile(new File([new Uint8Array(maxPng + 1)], 'huge.png', { type: 'image/png' }), true);
      // Exactly at the limit: clipboard only when pasted.
      await shareFile(new File([new Uint8Array(maxPng)], 'edge.png', { type: 'image/png' }), true);
      return { jpeg: [...jpeg], noise: [...noise] };
    },
    { maxPng: MAX_PNG },
  );
  await settle();
  const got = sharedSince(m);
  assert.deepEqual(got.map((b) => b[0]), [T_CLIP_PNG, T_FILE, T_CLIP_PNG, T_FILE, T_FILE, T_FILE, T_CLIP_PNG]);
  // The JPEG's clipboard copy is a PNG of the same size; the file is the JPEG itself.
  const pngOfJpeg = got[0].subarray(1);
  assert.deepEqual([...pngOfJpeg.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  assert.deepEqual([Buffer.from(pngOfJpeg).readUInt32BE(16), Buffer.from(pngOfJpeg).readUInt32BE(20)], [64, 48]);
  assert.deepEqual([...fileMsg(got[1]).data], sent.jpeg);
  assert.deepEqual([...got[2].subarray(1)], sent.noise);
  assert.equal(fileMsg(got[4]).name, 'broken.jpg');
  assert.equal(fileMsg(got[5]).name, 'huge.png');
  assert.equal(got[6].length - 1, MAX_PNG);
  const texts = (await log()).map(([, t]) => t);
  assert.equal(texts.some((t) => t.includes('Картинка broken.jpg')), false);
  assert.equal(texts.some((t) => t.includes('Картинка huge.png')), false);
});

test('a paste over the screen whose only file is refused still presses V after 250 ms', async () => {
  await page.evaluate(() => showShare(false));
  await page.evaluate(() => clearLog());
  const m = mark();
  const t0 = await page.evaluate((max) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(max + 1)], 'too-big.bin'));
    window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    return performance.now();
  }, MAX_FILE);
  await host.until(() => host.bins.slice(m).filter((b) => b[0] === 2).length === 2, 'V down and up');
  const t1 = await page.evaluate(() => performance.now());
  assert.ok(t1 - t0 >= 250);
  assert.equal(sharedSince(m).length, 0);
  assert.deepEqual(await log(), [['sh-item err', 'too-big.bin: больше 30 МБ, не отправлено']]);
});

test('the log keeps the newest 8 entries; received content is listed and copied', async () => {
  await openPanel();
  await page.evaluate(() => {
    for (let i = 1; i <= 9; i++) logItem(i % 2 ? '' : 'err', 'entry ' + i);
  });
  const entries = await log();
  assert.equal(entries.length, 8);
  assert.deepEqual(entries[0], ['sh-item', 'entry 9']);
  assert.deepEqual(entries[7], ['sh-item err', 'entry 2']);

  await page.evaluate(() => clearLog());
  const text = '<img src=x onerror="window.__xss=1">' + 'ю'.repeat(200);
  const buf = Buffer.concat([Buffer.from([T_CLIP_TEXT]), Buffer.from(text)]);
  host.send(buf);
  await eventually(async () => (await log()).length === 1, 'received text');
  assert.deepEqual(await log(), [['sh-item', 'С удалённого ПК: ' + text.slice(0, 120)]]);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === text, 'local clipboard written');

  await page.evaluate(IMAGES);
  const png = await page.evaluate(async () => [...(await makeImage('image/png'))]);
  host.send(new Uint8Array([T_CLIP_PNG, ...png]));
  await eventually(async () => (await log()).length === 2, 'received image');
  assert.deepEqual((await log())[0], ['sh-item', 'С удалённого ПК: картинка']);
  const img = page.locator('#sh-log .sh-item').first().locator('img');
  await eventually(() => img.evaluate((i) => i.complete && i.naturalWidth === 40), 'thumbnail');

  // The copy button writes the text again.
  await page.evaluate(() => navigator.clipboard.writeText('something else'));
  const copy = page.locator('#sh-log .sh-item').nth(1).locator('button');
  await copy.click();
  await eventually(async () => (await copy.textContent()) === 'Скопировано', 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
});

test('browser mode: a 10 MB image and then 20 short texts from the host leave the last text on the clipboard', async () => {
  await openPanel();
  await page.evaluate(() => {
    window.__writes = 0;
    for (const k of ['write', 'writeText']) {
      const f = navigator.clipboard[k].bind(navigator.clipboard);
      navigator.clipboard[k] = (...a) => f(...a).finally(() => window.__writes++);
    }
  });
  const png = noisePng(1850, 1850);
  assert.ok(png.length > 10e6 && png.length <= MAX_PNG, `${png.length} bytes`);
  host.send(Buffer.concat([Buffer.from([T_CLIP_PNG]), png]));
  for (let i = 1; i <= 20; i++) host.send(Buffer.concat([Buffer.from([T_CLIP_TEXT]), Buffer.from(`copy ${i}`)]));
  await eventually(() => page.evaluate(() => window.__writes === 21), 'all 21 writes done', 60000);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'copy 20');
});

test('browser mode: nothing leaves the local clipboard by itself; the log is emptied on stop', async () => {
  await page.evaluate(() => {
    window.__reads = 0;
    for (const k of ['read', 'readText']) {
      const f = navigator.clipboard[k].bind(navigator.clipboard);
      navigator.clipboard[k] = (...a) => (window.__reads++, f(...a));
    }
  });
  await page.evaluate(() => navigator.clipboard.writeText('private text'));
  await disconnect(page);
  assert.equal(await page.locator('#sh-log .sh-item').count(), 0);
  assert.equal(await page.locator('#share').isHidden(), true);
  const m = mark();
  await page.fill('#c-id', idText(host.id));
  await page.fill('#c-pass', host.pass);
  await page.click('#c-go');
  await page.waitForSelector('#viewer:not([hidden])');
  await page.waitForTimeout(1500);
  await settle();
  assert.deepEqual(sharedSince(m), []);
  assert.equal(await page.evaluate(() => window.__reads), 0);
});

test('desktop mode: the poll sends changes after the first read, and host content goes to clip_write', async () => {
  const h = await ScriptedHost.start(relay.origin, 'desk-pass');
  // Served by the relay, so the page may open its socket; the stand-in shell makes it desktop mode.
  const { context: dctx, page: dpage } = await desktopPage(browser, {
    origin: relay.origin,
    setup: () => {
      const b = (s) => btoa(s);
      const reads = [
        { kind: 'text', data: b('already there') },
        null,
        { kind: 'text', data: b('copied later') },
        { kind: 'png', data: b('\x89PNG-bytes') },
      ];
      window.__shell.answers.clip_read = () => (reads.length ? reads.shift() : null);
    },
  });
  await dpage.evaluate((origin) => window.__shell.emit('host:state', { ...window.__shell.answers.host_get, server: origin }), relay.origin);
  await dpage.click('#tabs button[data-tab="connect"]');
  await openSession(dpage, h);
  await h.until(() => h.ofType(T_CLIP_PNG).length === 1, 'polled image');
  assert.deepEqual(h.ofType(T_CLIP_TEXT).map((b) => Buffer.from(b.subarray(1)).toString()), ['copied later']);
  assert.equal(Buffer.from(h.ofType(T_CLIP_PNG)[0].subarray(1)).toString('latin1'), '\x89PNG-bytes');

  h.send(Buffer.concat([Buffer.from([T_CLIP_TEXT]), Buffer.from('от хоста')]));
  await eventually(
    () => dpage.evaluate(() => window.__shell.calls.some(([c]) => c === 'clip_write')),
    'clip_write',
  );
  const write = await dpage.evaluate(() => window.__shell.calls.find(([c]) => c === 'clip_write')[1]);
  assert.deepEqual(write, { kind: 'text', data: Buffer.from('от хоста').toString('base64') });
  assert.equal(await dpage.locator('#sh-log span').first().textContent(), 'С удалённого ПК: от хоста');

  // Stopping the viewer stops the polling.
  await disconnect(dpage);
  const count = () => dpage.evaluate(() => window.__shell.calls.filter(([c]) => c === 'clip_read').length);
  const n = await count();
  await dpage.waitForTimeout(1200);
  assert.ok((await count()) <= n + 1);
  await dctx.close();
  h.close();
});

test('desktop mode: one poll loop per session, a second "ready" included, and none after it', async () => {
  const { context: dctx, page: dpage } = await desktopPage(browser);
  const reads = () => dpage.evaluate(() => window.__shell.calls.filter(([c]) => c === 'clip_read').length);
  // The relay never says "ready" twice, but a page must not trust it: two in a row.
  await dpage.evaluate(() => {
    onText({ t: 'ready' });
    onText({ t: 'ready' });
  });
  const start = await reads();
  await dpage.waitForTimeout(1600);
  // One loop reads about three times in 1.6 s (a read every 500 ms), two loops twice that.
  const during = (await reads()) - start;
  assert.ok(during >= 1 && during <= 4, `${during} reads`);
  await dpage.evaluate(() => endSession());
  const n = await reads();
  await dpage.waitForTimeout(1200);
  assert.ok((await reads()) <= n + 1, 'a loop went on after the session');
  await dctx.close();
});
