'use strict';
// Input capture over the remote screen: pointer, buttons, wheel, keys and the paste sequence.

let controlOn = true;
let moveQueued = null;

function sendInput(ev) {
  if (!controlOn && ev.k !== 'h') return;
  sendBin(T_INPUT, utf8.encode(JSON.stringify(ev)));
}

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

// The Ctrl and Meta (Cmd) keys whose press the host has been sent and whose release it has
// not, by code, with their key names, in the order they went down.
const PASTE_MODIFIERS = ['ControlLeft', 'ControlRight', 'MetaLeft', 'MetaRight'];
const modsDown = new Map();

function onKey(e, d) {
  if ($('viewer').hidden || shareOpen() || !controlOn) return;
  // Let Ctrl/Cmd+V through so the browser raises a real paste event.
  if ((e.ctrlKey || e.metaKey) && e.code === 'KeyV') return;
  e.preventDefault();
  if (PASTE_MODIFIERS.includes(e.code)) {
    modsDown.delete(e.code);
    if (d) modsDown.set(e.code, e.key);
  }
  sendInput({ k: 'k', c: e.code, key: e.key, d });
}
window.addEventListener('keydown', (e) => onKey(e, 1));
window.addEventListener('keyup', (e) => onKey(e, 0));

window.addEventListener('paste', async (e) => {
  if ($('viewer').hidden || shareOpen() || !controlOn) return;
  e.preventDefault();
  // The modifier that made this paste: the last Ctrl/Cmd that went down.
  const mod = [...modsDown].at(-1);
  const sent = await shareData(e.clipboardData, true);
  // Give the host's clipboard time to take the content before V lands.
  await sleep(sent ? 250 : 0);
  // A modifier let go of before V's turn (a quick Ctrl+V) is pressed again around V, so
  // that the host still sees the chord.
  const again = mod && !modsDown.has(mod[0]) ? { k: 'k', c: mod[0], key: mod[1] } : null;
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

