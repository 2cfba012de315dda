// Input capture: what the viewer sends to a scripted host through the real relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, eventually } from './lib/browser.mjs';
import { startRelay, ScriptedHost, openSession, disconnect } from './lib/relay.mjs';
import { limit } from './lib/limits.mjs';

let browser;
let relay;
let host;
let context;
let page;

// Records the time and kind of every message the page sends.
function recordSends() {
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    const b = typeof d === 'string' ? null : new Uint8Array(d.buffer ?? d, d.byteOffset ?? 0, Math.min(d.byteLength, 256));
    window.__sent.push({
      t: performance.now(),
      type: b ? b[0] : 'text',
      input: b && b[0] === 2 ? JSON.parse(new TextDecoder().decode(b.subarray(1))) : null,
    });
    return send.call(this, d);
  };
}

before(async () => {
  browser = await launch();
  relay = await startRelay();
  host = await ScriptedHost.start(relay.origin, 'input-pass');
  context = await browser.newContext({ viewport: { width: 800, height: 800 } });
  context.setDefaultTimeout(limit(8000));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.origin });
  await context.addInitScript(recordSends);
  page = await context.newPage();
  await page.goto(relay.origin + '/');
  await openSession(page, host);
});
after(async () => {
  await browser?.close();
  host?.close();
  await relay?.stop();
});

// Inputs that reach the host after `mark` (a count of binary messages).
const since = (mark) => host.bins.slice(mark).filter((b) => b[0] === 2).map((b) => JSON.parse(Buffer.from(b.subarray(1))));
const mark = () => host.bins.length;
async function settle() {
  // A marker key event proves everything sent before it has arrived.
  const m = mark();
  await page.evaluate(() => sendInput({ k: 'k', c: 'F24', key: 'F24', d: 0 }));
  await host.until(() => since(m).some((e) => e.c === 'F24'), 'marker');
}
const withoutMarker = (evs) => evs.filter((e) => e.c !== 'F24');

// Dispatches mouse-like events on an element from page code, all within one task.
function fire(list) {
  return page.evaluate((list) => {
    return list.map(([kind, target, init]) => {
      const el = target === 'window' ? window : document.querySelector(target);
      const Ctor = kind === 'wheel' ? WheelEvent : kind.startsWith('key') ? KeyboardEvent : MouseEvent;
      const e = new Ctor(kind, { bubbles: true, cancelable: true, ...init });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    });
  }, list);
}

test('norm: a 1600 x 900 picture in an 800 x 800 box', async () => {
  const got = await page.evaluate(() => {
    canvas.width = 1600;
    canvas.height = 900;
    const r = canvas.getBoundingClientRect();
    const pts = [[400, 400], [600, 265], [200, 100], [200, 700], [0, 175], [800, 625], [-50, 900]];
    return { box: [r.left, r.top, r.width, r.height], pts: pts.map(([x, y]) => norm({ clientX: x, clientY: y })) };
  });
  assert.deepEqual(got.box, [0, 0, 800, 800]);
  assert.deepEqual(got.pts, [
    { x: 0.5, y: 0.5 },
    { x: 0.75, y: 0.2 },
    { x: 0.25, y: 0 },
    { x: 0.25, y: 1 },
    { x: 0, y: 0 },
    { x: 1, y: 1 },
    { x: 0, y: 1 },
  ]);
});

