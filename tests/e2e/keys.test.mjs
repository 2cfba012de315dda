// Keys as viewers' keyboards really send them (a Mac's Option, dead keys, Compose) typed on
// the host, and the host's keyboard as the agent found it once the agent has ended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, PASS } from './lib/world.mjs';
import { until, sleep } from './lib/procs.mjs';

let w, v, probe, id, baseline;
const PROBE = { x: 1200, y: 300, width: 640, height: 400 };
const KEYCODE_F = 41;
const MOD_ALT = 1;
const MOD_SHIFT = 8;

async function keyboard() {
  const m = probe.mark();
  await probe.command('keyboard');
  return probe.next((e) => e.ev === 'keyboard', 'the keyboard state', 5000, m);
}

async function connect(opts) {
  if (v) await v.close();
  v = await w.viewer(opts);
  await v.connect(id, PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 15000 });
  await v.firstFrame();
  await v.page.focus('#screen');
  return v.context.newCDPSession(v.page);
}

// Key events as the browser's own input pipeline raises them: [type, code, key, extra].
async function dispatch(cdp, events) {
  for (const [type, code, key, extra = {}] of events) {
    await cdp.send('Input.dispatchKeyEvent', { type, code, key, ...extra });
  }
}

before(async () => {
  w = await World.start('keys', { seed: { passcode: PASS, auto_approve: true, enabled: true } });
  id = await w.registeredId();
  probe = await w.desktop.probe(`${PROBE.width}x${PROBE.height}+${PROBE.x}+${PROBE.y}`);
  baseline = await keyboard();
  await w.online(10000);
}, { timeout: 90000 });

after(async () => {
  await w?.stop();
}, { timeout: 30000 });

test('a Mac viewer types Option characters; Option with a key of its own stays Alt', { timeout: 60000 }, async () => {
  const cdp = await connect({ platform: 'MacIntel' });
  await probe.command('focus');
  const m = probe.mark();
  // German Mac layout: Option+L "@", Option+5 "[", Option+8 "{", Option+E "€".
  const alt = { modifiers: MOD_ALT };
  const chords = [['KeyL', '@'], ['Digit5', '['], ['Digit8', '{'], ['KeyE', '€']];
  await dispatch(cdp, [
    ['rawKeyDown', 'AltLeft', 'Alt', { ...alt, windowsVirtualKeyCode: 18 }],
    ...chords.flatMap(([code, key]) => [['rawKeyDown', code, key, alt], ['keyUp', code, key, alt]]),
    ['keyUp', 'AltLeft', 'Alt', { windowsVirtualKeyCode: 18 }],
  ]);
  await until(() => probe.typed(m).length >= 4, 'the Option characters', 8000).catch(() => {});
  assert.equal(probe.typed(m), '@[{€');
  // The last release may reach the X server after the characters it follows.
  await until(async () => (await keyboard()).down.length === 0, 'every key let go', 8000).catch(() => {});
  assert.deepEqual((await keyboard()).down, []);
});

