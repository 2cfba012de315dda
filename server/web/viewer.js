'use strict';
// The viewer: the relay's viewer socket, its text messages, opening and closing the
// full-screen viewer, and the H.264 video drawn on the canvas.

let ws = null;
let errShown = false;
let dec = null;
let decKey = '';
let needKey = true;
let frameSlot = null;
// After a draw, an animation frame is asked for; until it comes, decoded frames wait in
// frameSlot.
let drawAsked = false;
let cancelClip = null;
const canvas = $('screen');
const ctx = canvas.getContext('2d');
// The size the markup gives the canvas, which a session's end restores.
const CANVAS_WIDTH = canvas.width;
const CANVAS_HEIGHT = canvas.height;
let barTimer = 0;

// Key-frame requests after decoder failures: the first after a decoded frame goes at once,
// each further one waits KEY_RETRY_FIRST_MS, doubling up to KEY_RETRY_MAX_MS, after the
// one before, so that a stream this browser cannot decode does not turn the host's whole
// output into key frames.
const KEY_RETRY_FIRST_MS = 1000;
const KEY_RETRY_MAX_MS = 10000;
let keyRetryMs = 0;
let keyAskedAt = 0;
let keyTimer = 0;

function wsUrl(path) {
  return server.replace(/^http/, 'ws') + path;
}

function msg(text, ok) {
  const line = $('c-msg');
  line.textContent = text || '';
  line.classList.toggle('ok', ok === true);
}

// Without a video decoder a session would be a black screen taking blind input.
const NO_DECODER_TEXT = 'Этот браузер не поддерживает видеодекодер (нужен Chrome, Edge или Safari 16.4+)';

function connect(id, pass) {
  if (typeof VideoDecoder === 'undefined') {
    msg(NO_DECODER_TEXT);
    return;
  }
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
      showBarText(m.msg == null ? '' : String(m.msg));
      break;
    case 'bye':
      endSession('Хост завершил сеанс');
      break;
  }
}

// While the viewer covers the page, the message line is out of sight: the bar shows the
// text and stays in until the session ends.
function showBarText(text) {
  const status = $('v-status');
  status.textContent = text;
  status.classList.toggle('err', text !== '');
  if ($('viewer').hidden || text === '') return;
  clearTimeout(barTimer);
  $('bar').classList.add('show');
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
  $('v-status').classList.remove('err');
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
  traceReset();
  resetKeyRetry();
  // The next session starts from a blank canvas of the markup's size, so that neither the
  // old picture nor its size (which positions are scaled to) carries over.
  canvas.width = CANVAS_WIDTH;
  canvas.height = CANVAS_HEIGHT;
  if (cancelClip) cancelClip();
  cancelClip = null;
  // The host lets go of every key when a session ends.
  modsDown.clear();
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
      resetKeyRetry();
      if (frameSlot) frameSlot.close();
      frameSlot = f;
      traceDecoded(f);
      // Drawn at once unless this display refresh has had its frame; the wait for an
      // animation frame would add up to a refresh interval to the conversion's own cost.
      if (!drawAsked) draw();
    },
    error: () => askKeyFrame(),
  });
  decKey = key;
  traceDecoding.clear();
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

// One decoder failure: video waits for the next key frame, which is asked for once, at
// once or when the spacing allows; failures while a request waits add none.
function askKeyFrame() {
  needKey = true;
  decKey = '';
  if (!ws || keyTimer) return;
  const send = () => {
    keyTimer = 0;
    if (!ws) return;
    ws.send(JSON.stringify({ t: 'keyframe' }));
    keyAskedAt = performance.now();
    keyRetryMs = keyRetryMs ? Math.min(keyRetryMs * 2, KEY_RETRY_MAX_MS) : KEY_RETRY_FIRST_MS;
  };
  const wait = keyAskedAt ? keyAskedAt + keyRetryMs - performance.now() : 0;
  if (wait <= 0) send();
  else keyTimer = setTimeout(send, wait);
}

function resetKeyRetry() {
  clearTimeout(keyTimer);
  keyTimer = 0;
  keyRetryMs = 0;
  keyAskedAt = 0;
}

// Paints the newest decoded frame, at most one per display refresh: after a draw, frames
// decoded before the next animation frame wait for it, and only the newest of them is drawn.
function draw() {
  const f = frameSlot;
  if (!f) return;
  frameSlot = null;
  if (canvas.width !== f.displayWidth || canvas.height !== f.displayHeight) {
    canvas.width = f.displayWidth;
    canvas.height = f.displayHeight;
  }
  ctx.drawImage(f, 0, 0);
  traceDrawn();
  f.close();
  if (!drawAsked) {
    drawAsked = true;
    requestAnimationFrame(nextRefresh);
  }
}

function nextRefresh() {
  drawAsked = false;
  draw();
}

// The timing hook: a bench that puts an array into window.videoTrace gets one entry per video
// message, { timestamp, key, bytes, received, decoded, drawn }, in wall-clock milliseconds with
// the monotonic clock's resolution; decoded stays null for a message not decoded, drawn for a
// frame superseded before its draw.
const wallNow = () => performance.timeOrigin + performance.now();
// Entries of the messages in the decoder, by timestamp, and the entry of `frameSlot`.
const traceDecoding = new Map();
let traceSlot = null;

function traceReceived(b, key, timestamp) {
  if (!window.videoTrace) return null;
  const e = { timestamp, key, bytes: b.length, received: wallNow(), decoded: null, drawn: null };
  window.videoTrace.push(e);
  return e;
}

function traceDecoded(f) {
  const e = traceDecoding.get(f.timestamp) ?? null;
  traceDecoding.delete(f.timestamp);
  if (e) e.decoded = wallNow();
  traceSlot = e;
}

function traceDrawn() {
  if (traceSlot) traceSlot.drawn = wallNow();
  traceSlot = null;
}

function traceReset() {
  traceDecoding.clear();
  traceSlot = null;
}

function onVideo(b) {
  if (b.length < 10) return;
  const key = (b[1] & 1) === 1;
  const timestamp = Number(new DataView(b.buffer, b.byteOffset, b.byteLength).getBigUint64(2));
  const entry = traceReceived(b, key, timestamp);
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
  if (entry) traceDecoding.set(timestamp, entry);
  try {
    dec.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data }));
  } catch {
    // The decoder refuses the chunk outright. A refused delta waits for the next key frame
    // that comes anyway; a refused key frame fails like a decoder error.
    if (key) askKeyFrame();
  }
}