test('moves: one per animation frame, carrying the newest position', async () => {
  await page.evaluate(() => {
    canvas.width = 800;
    canvas.height = 800;
  });
  const m = mark();
  await fire([
    ['mousemove', '#screen', { clientX: 100, clientY: 100 }],
    ['mousemove', '#screen', { clientX: 200, clientY: 200 }],
    ['mousemove', '#screen', { clientX: 400, clientY: 600 }],
  ]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await fire([['mousemove', '#screen', { clientX: 80, clientY: 40 }]]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await settle();
  assert.deepEqual(withoutMarker(since(m)), [
    { k: 'm', x: 0.5, y: 0.75 },
    { k: 'm', x: 0.1, y: 0.05 },
  ]);
});

test('buttons, context menu and wheel', async () => {
  const m = mark();
  const prevented = await fire([
    ['mousedown', '#screen', { clientX: 400, clientY: 200, button: 2 }],
    ['contextmenu', '#screen', { clientX: 400, clientY: 200, button: 2 }],
    ['mouseup', '#screen', { clientX: 400, clientY: 200, button: 2 }],
    ['mousedown', '#screen', { clientX: 0, clientY: 0, button: 4 }],
    // Released over the dock: only the press reaches the host.
    ['mouseup', '#d-share', { clientX: 0, clientY: 0, button: 4 }],
    ['wheel', '#screen', { deltaMode: 1, deltaX: 0, deltaY: 3 }],
    ['wheel', '#screen', { deltaMode: 2, deltaX: 0, deltaY: 1 }],
    ['wheel', '#screen', { deltaMode: 0, deltaX: -2.5, deltaY: 53.25 }],
    ['wheel', '#screen', { deltaMode: 1, deltaX: -1, deltaY: 0 }],
  ]);
  assert.deepEqual(prevented, [true, true, true, true, false, true, true, true, true]);
  await settle();
  assert.deepEqual(withoutMarker(since(m)), [
    { k: 'm', x: 0.5, y: 0.25 },
    { k: 'b', b: 2, d: 1 },
    { k: 'm', x: 0.5, y: 0.25 },
    { k: 'b', b: 2, d: 0 },
    { k: 'm', x: 0, y: 0 },
    { k: 'b', b: 4, d: 1 },
    { k: 'w', dx: 0, dy: 120 },
    { k: 'w', dx: 0, dy: 1 },
    { k: 'w', dx: -2.5, dy: 53.25 },
    { k: 'w', dx: -40, dy: 0 },
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
});

test('keys carry code, key and d; Ctrl+V is left to the browser', async () => {
  const m = mark();
  await page.keyboard.press('KeyA');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Digit1');
  await page.keyboard.up('Shift');
  await page.keyboard.down('Control');
  const v = await fire([
    ['keydown', 'window', { code: 'KeyV', key: 'v', ctrlKey: true }],
    ['keyup', 'window', { code: 'KeyV', key: 'v', ctrlKey: true }],
    ['keydown', 'window', { code: 'KeyV', key: 'v', metaKey: true }],
    ['keydown', 'window', { code: 'KeyC', key: 'c', ctrlKey: true }],
  ]);
  await page.keyboard.up('Control');
  assert.deepEqual(v, [false, false, false, true]);
  await settle();
  assert.deepEqual(withoutMarker(since(m)), [
    { k: 'k', c: 'KeyA', key: 'a', d: 1 },
    { k: 'k', c: 'KeyA', key: 'a', d: 0 },
    { k: 'k', c: 'ShiftLeft', key: 'Shift', d: 1 },
    { k: 'k', c: 'Digit1', key: '!', d: 1 },
    { k: 'k', c: 'Digit1', key: '!', d: 0 },
    { k: 'k', c: 'ShiftLeft', key: 'Shift', d: 0 },
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 1 },
    { k: 'k', c: 'KeyC', key: 'c', d: 1 },
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 0 },
  ]);
});

// Fires a paste on the window with the given text, or none.
const paste = (text) =>
  page.evaluate((text) => {
    const dt = new DataTransfer();
    if (text) dt.setData('text/plain', text);
    window.__pasteAt = performance.now();
    const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  }, text);

test('paste over the remote screen: share, 250 ms, V down, 40 ms, V up', async () => {
  const m = mark();
  await page.evaluate(() => (window.__sent.length = 0));
  assert.equal(await paste('hello there'), true);
  await host.until(() => since(m).filter((e) => e.c === 'KeyV').length === 2, 'V down and up');
  const sent = await page.evaluate(() => window.__sent);
  const clip = sent.find((s) => s.type === 3);
  const down = sent.find((s) => s.input?.c === 'KeyV' && s.input.d === 1);
  const up = sent.find((s) => s.input?.c === 'KeyV' && s.input.d === 0);
  assert.ok(clip && down && up);
  assert.ok(down.t - clip.t >= 245, `V after ${down.t - clip.t} ms`);
  assert.ok(up.t - down.t >= 38, `V up after ${up.t - down.t} ms`);
  assert.deepEqual(since(m).filter((e) => e.c === 'KeyV'), [
    { k: 'k', c: 'KeyV', key: 'v', d: 1 },
    { k: 'k', c: 'KeyV', key: 'v', d: 0 },
  ]);
  assert.deepEqual(new TextDecoder().decode(host.ofType(3).at(-1).subarray(1)), 'hello there');

  // Nothing to share: no clipboard message, V still pressed and released.
  const m2 = mark();
  await paste('');
  await host.until(() => since(m2).filter((e) => e.c === 'KeyV').length === 2, 'V with nothing shared');
  assert.equal(host.bins.slice(m2).filter((b) => b[0] !== 2).length, 0);
});

test('a real Ctrl+V let go of before V goes out still reaches the host as the chord', async () => {
  await page.evaluate(() => navigator.clipboard.writeText('from the keyboard'));
  await page.focus('#screen');
  const m = mark();
  // At ordinary speed: Ctrl up 100 ms after V, long before the synthetic V (250 ms after
  // the text went).
  await page.keyboard.down('Control');
  await page.keyboard.down('KeyV');
  await page.keyboard.up('KeyV');
  await page.waitForTimeout(100);
  await page.keyboard.up('Control');
  await host.until(() => since(m).filter((e) => e.c === 'KeyV').length === 2, 'V down and up');
  await settle();
  assert.deepEqual(withoutMarker(since(m)), [
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 1 },
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 0 },
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 1 },
    { k: 'k', c: 'KeyV', key: 'v', d: 1 },
    { k: 'k', c: 'KeyV', key: 'v', d: 0 },
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 0 },
  ]);
  assert.equal(new TextDecoder().decode(host.ofType(3).at(-1).subarray(1)), 'from the keyboard');

  // Ctrl still held when V goes out: nothing is added.
  const m2 = mark();
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyV');
  await host.until(() => since(m2).filter((e) => e.c === 'KeyV').length === 2, 'V with Ctrl held');
  await page.keyboard.up('Control');
  await settle();
  assert.deepEqual(withoutMarker(since(m2)), [
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 1 },
    { k: 'k', c: 'KeyV', key: 'v', d: 1 },
    { k: 'k', c: 'KeyV', key: 'v', d: 0 },
    { k: 'k', c: 'ControlLeft', key: 'Control', d: 0 },
  ]);
});

