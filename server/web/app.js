'use strict';
// One page, two modes. Inside the desktop window the shell puts the object
// `window.tovalinShell` into the page; the page uses exactly two of its calls:
//   tovalinShell.core.invoke(command, args)  → Promise of the command's JSON result
//                                              (args is always an object, {} when empty)
//   tovalinShell.event.listen(name, handler) → handler({ payload }) for each event
// (the only event used is "host:state"). Without that object the page is the
// browser viewer served by the relay.

const SHELL = window.tovalinShell;
const invoke = SHELL ? (cmd, args) => SHELL.core.invoke(cmd, args) : null;
const isMac = /mac/i.test(navigator.platform || navigator.userAgent);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const T_VIDEO = 1;
const T_INPUT = 2;
const T_CLIP_TEXT = 3;
const T_CLIP_PNG = 4;
const T_FILE = 5;
const MAX_PNG = 10 << 20;
const MAX_FILE = 30 << 20;
const MAX_TEXT = 5 << 20;

// Same built-in relay as the agent uses without TOVALIN_SERVER.
const DEFAULT_SERVER = 'https://relay.tovalin.example';
let server = SHELL ? DEFAULT_SERVER : location.origin;

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

// ---------------------------------------------------------------- viewer

let ws = null;
let errShown = false;
let dec = null;
let decKey = '';
let needKey = true;
let frameSlot = null;
let cancelClip = null;
const canvas = $('screen');
const ctx = canvas.getContext('2d');
let barTimer = 0;

function wsUrl(path) {
  return server.replace(/^http/, 'ws') + path;
}

function msg(text, ok) {
  const line = $('c-msg');
  line.textContent = text || '';
  line.classList.toggle('ok', ok === true);
}

function connect(id, pass) {
  errShown = false;
  msg('Подключаюсь…', true);
  $('c-go').disabled = true;
  let sock;
  try {
    sock = new WebSocket(wsUrl('/ws/view'));
  } catch {
    // `server` gave no usable URL: nothing to wait for.
    msg('Нет связи с сервером');
    $('c-go').disabled = false;
    return;
  }
  sock.binaryType = 'arraybuffer';
  ws = sock;
  sock.onopen = () => {
    sock.send(JSON.stringify({ t: 'auth', id: Number(id), pass }));
  };
  sock.onmessage = (e) => {
    if (typeof e.data === 'string') {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (m && typeof m === 'object') onText(m);
    } else {
      onBinary(new Uint8Array(e.data));
    }
  };
  sock.onclose = () => {
    if (sock === ws) endSession(errShown ? undefined : 'Соединение закрыто');
  };
  sock.onerror = () => {
    // A socket already given up must not write over a newer attempt's line.
    if (sock !== ws) return;
    msg('Нет связи с сервером');
    errShown = true;
  };
}

function onText(m) {
  switch (m.t) {
    case 'ready':
      msg('');
      startViewer();
      break;
    case 'error':
      errShown = true;
      msg(m.msg == null ? '' : String(m.msg));
      $('v-status').textContent = '';
      break;
    case 'bye':
      endSession('Хост завершил сеанс');
      break;
  }
}

function endSession(text) {
  const sock = ws;
  ws = null;
  if (sock && (sock.readyState === WebSocket.CONNECTING || sock.readyState === WebSocket.OPEN)) {
    sock.close();
  }
  stopViewer();
  $('c-go').disabled = false;
  if (text) msg(text);
}

function sendBin(type, payload) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  const b = new Uint8Array(1 + payload.length);
  b[0] = type;
  b.set(payload, 1);
  ws.send(b);
}

function startViewer() {
  $('viewer').hidden = false;
  $('app').hidden = true;
  const bar = $('bar');
  bar.classList.add('show');
  clearTimeout(barTimer);
  barTimer = setTimeout(() => bar.classList.remove('show'), 2500);
  $('v-status').textContent = 'tovalin';
  needKey = true;
  sendInput({ k: 'h', p: isMac ? 'mac' : 'other' });
  canvas.focus();
  startClipboard();
}

function stopViewer() {
  $('viewer').hidden = true;
  $('app').hidden = false;
  if (dec && dec.state !== 'closed') dec.close();
  dec = null;
  decKey = '';
  if (frameSlot) frameSlot.close();
  frameSlot = null;
  if (cancelClip) cancelClip();
  cancelClip = null;
  showShare(false);
  clearLog();
}

