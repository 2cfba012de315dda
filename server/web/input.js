'use strict';
// Input capture over the remote screen: pointer, buttons, wheel, keys and the paste sequence.

let controlOn = true;
let moveQueued = null;
// Keys (code to key, in the order they last went down) and buttons that the host was sent
// down and not yet up. The host lets go of all of them when a session ends, and
// stopViewer clears them then (by the older name `modsDown`).
const held = {
  keys: new Map(),
  buttons: new Set(),
  clear() {
    this.keys.clear();
    this.buttons.clear();
    compose.on = false;
    compose.lastTaken = false;
    compose.codes.clear();
  },
};
const modsDown = held;

function sendInput(ev) {
  if (!controlOn && ev.k !== 'h') return;
  if (ev.k === 'k') {
    held.keys.delete(ev.c);
    if (ev.d) held.keys.set(ev.c, ev.key);
  } else if (ev.k === 'b') {
    if (ev.d) held.buttons.add(ev.b);
    else held.buttons.delete(ev.b);
  }
  sendBin(T_INPUT, utf8.encode(JSON.stringify(ev)));
}

// The page gets no release for what is let go of while it is not looked at (Alt+Tab on
// the viewer's own computer): the host is told at once instead.
function releaseHeld() {
  compose.on = false;
  compose.codes.clear();
  for (const [c, key] of [...held.keys]) sendInput({ k: 'k', c, key, d: 0 });
  for (const b of [...held.buttons]) sendInput({ k: 'b', b, d: 0 });
}
window.addEventListener('blur', releaseHeld);
document.addEventListener('visibilitychange', () => {
  if (document.hidden) releaseHeld();
});