test('the control switch gates everything but the hello; the share panel takes the keys', async () => {
  await page.click('#d-control');
  assert.equal(await page.locator('#d-control').textContent(), 'Управление: выкл');
  assert.equal(await page.locator('#d-control.on').count(), 0);
  const m = mark();
  const prevented = await fire([
    ['mousemove', '#screen', { clientX: 10, clientY: 10 }],
    ['mousedown', '#screen', { clientX: 10, clientY: 10, button: 0 }],
    ['mouseup', '#screen', { clientX: 10, clientY: 10, button: 0 }],
    ['contextmenu', '#screen', {}],
    ['wheel', '#screen', { deltaMode: 1, deltaY: 1 }],
    ['keydown', 'window', { code: 'KeyA', key: 'a' }],
  ]);
  assert.deepEqual(prevented, [false, true, true, true, true, false]);
  assert.equal(await paste('not sent'), false);

  // A new session with control off still begins with the hello.
  await disconnect(page);
  await page.fill('#c-pass', host.pass);
  await page.click('#c-go');
  await page.waitForSelector('#viewer:not([hidden])');
  await host.until(() => since(m).length > 0, 'hello');
  await page.waitForTimeout(300);
  assert.deepEqual(since(m), [{ k: 'h', p: 'other' }]);
  assert.equal(await page.locator('#d-control').textContent(), 'Управление: выкл');

  await page.click('#d-control');
  assert.equal(await page.locator('#d-control').textContent(), 'Управление: вкл');
  assert.equal(await page.locator('#d-control.on').count(), 1);

  // With the share panel open keys stay on the page; the pointer still goes to the host.
  await page.click('#d-share');
  const m2 = mark();
  const p2 = await fire([
    ['keydown', 'window', { code: 'KeyB', key: 'b' }],
    ['mousedown', '#screen', { clientX: 400, clientY: 400, button: 0 }],
  ]);
  assert.deepEqual(p2, [false, true]);
  await page.click('#d-share');
  await settle();
  assert.deepEqual(withoutMarker(since(m2)), [
    { k: 'm', x: 0.5, y: 0.5 },
    { k: 'b', b: 0, d: 1 },
  ]);
});

test('losing focus or sight releases every key and button the host was sent down', async () => {
  await page.focus('#screen');
  const m = mark();
  await page.keyboard.down('Alt');
  await page.keyboard.down('KeyS');
  await fire([
    ['mousedown', '#screen', { clientX: 400, clientY: 400, button: 0 }],
    ['mousedown', '#screen', { clientX: 400, clientY: 400, button: 2 }],
    ['mouseup', '#screen', { clientX: 400, clientY: 400, button: 2 }],
  ]);
  // Alt+Tab on the viewer's own computer: the page sees no more of these keys.
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await settle();
  assert.deepEqual(withoutMarker(since(m)).filter((e) => e.k !== 'm'), [
    { k: 'k', c: 'AltLeft', key: 'Alt', d: 1 },
    { k: 'k', c: 'KeyS', key: 's', d: 1 },
    { k: 'b', b: 0, d: 1 },
    { k: 'b', b: 2, d: 1 },
    { k: 'b', b: 2, d: 0 },
    { k: 'k', c: 'AltLeft', key: 'Alt', d: 0 },
    { k: 'k', c: 'KeyS', key: 's', d: 0 },
    { k: 'b', b: 0, d: 0 },
  ]);

  // Hidden: the same; nothing is left to release a second time.
  const m2 = mark();
  await page.keyboard.down('ShiftLeft');
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    delete document.hidden;
    window.dispatchEvent(new Event('blur'));
  });
  await settle();
  assert.deepEqual(withoutMarker(since(m2)), [
    { k: 'k', c: 'ShiftLeft', key: 'Shift', d: 1 },
    { k: 'k', c: 'ShiftLeft', key: 'Shift', d: 0 },
  ]);
  await page.keyboard.up('ShiftLeft');
  await page.keyboard.up('KeyS');
  await page.keyboard.up('Alt');
});