function onBinary(b) {
  switch (b[0]) {
    case T_VIDEO:
      onVideo(b);
      break;
    case T_CLIP_TEXT:
      clipWrite('text', b.subarray(1));
      break;
    case T_CLIP_PNG:
      clipWrite('png', b.subarray(1));
      break;
  }
}

// Annex-B stream → NAL units, as views into b.
function splitNals(b) {
  const units = [];
  let start = -1;
  let i = 0;
  while (i + 2 < b.length) {
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1) {
      if (start >= 0) units.push(b.subarray(start, trimZeros(b, start, i)));
      start = i + 3;
      i += 3;
    } else {
      i++;
    }
  }
  if (start >= 0) units.push(b.subarray(start));
  return units;
}

// Drops the zero bytes that belong to the next start code (or trail the unit).
function trimZeros(b, s, e) {
  while (e > s && b[e - 1] === 0) e--;
  return e;
}

const hex2 = (v) => (v | 0).toString(16).padStart(2, '0');

function configure(sps, pps) {
  const key = sps.join(',') + '|' + pps.join(',');
  if (dec && dec.state === 'configured' && key === decKey) return;
  if (dec && dec.state !== 'closed') dec.close();
  if (typeof VideoDecoder === 'undefined') return;

  // avcC record: one SPS, one PPS, 4-byte NAL lengths.
  const n = sps.length;
  const m = pps.length;
  const desc = new Uint8Array(11 + n + m);
  desc[0] = 1;
  desc[1] = sps[1];
  desc[2] = sps[2];
  desc[3] = sps[3];
  desc[4] = 0xff;
  desc[5] = 0xe1;
  desc[6] = n >> 8;
  desc[7] = n & 0xff;
  desc.set(sps, 8);
  desc[8 + n] = 1;
  desc[9 + n] = m >> 8;
  desc[10 + n] = m & 0xff;
  desc.set(pps, 11 + n);

  dec = new VideoDecoder({
    output: (f) => {
      if (frameSlot) frameSlot.close();
      frameSlot = f;
      requestAnimationFrame(draw);
    },
    error: () => {
      needKey = true;
      decKey = '';
      if (ws) ws.send(JSON.stringify({ t: 'keyframe' }));
    },
  });
  decKey = key;
  try {
    dec.configure({
      codec: 'avc1.' + hex2(sps[1]) + hex2(sps[2]) + hex2(sps[3]),
      description: desc,
      optimizeForLatency: true,
      // The host converts with BT.601 limited range and the stream does not say so; without
      // this the decoder guesses BT.709 for HD sizes and shifts saturated colours.
      colorSpace: { primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'smpte170m', fullRange: false },
    });
  } catch {
    // An unusable SPS leaves the decoder unconfigured, so video is dropped.
    decKey = '';
  }
}

function draw() {
  const f = frameSlot;
  if (!f) return;
  frameSlot = null;
  if (canvas.width !== f.displayWidth || canvas.height !== f.displayHeight) {
    canvas.width = f.displayWidth;
    canvas.height = f.displayHeight;
  }
  ctx.drawImage(f, 0, 0);
  f.close();
}

function onVideo(b) {
  if (b.length < 10) return;
  const key = (b[1] & 1) === 1;
  const timestamp = Number(new DataView(b.buffer, b.byteOffset, b.byteLength).getBigUint64(2));
  const units = splitNals(b.subarray(10));
  const type = (u) => u[0] & 31;
  if (key) {
    const sps = units.find((u) => type(u) === 7);
    const pps = units.find((u) => type(u) === 8);
    if (sps && pps) configure(sps, pps);
    needKey = false;
  }
  if (needKey || !dec || dec.state !== 'configured') return;

  const rest = units.filter((u) => type(u) !== 7 && type(u) !== 8);
  let size = 0;
  for (const u of rest) size += 4 + u.length;
  const data = new Uint8Array(size);
  const dv = new DataView(data.buffer);
  let at = 0;
  for (const u of rest) {
    dv.setUint32(at, u.length);
    data.set(u, at + 4);
    at += 4 + u.length;
  }
  try {
    dec.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data }));
  } catch {
    // The decoder refuses the chunk outright (a delta where it wants a key frame).
  }
}

// ---------------------------------------------------------------- input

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