// Pointer position within the picture as the style sheet draws it (contained, centred).
function norm(e) {
  const r = canvas.getBoundingClientRect();
  const pw = canvas.width;
  const ph = canvas.height;
  let s = Math.min(r.width / pw, r.height / ph);
  if (!s || !Number.isFinite(s)) s = 1;
  const w = pw * s;
  const h = ph * s;
  const x = (e.clientX - r.left - (r.width - w) / 2) / w;
  const y = (e.clientY - r.top - (r.height - h) / 2) / h;
  return { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
}

function shareOpen() {
  return !$('share').hidden;
}

canvas.addEventListener('mousemove', (e) => {
  const waiting = moveQueued !== null;
  moveQueued = norm(e);
  if (!waiting) {
    requestAnimationFrame(() => {
      const p = moveQueued;
      moveQueued = null;
      if (p) sendInput({ k: 'm', x: p.x, y: p.y });
    });
  }
});

function onButton(e, d) {
  e.preventDefault();
  canvas.focus();
  const p = norm(e);
  sendInput({ k: 'm', x: p.x, y: p.y });
  sendInput({ k: 'b', b: e.button, d });
}
canvas.addEventListener('mousedown', (e) => onButton(e, 1));
canvas.addEventListener('mouseup', (e) => onButton(e, 0));
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener(
  'wheel',
  (e) => {
    e.preventDefault();
    const f = e.deltaMode === 1 ? 40 : 1;
    sendInput({ k: 'w', dx: e.deltaX * f, dy: e.deltaY * f });
  },
  { passive: false },
);

// The Ctrl and Meta (Cmd) keys that can make a paste.
const PASTE_MODIFIERS = ['ControlLeft', 'ControlRight', 'MetaLeft', 'MetaRight'];
const MODIFIER_STATES = {
  ShiftLeft: ['Shift'],
  ShiftRight: ['Shift'],
  ControlLeft: ['Control'],
  ControlRight: ['Control'],
  AltLeft: ['Alt'],
  AltRight: ['Alt', 'AltGraph'],
  MetaLeft: ['Meta'],
  MetaRight: ['Meta'],
};

// A dead key or Compose begins a sequence that the viewer's own system composes: its keys
// are left to the browser (neither sent nor prevented, or the browser would not compose),
// and the character it makes, which comes as a keypress, is typed on the host.
const compose = {
  on: false,
  // Codes whose press went into a sequence: their release is not sent either.
  codes: new Set(),
  // The last keydown went into the sequence, so the keypresses that follow are its result.
  lastTaken: false,
};

function capturing() {
  return !$('viewer').hidden && !shareOpen() && controlOn;
}

// The browser sometimes keeps a modifier's release to itself (while it composes): what the
// event says is up no longer is, and the host is told so.
function releaseLetGo(e) {
  for (const [c, key] of [...held.keys]) {
    const states = MODIFIER_STATES[c];
    if (!states || c === e.code) continue;
    if (!states.some((s) => e.getModifierState(s))) sendInput({ k: 'k', c, key, d: 0 });
  }
}

// A key that goes into a sequence already begun: one that gives a character (or leaves the
// browser to say which), pressed without a shortcut modifier.
function composesWith(e) {
  if (MODIFIER_STATES[e.code] || e.code === 'CapsLock') return false;
  if (e.ctrlKey || e.metaKey || (e.altKey && !e.getModifierState('AltGraph'))) return false;
  return [...e.key].length === 1 || ['Dead', 'Process', 'Unidentified'].includes(e.key);
}

// Text the viewer's system composed, one character at a time, without a physical key.
function typeText(text) {
  for (const ch of text) {
    sendInput({ k: 'k', c: '', key: ch, d: 1 });
    sendInput({ k: 'k', c: '', key: ch, d: 0 });
  }
}

function onKey(e, d) {
  if (!capturing()) return;
  // Let Ctrl/Cmd+V through so the browser raises a real paste event.
  if ((e.ctrlKey || e.metaKey) && e.code === 'KeyV') return;
  releaseLetGo(e);
  if (!d && compose.codes.delete(e.code)) return;
  if (d) {
    compose.lastTaken = false;
    if (e.key === 'Dead' || e.key === 'Compose' || (compose.on && composesWith(e))) {
      compose.on = true;
      compose.lastTaken = true;
      compose.codes.add(e.code);
      return;
    }
    // Escape, Enter, a shortcut: the browser gives up the sequence too.
    if (!MODIFIER_STATES[e.code]) compose.on = false;
  }
  e.preventDefault();
  sendInput({ k: 'k', c: e.code, key: e.key, d });
}
window.addEventListener('keydown', (e) => onKey(e, 1));
window.addEventListener('keyup', (e) => onKey(e, 0));
window.addEventListener('keypress', (e) => {
  if (!capturing()) return;
  e.preventDefault();
  if (!compose.lastTaken) return;
  compose.on = false;
  typeText(e.key);
});
// Where an editable element has the focus the result may come as a composition instead.
window.addEventListener('compositionend', (e) => {
  if (!capturing() || !compose.lastTaken || !e.data) return;
  compose.on = false;
  compose.lastTaken = false;
  typeText(e.data);
});

window.addEventListener('paste', async (e) => {
  if ($('viewer').hidden || shareOpen() || !controlOn) return;
  e.preventDefault();
  // The modifier that made this paste: the last Ctrl/Cmd that went down.
  const mod = [...held.keys].filter(([c]) => PASTE_MODIFIERS.includes(c)).at(-1);
  const sent = await shareData(e.clipboardData, true);
  // Give the host's clipboard time to take the content before V lands.
  await sleep(sent ? 250 : 0);
  // A modifier let go of before V's turn (a quick Ctrl+V) is pressed again around V, so
  // that the host still sees the chord.
  const again = mod && !held.keys.has(mod[0]) ? { k: 'k', c: mod[0], key: mod[1] } : null;
  if (again) sendInput({ ...again, d: 1 });
  sendInput({ k: 'k', c: 'KeyV', key: 'v', d: 1 });
  await sleep(40);
  sendInput({ k: 'k', c: 'KeyV', key: 'v', d: 0 });
  if (again) sendInput({ ...again, d: 0 });
});

$('d-control').addEventListener('click', () => {
  controlOn = !controlOn;
  const b = $('d-control');
  b.classList.toggle('on', controlOn);
  b.textContent = 'Управление: ' + (controlOn ? 'вкл' : 'выкл');
});