// Key events as Chromium's own input pipeline raises them on a desktop with us(intl) dead
// keys and Compose on the right Alt: [type, code, key, extra].
async function dispatchKeys(events) {
  const cdp = await context.newCDPSession(page);
  for (const [type, code, key, extra = {}] of events) {
    await cdp.send('Input.dispatchKeyEvent', { type, code, key, ...extra });
  }
  await cdp.detach();
}

test('dead keys and Compose: the composed character goes to the host, and nothing stays held', async () => {
  await page.focus('#screen');
  const shift = { modifiers: 8 };
  const composed = (ch) => [
    { k: 'k', c: '', key: ch, d: 1 },
    { k: 'k', c: '', key: ch, d: 0 },
  ];
  const cases = [
    {
      name: "' e",
      events: [['rawKeyDown', 'Quote', 'Dead'], ['keyUp', 'Quote', 'Dead'],
        ['rawKeyDown', 'KeyE', 'e'], ['char', 'KeyE', 'é', { text: 'é' }], ['keyUp', 'KeyE', 'e']],
      sent: composed('é'),
    },
    {
      // The browser keeps Shift's release to itself; the next key shows it up.
      name: 'Shift+" u',
      events: [['rawKeyDown', 'ShiftLeft', 'Shift', shift], ['rawKeyDown', 'Quote', 'Dead', shift],
        ['keyUp', 'Quote', 'Dead', shift], ['rawKeyDown', 'KeyU', 'u'], ['char', 'KeyU', 'ü', { text: 'ü' }],
        ['keyUp', 'KeyU', 'u']],
      sent: [{ k: 'k', c: 'ShiftLeft', key: 'Shift', d: 1 }, { k: 'k', c: 'ShiftLeft', key: 'Shift', d: 0 }, ...composed('ü')],
    },
    {
      name: "' space",
      events: [['rawKeyDown', 'Quote', 'Dead'], ['keyUp', 'Quote', 'Dead'],
        ['rawKeyDown', 'Space', ' '], ['char', 'Space', "'", { text: "'" }], ['keyUp', 'Space', ' ']],
      sent: composed("'"),
    },
    {
      // Neither Compose nor the first key of the sequence comes up.
      name: 'Compose o /',
      events: [['rawKeyDown', 'AltRight', 'Compose'], ['rawKeyDown', 'KeyO', 'o'],
        ['rawKeyDown', 'Slash', '/'], ['char', 'Slash', 'ø', { text: 'ø' }], ['keyUp', 'Slash', '/']],
      sent: composed('ø'),
    },
    {
      name: 'Compose Shift+o then Escape gives up',
      events: [['rawKeyDown', 'AltRight', 'Compose'], ['rawKeyDown', 'ShiftLeft', 'Shift', shift],
        ['rawKeyDown', 'KeyO', 'O', shift], ['keyUp', 'ShiftLeft', 'Shift'], ['keyUp', 'KeyO', 'o'],
        ['rawKeyDown', 'Escape', 'Escape'], ['keyUp', 'Escape', 'Escape'], ['rawKeyDown', 'KeyA', 'a'], ['keyUp', 'KeyA', 'a']],
      sent: [{ k: 'k', c: 'ShiftLeft', key: 'Shift', d: 1 }, { k: 'k', c: 'ShiftLeft', key: 'Shift', d: 0 },
        { k: 'k', c: 'Escape', key: 'Escape', d: 1 }, { k: 'k', c: 'Escape', key: 'Escape', d: 0 },
        { k: 'k', c: 'KeyA', key: 'a', d: 1 }, { k: 'k', c: 'KeyA', key: 'a', d: 0 }],
    },
  ];
  for (const c of cases) {
    const m = mark();
    await dispatchKeys(c.events);
    await settle();
    assert.deepEqual(withoutMarker(since(m)), c.sent, c.name);
    assert.equal(await page.evaluate(() => held.keys.size), 0, c.name);
  }
});