function onKey(e, d) {
  if ($('viewer').hidden || shareOpen() || !controlOn) return;
  // Let Ctrl/Cmd+V through so the browser raises a real paste event.
  if ((e.ctrlKey || e.metaKey) && e.code === 'KeyV') return;
  e.preventDefault();
  sendInput({ k: 'k', c: e.code, key: e.key, d });
}
window.addEventListener('keydown', (e) => onKey(e, 1));
window.addEventListener('keyup', (e) => onKey(e, 0));

window.addEventListener('paste', async (e) => {
  if ($('viewer').hidden || shareOpen() || !controlOn) return;
  e.preventDefault();
  const sent = await shareData(e.clipboardData, true);
  // Give the host's clipboard time to take the content before V lands.
  await sleep(sent ? 250 : 0);
  sendInput({ k: 'k', c: 'KeyV', key: 'v', d: 1 });
  await sleep(40);
  sendInput({ k: 'k', c: 'KeyV', key: 'v', d: 0 });
});

$('d-control').addEventListener('click', () => {
  controlOn = !controlOn;
  const b = $('d-control');
  b.classList.toggle('on', controlOn);
  b.textContent = 'Управление: ' + (controlOn ? 'вкл' : 'выкл');
});

// ---------------------------------------------------------------- sharing

const LOG_MAX = 8;
const POLL_MS = 500;
const DRAIN_LIMIT = 1 << 20;
const DRAIN_MS = 100;

function startClipboard() {
  if (!invoke) return;
  let running = true;
  cancelClip = () => {
    running = false;
  };
  (async () => {
    try {
      // Only records what is already there, so it is not sent.
      await invoke('clip_read', {});
    } catch {
      return;
    }
    while (running) {
      await sleep(POLL_MS);
      if (running) await clipPushNow();
    }
  })();
}

async function clipPushNow() {
  try {
    const r = await invoke('clip_read', {});
    if (!r) return;
    sendBin(r.kind === 'text' ? T_CLIP_TEXT : T_CLIP_PNG, unb64(r.data));
  } catch {
    // Nothing to send this round.
  }
}

function writeLocal(kind, bytes) {
  if (invoke) return invoke('clip_write', { kind, data: b64(bytes) });
  if (kind === 'text') return navigator.clipboard.writeText(fromUtf8.decode(bytes));
  return navigator.clipboard.write([
    new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) }),
  ]);
}

async function clipWrite(kind, bytes) {
  logRecv(kind, bytes);
  try {
    await writeLocal(kind, bytes);
  } catch {
    // The entry's button can copy it again.
  }
}

function logRecv(kind, bytes) {
  if ($('viewer').hidden) return;
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.textContent = 'Копировать';
  btn.addEventListener('click', () => {
    Promise.resolve()
      .then(() => writeLocal(kind, bytes))
      .then(
        () => (btn.textContent = 'Скопировано'),
        () => (btn.textContent = 'Не вышло'),
      );
  });
  // 480 bytes always decode to more than 120 UTF-16 units.
  const label =
    kind === 'text'
      ? 'С удалённого ПК: ' + fromUtf8.decode(bytes.subarray(0, 480)).slice(0, 120)
      : 'С удалённого ПК: картинка';
  const item = logItem('', label, btn);
  if (kind !== 'text') {
    const img = document.createElement('img');
    img.src = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
    item.prepend(img);
  }
}

function dropEntry(el) {
  for (const img of el.querySelectorAll('img')) URL.revokeObjectURL(img.src);
  el.remove();
}

function clearLog() {
  const log = $('sh-log');
  while (log.firstElementChild) dropEntry(log.firstElementChild);
}

function logItem(cls, text, extra) {
  const el = document.createElement('div');
  el.className = cls ? 'sh-item ' + cls : 'sh-item';
  const span = document.createElement('span');
  span.textContent = text;
  el.append(span);
  if (extra) el.append(extra);
  const log = $('sh-log');
  log.prepend(el);
  while (log.children.length > LOG_MAX) dropEntry(log.lastElementChild);
  return el;
}

async function toPng(file) {
  if (file.type === 'image/png') return new Uint8Array(await file.arrayBuffer());
  const bmp = await createImageBitmap(file);
  const c = document.createElement('canvas');
  c.width = bmp.width;
  c.height = bmp.height;
  c.getContext('2d').drawImage(bmp, 0, 0);
  bmp.close();
  const blob = await new Promise((resolve, reject) =>
    c.toBlob((b) => (b ? resolve(b) : reject(new Error('PNG encoding failed'))), 'image/png'),
  );
  return new Uint8Array(await blob.arrayBuffer());
}

