// Desktop mode: the host panel against a stand-in of the shell's script API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, desktopPage, hostView, OUT } from './lib/browser.mjs';

let browser;
before(async () => {
  browser = await launch();
  await mkdir(OUT, { recursive: true });
});
after(async () => {
  await browser?.close();
});

async function ready() {
  const r = await desktopPage(browser);
  await r.page.waitForFunction(() => window.__shell.calls.some(([c]) => c === 'host_get'));
  await r.page.waitForFunction(() => document.getElementById('h-id').textContent !== '—');
  await r.page.click('summary'); // the server field sits in a closed disclosure
  return r;
}

const emit = (page, view) => page.evaluate((v) => window.__shell.emit('host:state', v), view);
const calls = (page) => page.evaluate(() => window.__shell.calls);
const text = (page, id) => page.locator('#' + id).textContent();

test('start of desktop mode: tabs, commands in order, hint, first rendering', async () => {
  const { context, page } = await ready();
  assert.deepEqual(
    (await calls(page)).map(([c]) => c),
    ['autostart_get', 'host_get'],
  );
  assert.equal(await page.locator('#tabs').isVisible(), true);
  assert.equal(await page.locator('#host').isVisible(), true);
  assert.equal(await page.locator('#connect').isVisible(), false);
  assert.equal(await text(page, 'h-id'), '123');
  assert.equal(await text(page, 'h-status'), 'В сети, ждёт подключения');
  assert.equal(await page.locator('#h-pass').inputValue(), 'secret1');
  assert.equal(await page.locator('#h-server').inputValue(), 'https://relay.example.org');
  assert.equal(await page.locator('#h-server').getAttribute('placeholder'), 'https://relay.tovalin.example');
  // True of the X11 agent: no word of another system's lock screen.
  assert.equal(
    await text(page, 'h-hint'),
    'Сеансы других пользователей, экран входа и блокировки и программы, захватившие клавиатуру или мышь, tovalin не показывает и не управляет ими.',
  );
  // The connect tab shows the form but never the download block in desktop mode.
  await page.click('#tabs button[data-tab="connect"]');
  assert.equal(await page.locator('#connect').isVisible(), true);
  assert.equal(await page.locator('#downloads').isVisible(), false);
  assert.equal(await page.locator('#host').isVisible(), false);
  assert.equal(await page.locator('#tabs button[data-tab="connect"]').getAttribute('class'), 'on');
  await page.click('#tabs button[data-tab="host"]');
  assert.equal(await page.locator('#host').isVisible(), true);
  await context.close();
});

test('tabs do nothing until the start has finished, and never when host_get rejects', async () => {
  const { context, page } = await desktopPage(browser, {
    setup: () => (window.__shell.hold = ['autostart_get']),
  });
  await page.waitForFunction(() => 'autostart_get' in window.__shell.held);
  assert.equal(await text(page, 'h-status'), '…');
  assert.equal(await text(page, 'h-id'), '—');
  await page.click('#tabs button[data-tab="connect"]');
  assert.equal(await page.locator('#connect').isVisible(), false);
  await page.evaluate(() => window.__shell.release('autostart_get', true));
  await page.waitForFunction(() => document.getElementById('h-id').textContent === '123');
  assert.equal(await page.locator('#h-auto').isChecked(), true);
  await page.click('#tabs button[data-tab="connect"]');
  assert.equal(await page.locator('#connect').isVisible(), true);
  await context.close();

  const r = await desktopPage(browser, {
    setup: () => (window.__shell.rejects.host_get = 'no'),
  });
  await r.page.waitForFunction(() => window.__shell.calls.some(([c]) => c === 'host_get'));
  await r.page.click('#tabs button[data-tab="connect"]');
  assert.equal(await r.page.locator('#connect').isVisible(), false);
  assert.equal(await r.page.locator('#host').isVisible(), true);
  await r.context.close();
});