test('dead keys and Compose from a viewer arrive composed, and nothing stays held', { timeout: 60000 }, async () => {
  const cdp = await connect();
  await probe.command('focus');
  const m = probe.mark();
  const none = {};
  const shift = { modifiers: MOD_SHIFT };
  // What Chromium on a us(intl) desktop with Compose on the right Alt raises: the dead key
  // and the keys of a sequence go down (some never come up), and the composed character
  // comes as a char event.
  await dispatch(cdp, [
    ['rawKeyDown', 'Quote', 'Dead', none], ['keyUp', 'Quote', 'Dead', none],
    ['rawKeyDown', 'KeyE', 'e', none], ['char', 'KeyE', 'é', { text: 'é' }], ['keyUp', 'KeyE', 'e', none],
    // Shift's release is kept by the browser.
    ['rawKeyDown', 'ShiftLeft', 'Shift', shift], ['rawKeyDown', 'Quote', 'Dead', shift], ['keyUp', 'Quote', 'Dead', shift],
    ['rawKeyDown', 'KeyU', 'u', none], ['char', 'KeyU', 'ü', { text: 'ü' }], ['keyUp', 'KeyU', 'u', none],
    ['rawKeyDown', 'Quote', 'Dead', none], ['keyUp', 'Quote', 'Dead', none],
    ['rawKeyDown', 'Space', ' ', none], ['char', 'Space', "'", { text: "'" }], ['keyUp', 'Space', ' ', none],
    // Compose, o, / and Compose, x, o: the releases of Compose and the first key never come.
    ['rawKeyDown', 'AltRight', 'Compose', none], ['rawKeyDown', 'KeyO', 'o', none],
    ['rawKeyDown', 'Slash', '/', none], ['char', 'Slash', 'ø', { text: 'ø' }], ['keyUp', 'Slash', '/', none],
    ['rawKeyDown', 'AltRight', 'Compose', none], ['rawKeyDown', 'KeyX', 'x', none],
    ['rawKeyDown', 'KeyO', 'o', none], ['char', 'KeyO', '¤', { text: '¤' }], ['keyUp', 'KeyO', 'o', none],
    // Then plain typing again.
    ['rawKeyDown', 'KeyA', 'a', none], ['keyUp', 'KeyA', 'a', none],
  ]);
  const want = "éü'ø¤a";
  await until(() => probe.typed(m).length >= want.length, 'the composed text', 8000).catch(() => {});
  assert.equal(probe.typed(m), want);
  await sleep(300);
  // The last release may reach the X server after the characters it follows.
  await until(async () => (await keyboard()).down.length === 0, 'every key let go', 8000).catch(() => {});
  assert.deepEqual((await keyboard()).down, []);
  const keys = probe.keys(m);
  assert.equal(keys.filter((e) => e.down).length, keys.filter((e) => !e.down).length);
});

async function holdF(cdp) {
  await probe.command('focus');
  const m = probe.mark();
  await dispatch(cdp, [['rawKeyDown', 'KeyF', 'f', {}]]);
  await probe.next((e) => e.ev === 'key' && e.down && e.text === 'f', 'F down', 8000, m);
  const k = await keyboard();
  assert.ok(k.down.includes(KEYCODE_F) && k.norepeat.includes(KEYCODE_F), JSON.stringify(k));
}

const borrowedZhe = async () => /\b(U0436|Cyrillic_zhe)\b/.test(await w.desktop.x('xmodmap', ['-pke']));

test('an agent ended by SIGTERM gives back the held key and its auto-repeat', { timeout: 60000 }, async () => {
  const cdp = await connect();
  await holdF(cdp);
  const r = await w.procs.stop(w.agent.proc, 10000);
  assert.equal(r.sig, 'SIGTERM');
  const k = await keyboard();
  assert.deepEqual(k.down, []);
  assert.deepEqual(k.norepeat, baseline.norepeat);
});

test('after kill -9 the next start repairs the keyboard it left', { timeout: 90000 }, async () => {
  await w.restartAgent();
  await w.online(15000);
  const cdp = await connect();
  // A character the us layout lacks borrows a keycode.
  await dispatch(cdp, [['rawKeyDown', 'Semicolon', 'ж', {}], ['keyUp', 'Semicolon', 'ж', {}]]);
  await until(borrowedZhe, 'a keycode lent to ж', 8000);
  await holdF(cdp);
  await w.procs.kill(w.agent.proc);
  // The server keeps all of it once the agent is gone.
  const left = await keyboard();
  assert.ok(left.down.includes(KEYCODE_F) && left.norepeat.includes(KEYCODE_F), JSON.stringify(left));
  await w.restartAgent();
  const k = await until(async () => {
    const s = await keyboard();
    return s.down.length === 0 ? s : null;
  }, 'F released by the new agent', 15000, 200);
  assert.deepEqual(k.norepeat, baseline.norepeat);
  assert.equal(await borrowedZhe(), false);
});