async function drained() {
  while (ws && ws.readyState === WebSocket.OPEN && ws.bufferedAmount > DRAIN_LIMIT) {
    await sleep(DRAIN_MS);
  }
}

async function shareFile(file, pasted) {
  const name = file.name;
  if (file.size > MAX_FILE) {
    logItem('err', `${name}: больше 30 МБ, не отправлено`);
    return;
  }
  try {
    let imageWent = false;
    if (file.type.startsWith('image/')) {
      let png = null;
      try {
        png = await toPng(file);
      } catch {
        png = null;
      }
      if (png && png.length <= MAX_PNG) {
        sendBin(T_CLIP_PNG, png);
        imageWent = true;
        logItem('', `Картинка ${name} → буфер обмена удалённого ПК`);
      }
    }
    // A pasted screenshot is meant for the clipboard only.
    if (pasted && imageWent) return;
    const nameBytes = utf8.encode(name || 'file');
    const data = new Uint8Array(await file.arrayBuffer());
    const payload = new Uint8Array(2 + nameBytes.length + data.length);
    payload[0] = nameBytes.length >> 8;
    payload[1] = nameBytes.length & 0xff;
    payload.set(nameBytes, 2);
    payload.set(data, 2 + nameBytes.length);
    sendBin(T_FILE, payload);
    const item = logItem('', `Файл ${name}: отправляю…`);
    await drained();
    item.firstChild.textContent = `Файл ${name} → папка «Загрузки/tovalin» на удалённом ПК`;
  } catch (err) {
    logItem('err', name + ': ' + (err && err.message ? err.message : String(err)));
  }
}

function shareText(text) {
  const bytes = utf8.encode(text);
  if (bytes.length === 0) return false;
  if (bytes.length > MAX_TEXT) {
    logItem('err', 'Текст больше 5 МБ, не отправлено');
    return false;
  }
  sendBin(T_CLIP_TEXT, bytes);
  logItem('', 'Текст → буфер обмена удалённого ПК: ' + text.slice(0, 80));
  return true;
}

async function shareData(dt, pasted) {
  if (!dt) return false;
  // Read everything now: the transfer is emptied once the event handler returns.
  const files = Array.from(dt.files || []);
  const text = files.length ? '' : dt.getData('text/plain');
  if (files.length) {
    for (const f of files) await shareFile(f, pasted);
    return true;
  }
  return text ? shareText(text) : false;
}

function showShare(on) {
  $('share').hidden = !on;
  $('d-share').classList.toggle('on', on);
  (on ? $('sh-in') : canvas).focus();
}

function b64(bytes) {
  const parts = [];
  for (let i = 0; i < bytes.length; i += 0x8000) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
  }
  return btoa(parts.join(''));
}

function unb64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

$('d-share').addEventListener('click', () => showShare(!shareOpen()));
$('sh-send').addEventListener('click', () => {
  const area = $('sh-in');
  if (shareText(area.value)) area.value = '';
});
$('sh-file').addEventListener('click', () => $('sh-pick').click());
$('sh-pick').addEventListener('change', async () => {
  const pick = $('sh-pick');
  const files = Array.from(pick.files);
  for (const f of files) await shareFile(f, false);
  pick.value = '';
});
$('share').addEventListener('dragover', (e) => {
  e.preventDefault();
  $('share').classList.add('drag');
});
$('share').addEventListener('dragleave', () => $('share').classList.remove('drag'));
$('share').addEventListener('drop', (e) => {
  e.preventDefault();
  $('share').classList.remove('drag');
  shareData(e.dataTransfer, false);
});
$('sh-in').addEventListener('paste', (e) => {
  e.preventDefault();
  shareData(e.clipboardData, true);
});

// ---------------------------------------------------------------- host panel

function show(tab) {
  $('host').hidden = tab !== 'host';
  $('connect').hidden = tab !== 'connect';
  for (const b of $('tabs').querySelectorAll('button')) {
    b.classList.toggle('on', b.dataset.tab === tab);
  }
}

function sizeText(n) {
  if (n < 1048576) return Math.max(1, Math.round(n / 1024)) + ' КБ';
  return (n / 1048576).toFixed(1) + ' МБ';
}