test('renderHost: status, dot, ID, request card and error for each view', async () => {
  const { context, page } = await ready();
  const cases = [
    [{ enabled: false, online: true, viewer: true }, 'Доступ выключен', false],
    [{ enabled: true, online: true, viewer: true }, 'Идёт сеанс', true],
    [{ enabled: true, online: true }, 'В сети, ждёт подключения', true],
    [{ enabled: true, online: false }, 'Подключаюсь к серверу…', false],
    [{ enabled: true, online: false, viewer: true }, 'Идёт сеанс', false],
  ];
  for (const [over, status, dot] of cases) {
    await emit(page, hostView(over));
    assert.equal(await text(page, 'h-status'), status, JSON.stringify(over));
    assert.equal(await page.locator('#h-dot.on').count(), dot ? 1 : 0, JSON.stringify(over));
    assert.equal(await page.locator('#h-enabled').isChecked(), over.enabled);
  }

  for (const [id, shown] of [[null, '—'], [0, '0'], [7, '7'], [999, '999']]) {
    await emit(page, hostView({ id }));
    assert.equal(await text(page, 'h-id'), shown);
  }

  await emit(page, hostView({ auto_approve: true }));
  assert.equal(await page.locator('#h-confirm').isChecked(), false);
  await emit(page, hostView({ auto_approve: false }));
  assert.equal(await page.locator('#h-confirm').isChecked(), true);

  for (const pending of [null, '']) {
    await emit(page, hostView({ pending }));
    assert.equal(await page.locator('#h-pending').isVisible(), false);
    assert.equal(await text(page, 'h-ip'), '');
  }
  await emit(page, hostView({ pending: '<b>10.0.0.5</b>' }));
  assert.equal(await page.locator('#h-pending').isVisible(), true);
  assert.equal(await text(page, 'h-ip'), 'с адреса <b>10.0.0.5</b>');
  assert.equal(await page.locator('#h-ip b').count(), 0);

  await emit(page, hostView({ error: 'сервер недоступен: <i>x</i>' }));
  assert.equal(await text(page, 'h-msg'), 'сервер недоступен: <i>x</i>');
  await emit(page, hostView({ error: null }));
  assert.equal(await text(page, 'h-msg'), '');
  await context.close();
});

test('fields keep what the user types; an empty server keeps the relay URL', async () => {
  const { context, page } = await ready();
  await page.fill('#h-pass', 'typing…');
  await emit(page, hostView({ passcode: 'other', server: 'https://b.example', id: 5 }));
  assert.equal(await page.locator('#h-pass').inputValue(), 'typing…');
  assert.equal(await page.locator('#h-server').inputValue(), 'https://b.example');
  assert.equal(await text(page, 'h-id'), '5');

  await page.fill('#h-server', 'half-typed');
  await emit(page, hostView({ passcode: 'other', server: 'https://c.example' }));
  assert.equal(await page.locator('#h-server').inputValue(), 'half-typed');
  assert.equal(await page.locator('#h-pass').inputValue(), 'other');

  await page.locator('#h-server').blur();
  await emit(page, hostView({ server: '' }));
  assert.equal(await page.locator('#h-server').inputValue(), '');
  // The viewer still connects to the last non-empty relay.
  const url = await page.evaluate(() => wsUrl('/ws/view'));
  assert.equal(url, 'wss://c.example/ws/view');
  await context.close();
});

