'use strict';
// The sharing panel: clipboard polling and writing, text, images and files for the host.

const LOG_MAX = 8;
const POLL_MS = 500;
const DRAIN_LIMIT = 1 << 20;
const DRAIN_MS = 100;
const MAX_NAME = 0xffff; // UTF-8 bytes of a shared file's name
const MAX_NATIVE_FILES = 1000; // files the shell takes from one drop or paste

// One poll loop per session: a loop still running (a second "ready" on the socket) ends
// before the new one starts.
function startClipboard() {
  if (!invoke) return;
  if (cancelClip) cancelClip();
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

// The local clipboard's writes, one after the other: a large image still being written is
// never overtaken by a text that came after it.
let clipWrites = Promise.resolve();

function writeLocal(kind, bytes) {
  const done = clipWrites.then(() => writeNow(kind, bytes));
  clipWrites = done.catch(() => {});
  return done;
}

function writeNow(kind, bytes) {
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

// `text` is a string, or a list of strings and elements (a file name in its own `isolated`).
function logItem(cls, text, extra) {
  const el = document.createElement('div');
  el.className = cls ? 'sh-item ' + cls : 'sh-item';
  const span = document.createElement('span');
  span.append(...(Array.isArray(text) ? text : [text]));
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
    logItem('err', [isolated(name), ': больше 30 МБ, не отправлено']);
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
        logItem('', ['Картинка ', isolated(name), ' → буфер обмена удалённого ПК']);
      }
    }
    // A pasted screenshot is meant for the clipboard only.
    if (pasted && imageWent) return;
    const nameBytes = utf8.encode(name || 'file');
    // The name's length travels in two bytes.
    if (nameBytes.length > MAX_NAME) {
      logItem('err', [`Имя файла длиннее ${MAX_NAME} байт, не отправлено: `, isolated(name.slice(0, 80)), '…']);
      return;
    }
    const data = new Uint8Array(await file.arrayBuffer());
    const payload = new Uint8Array(2 + nameBytes.length + data.length);
    payload[0] = nameBytes.length >> 8;
    payload[1] = nameBytes.length & 0xff;
    payload.set(nameBytes, 2);
    payload.set(data, 2 + nameBytes.length);
    sendBin(T_FILE, payload);
    const item = logItem('', ['Файл ', isolated(name), ': отправляю…']);
    await drained();
    item.firstChild.replaceChildren('Файл ', isolated(name), ' → папка «Загрузки/tovalin» на удалённом ПК');
  } catch (err) {
    logItem('err', [isolated(name), ': ' + (err && err.message ? err.message : String(err))]);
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
  // Only a drop that lists files has any: a dragged text takes none the shell may hold.
  const types = Array.from(dt.types || []);
  const listed = pasted || types.includes('text/uri-list') || types.includes('Files');
  if (files.length) {
    for (const f of files) await shareFile(f, pasted);
    return true;
  }
  // The desktop window's web view hands over a file only as its address: the shell has it.
  const native = invoke && listed ? await nativeFiles(pasted) : null;
  if (native && (native.files.length || native.left.length || native.more || native.cut)) {
    for (const f of native.files) await shareFile(await fetchNative(f), pasted);
    for (const l of native.left) {
      logItem('err', [isolated(l.name), l.why === 'folder' ? ': папка, не отправлено — отправляются только файлы' : ': не файл, не отправлено']);
    }
    if (native.more || native.cut) {
      const count = native.more ? ` (не отправлено: ${native.more}${native.cut ? ' и больше' : ''})` : '';
      logItem('err', `Отправлены не все файлы: за раз — не больше ${MAX_NATIVE_FILES}${count}`);
    }
    return true;
  }
  return text ? shareText(text) : false;
}

// What the shell took from the drop or the clipboard: its files ({name, type, size, url}
// each), the entries that are no files ({name, why}), and how many it left unread.
async function nativeFiles(pasted) {
  try {
    const r = await invoke('native_files', { from: pasted ? 'clipboard' : 'drop' });
    return {
      files: Array.isArray(r?.files) ? r.files : [],
      left: Array.isArray(r?.left) ? r.left : [],
      more: Number(r?.more) || 0,
      cut: r?.cut === true,
    };
  } catch {
    return null;
  }
}

// A file too large to send stays unread: shareFile refuses it by its size alone.
async function fetchNative(f) {
  if (f.size > MAX_FILE) return { name: f.name, size: f.size, type: f.type };
  try {
    const r = await fetch(f.url);
    if (!r.ok) throw new Error(r.statusText || String(r.status));
    return new File([await r.blob()], f.name, { type: f.type });
  } catch (err) {
    // shareFile reports the failure when it reads the file.
    return { name: f.name, size: 0, type: '', arrayBuffer: () => Promise.reject(err) };
  }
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