function renderHost(s) {
  if (s.server) server = s.server;
  $('h-dot').classList.toggle('on', !!(s.online && s.enabled));
  $('h-status').textContent = !s.enabled
    ? 'Доступ выключен'
    : s.viewer
      ? 'Идёт сеанс'
      : s.online
        ? 'В сети, ждёт подключения'
        : 'Подключаюсь к серверу…';
  $('h-id').textContent = s.id == null ? '—' : String(s.id);
  // Never overwrite what the user is typing.
  const pass = $('h-pass');
  if (document.activeElement !== pass) pass.value = s.passcode ?? '';
  const srv = $('h-server');
  if (document.activeElement !== srv) srv.value = s.server ?? '';
  $('h-enabled').checked = !!s.enabled;
  $('h-confirm').checked = !s.auto_approve;
  const pending = typeof s.pending === 'string' && s.pending !== '';
  $('h-pending').hidden = !pending;
  $('h-ip').textContent = pending ? 'с адреса ' + s.pending : '';
  $('h-msg').textContent = s.error || '';

  const files = Array.isArray(s.files) ? s.files : [];
  $('h-files-card').hidden = files.length === 0;
  const list = $('h-files');
  list.textContent = '';
  for (const f of files) {
    const row = document.createElement('div');
    row.className = 'row';
    const text = document.createElement('span');
    text.textContent = `${f.name} (${sizeText(f.size)})`;
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = 'Показать в папке';
    btn.addEventListener('click', () => {
      invoke('reveal_file', { path: f.path }).catch(() => {});
    });
    row.append(text, btn);
    list.append(row);
  }
}

async function initHost() {
  $('tabs').hidden = false;
  show('host');

  const ignore = () => {};
  const save = (patch) => invoke('host_save', { patch }).then(renderHost, ignore);
  $('h-save').addEventListener('click', () => {
    const text = $('h-pass').value;
    if ([...text].length < 6) {
      $('h-msg').textContent = 'Пасскод: минимум 6 символов';
      return;
    }
    save({ passcode: text });
  });
  $('h-show').addEventListener('click', () => {
    const p = $('h-pass');
    p.type = p.type === 'password' ? 'text' : 'password';
  });
  $('h-enabled').addEventListener('change', () => save({ enabled: $('h-enabled').checked }));
  $('h-confirm').addEventListener('change', () => save({ auto_approve: !$('h-confirm').checked }));
  $('h-server-save').addEventListener('click', () => save({ server: $('h-server').value }));
  $('h-allow').addEventListener('click', () => invoke('host_decide', { allow: true }).catch(ignore));
  $('h-deny').addEventListener('click', () => invoke('host_decide', { allow: false }).catch(ignore));

  $('h-auto').checked = (await invoke('autostart_get', {})) === true;
  $('h-auto').addEventListener('change', () => {
    invoke('autostart_set', { on: $('h-auto').checked }).catch(ignore);
  });

  $('h-hint').textContent = isMac
    ? 'macOS попросит разрешения «Запись экрана» и «Универсальный доступ» — без них экран и управление не заработают.'
    : 'Приложения с правами администратора и экран блокировки Windows управляются только если tovalin запущен от администратора.';

  const sub = SHELL.event.listen('host:state', (e) => renderHost(e.payload));
  if (sub && typeof sub.catch === 'function') sub.catch(ignore);

  renderHost(await invoke('host_get', {}));
}

// ---------------------------------------------------------------- start

$('connect-form').addEventListener('submit', (e) => {
  e.preventDefault();
  connect($('c-id').value.trim(), $('c-pass').value);
});
$('v-stop').addEventListener('click', () => endSession());

if (!SHELL) {
  $('connect').hidden = false;
  $('downloads').hidden = false;
  if (isMac) $('dl-mac').classList.add('primary');
  else if (/win/i.test(navigator.userAgent)) $('dl-win').classList.add('primary');
  if (typeof VideoDecoder === 'undefined') {
    msg('Этот браузер не поддерживает видеодекодер (нужен Chrome, Edge или Safari 16.4+)');
  }
} else {
  initHost().then(
    () => {
      $('connect').hidden = true;
      for (const b of $('tabs').querySelectorAll('button')) {
        b.addEventListener('click', () => show(b.dataset.tab));
      }
    },
    () => {},
  );
}