test('received files: rows, size texts and reveal_file', async () => {
  const { context, page } = await ready();
  const sizes = [
    [0, '1 КБ'],
    [1535, '1 КБ'],
    [1536, '2 КБ'],
    [1048575, '1024 КБ'],
    [1048576, '1.0 МБ'],
    [1572864, '1.5 МБ'],
    [31457280, '30.0 МБ'],
  ];
  const files = sizes.map(([size], i) => ({ name: `f${i}.bin`, path: `/dl/tovalin/f${i}.bin`, size }));
  await emit(page, hostView({ files: [] }));
  assert.equal(await page.locator('#h-files-card').isVisible(), false);
  await emit(page, hostView({ files }));
  assert.equal(await page.locator('#h-files-card').isVisible(), true);
  const rows = await page.locator('#h-files .row span').allTextContents();
  assert.deepEqual(rows, sizes.map(([, t], i) => `f${i}.bin (${t})`));
  // A second rendering replaces the list rather than adding to it.
  await emit(page, hostView({ files: files.slice(0, 2) }));
  assert.equal(await page.locator('#h-files .row').count(), 2);
  await page.locator('#h-files .row').nth(1).getByText('Показать в папке').click();
  const last = (await calls(page)).at(-1);
  assert.deepEqual(last, ['reveal_file', { path: '/dl/tovalin/f1.bin' }]);
  await context.close();
});

test('a save error stays in view below a long list of received files', async () => {
  const { context, page } = await ready();
  await page.setViewportSize({ width: 960, height: 640 });
  const files = Array.from({ length: 10 }, (_, i) => ({ name: `f${i}.bin`, path: `/dl/f${i}.bin`, size: 1 }));
  await emit(page, hostView({ files, error: 'не удалось сохранить файл (слишком большой или недоступна папка загрузок)' }));
  const box = await page.locator('#h-msg').boundingBox();
  assert.ok(box && box.height > 0 && box.y >= 0 && box.y + box.height <= 640, `error line at ${JSON.stringify(box)}`);
  await context.close();
});

test('names and addresses keep their own direction and show hidden characters', async () => {
  const { context, page } = await ready();
  const cases = [
    ['счёт_\u202Efdp.sh', 'счёт_‹U+202E›fdp.sh'],
    ['\u200B\u200B', '‹U+200B›‹U+200B›'],
    ['a\u2066b\u200Fc\uFEFFd\u00ADe', 'a‹U+2066›b‹U+200F›c‹U+FEFF›d‹U+00AD›e'],
    ['отчёт 2024.pdf', 'отчёт 2024.pdf'],
    ['تقرير.pdf', 'تقرير.pdf'],
    // What scripts and emoji need stays: a no-break space inside, joiners between the
    // letters of a joining or combining script and inside emoji, selectors after emoji.
    ['Rapport\u00A0final.pdf', 'Rapport\u00A0final.pdf'],
    ['семья 👨\u200D👩\u200D👧 ❤\uFE0F.png', 'семья 👨\u200D👩\u200D👧 ❤\uFE0F.png'],
    ['نامه\u200Cها.txt', 'نامه\u200Cها.txt'],
    ['क्\u200Dष 👩🏽\u200D💻 1\uFE0F\u20E3.txt', 'क्\u200Dष 👩🏽\u200D💻 1\uFE0F\u20E3.txt'],
    // The same characters where nothing needs them hide a difference.
    ['pay\u200Cpal\u200D.pdf', 'pay‹U+200C›pal‹U+200D›.pdf'],
    ['👨\u200D\u200D👩 x\uFE0F', '👨‹U+200D›‹U+200D›👩 x‹U+FE0F›'],
    ['\u00A0report.pdf\u2003', '‹U+00A0›report.pdf‹U+2003›'],
    ['\u3164\u2800.exe', '‹U+3164›‹U+2800›.exe'],
    ['a\u2028b\u061Cc\u202Dd\u2060e', 'a‹U+2028›b‹U+061C›c‹U+202D›d‹U+2060›e'],
  ];
  const files = cases.map(([name], i) => ({ name, path: `/dl/${i}`, size: 1024 }));
  await emit(page, hostView({ files, pending: '10.0.0.1\u202E' }));
  const rows = await page.$$eval('#h-files .row span', (spans) =>
    spans.map((s) => ({ name: s.querySelector('bdi')?.textContent, all: s.textContent })));
  assert.deepEqual(rows, cases.map(([, shown]) => ({ name: shown, all: `${shown} (1 КБ)` })));
  assert.equal(await page.$eval('#h-ip', (e) => e.querySelector('bdi')?.textContent), '10.0.0.1‹U+202E›');
  assert.equal(await text(page, 'h-ip'), 'с адреса 10.0.0.1‹U+202E›');
  await context.close();
});

