'use strict';
// The host panel of the desktop window: this computer's ID, state and settings.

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
  const card = $('h-pending');
  const arrived = pending && card.hidden;
  card.hidden = !pending;
  $('h-ip').replaceChildren(...(pending ? ['с адреса ', isolated(s.pending)] : []));
  $('h-msg').textContent = s.error || '';
  // The window is raised for a request; its card may lie below the fold or on the other tab.
  if (arrived && !$('tabs').hidden) {
    show('host');
    card.scrollIntoView({ block: 'nearest' });
  }

  const files = Array.isArray(s.files) ? s.files : [];
  $('h-files-card').hidden = files.length === 0;
  const list = $('h-files');
  list.textContent = '';
  for (const f of files) {
    const row = document.createElement('div');
    row.className = 'row';
    const text = document.createElement('span');
    text.append(isolated(f.name), ` (${sizeText(f.size)})`);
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
    : 'Сеансы других пользователей, экран входа и блокировки и программы, захватившие клавиатуру или мышь, tovalin не показывает и не управляет ими.';

  const sub = SHELL.event.listen('host:state', (e) => renderHost(e.payload));
  if (sub && typeof sub.catch === 'function') sub.catch(ignore);

  renderHost(await invoke('host_get', {}));
}