test('each control sends exactly its one-key patch or decision', async () => {
  const { context, page } = await ready();
  await page.evaluate(() => {
    window.__shell.answers.host_save = (a) => ({ ...window.__shell.answers.host_get, error: 'saved ' + Object.keys(a.patch) });
  });
  const before = (await calls(page)).length;
  await page.click('#h-enabled'); // was checked
  await page.click('#h-confirm'); // was checked (auto_approve false)
  await page.fill('#h-server', '  https://x.example// ');
  await page.click('#h-server-save');
  // The host_save result is rendered.
  await page.waitForFunction(() => document.getElementById('h-msg').textContent === 'saved server');
  await page.click('#h-auto');
  await emit(page, hostView({ pending: '1.2.3.4' }));
  await page.click('#h-allow');
  await page.click('#h-deny');
  const made = (await calls(page)).slice(before);
  assert.deepEqual(made, [
    ['host_save', { patch: { enabled: false } }],
    ['host_save', { patch: { auto_approve: true } }],
    ['host_save', { patch: { server: '  https://x.example// ' } }],
    ['autostart_set', { on: true }],
    ['host_decide', { allow: true }],
    ['host_decide', { allow: false }],
  ]);
  await context.close();
});

test('passcode: at least six code points, saved exactly as typed', async () => {
  const { context, page } = await ready();
  await page.evaluate(() => (window.__shell.answers.host_save = { ...window.__shell.answers.host_get }));
  const cases = [
    ['abcde', false],
    ['abcdef', true],
    ['😀😀😀😀😀', false], // ten UTF-16 units
    ['😀😀😀😀😀😀', true],
    ['      ', true],
  ];
  for (const [pass, saved] of cases) {
    await emit(page, hostView({ error: null }));
    const n = (await calls(page)).length;
    await page.fill('#h-pass', pass);
    await page.click('#h-save');
    const made = (await calls(page)).slice(n);
    if (saved) {
      assert.deepEqual(made, [['host_save', { patch: { passcode: pass } }]], pass);
    } else {
      assert.deepEqual(made, [], pass);
      assert.equal(await text(page, 'h-msg'), 'Пасскод: минимум 6 символов');
      assert.equal(await page.locator('#h-pass').inputValue(), pass);
    }
  }
  // The next rendering removes the length message.
  await page.fill('#h-pass', 'abc');
  await page.click('#h-save');
  await emit(page, hostView({ error: null }));
  assert.equal(await text(page, 'h-msg'), '');
  // The eye button switches the field between hidden and plain text.
  await page.click('#h-show');
  assert.equal(await page.locator('#h-pass').getAttribute('type'), 'text');
  await page.click('#h-show');
  assert.equal(await page.locator('#h-pass').getAttribute('type'), 'password');
  await context.close();
});

test('screenshots of the host panel, light and dark', async () => {
  for (const scheme of ['light', 'dark']) {
    const { context, page } = await desktopPage(browser, { colorScheme: scheme });
    await page.waitForFunction(() => document.getElementById('h-id').textContent !== '—');
    await emit(
      page,
      hostView({
        pending: '203.0.113.7',
        error: 'сервер недоступен: timeout',
        files: [{ name: 'report.pdf', path: '/d/report.pdf', size: 1572864 }],
      }),
    );
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, scheme === 'light' ? 'rgb(245, 246, 248)' : 'rgb(17, 19, 23)');
    await page.screenshot({ path: path.join(OUT, `host-${scheme}.png`), fullPage: true });
    await context.close();
  }
});
