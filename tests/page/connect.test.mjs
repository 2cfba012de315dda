// Browser mode: the connect form, the download links and the viewer's connection against
// the real relay and a scripted host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { launch, routeLocal, eventually, LOCAL_ORIGIN, OUT } from './lib/browser.mjs';
import { startRelay, ScriptedHost, openSession, idText } from './lib/relay.mjs';
import { limit } from './lib/limits.mjs';

let browser;
let relay;
before(async () => {
  browser = await launch();
  relay = await startRelay();
  await mkdir(OUT, { recursive: true });
});
after(async () => {
  await browser?.close();
  await relay?.stop();
});

// A page on the relay, with every text frame it sends recorded. A page that talks to a
// scripted endpoint instead of its relay is let past the relay's policy (`bypassCSP`).
async function relayPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 700 }, ...options });
  context.setDefaultTimeout(limit(8000));
  const page = await context.newPage();
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => typeof f.payload === 'string' && sent.push(JSON.parse(f.payload))));
  await page.goto(relay.origin + '/');
  return { context, page, sent };
}

const line = (page) =>
  page.evaluate(() => {
    const m = document.getElementById('c-msg');
    return { text: m.textContent, ok: m.classList.contains('ok') };
  });

test('connect form and download links by platform', async () => {
  const cases = [
    ['Linux x86_64', null, null],
    ['MacIntel', null, 'dl-mac'],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'dl-mac'],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'dl-win'],
    ['Linux armv8l', 'Mozilla/5.0 (Linux; Android 14)', null],
  ];
  for (const [platform, ua, primary] of cases) {
    const context = await browser.newContext(ua ? { userAgent: ua } : {});
    await routeLocal(context);
    await context.addInitScript((p) => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => p });
    }, platform);
    const page = await context.newPage();
    await page.goto(LOCAL_ORIGIN + '/');
    const got = await page.evaluate(() => ({
      primary: [...document.querySelectorAll('#downloads a.primary')].map((a) => a.id),
      connect: !document.getElementById('connect').hidden,
      downloads: !document.getElementById('downloads').hidden,
      tabs: !document.getElementById('tabs').hidden,
      host: !document.getElementById('host').hidden,
    }));
    assert.deepEqual(got, { primary: primary ? [primary] : [], connect: true, downloads: true, tabs: false, host: false }, platform);
    await context.close();
  }
});

test('without a video decoder Connect refuses with the message and no session starts', async () => {
  const host = await ScriptedHost.start(relay.origin, 'pass-nodec');
  const context = await browser.newContext();
  await context.addInitScript(() => delete window.VideoDecoder);
  const page = await context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.goto(relay.origin + '/');
  const refusal = {
    text: 'Этот браузер не поддерживает видеодекодер (нужен Chrome, Edge или Safari 16.4+)',
    ok: false,
  };
  assert.deepEqual(await line(page), refusal);
  await page.fill('#c-id', idText(host.id));
  await page.fill('#c-pass', host.pass);
  await page.click('#c-go');
  await page.waitForTimeout(500);
  assert.deepEqual(await line(page), refusal);
  assert.deepEqual(sockets, []);
  assert.equal(host.texts.some((m) => m.t === 'join'), false);
  assert.equal(await page.locator('#viewer').isHidden(), true);
  assert.equal(await page.locator('#c-go').isEnabled(), true);
  host.close();
  await context.close();
});

test('the relay serves the page under a policy: it works, refuses injected script, is not framed', async () => {
  const reply = await fetch(relay.origin + '/');
  const csp = reply.headers.get('content-security-policy');
  assert.ok(csp, 'a content-security policy');
  assert.match(csp, /frame-ancestors 'none'/);
  assert.equal(reply.headers.get('x-frame-options'), 'DENY');
  assert.equal(reply.headers.get('referrer-policy'), 'no-referrer');

  // Working under it: a whole session with the relay, its socket included.
  const host = await ScriptedHost.start(relay.origin, 'pass-csp');
  const { context, page } = await relayPage();
  const violations = [];
  page.on('console', (m) => /Content Security Policy/i.test(m.text()) && violations.push(m.text()));
  await openSession(page, host);
  assert.deepEqual(violations, []);
  // Text from elsewhere that ever became markup could not run as script.
  const ran = await page.evaluate(async () => {
    window.__ran = false;
    const s = document.createElement('script');
    s.textContent = 'window.__ran = true';
    document.body.append(s);
    const img = document.createElement('img');
    img.setAttribute('onerror', 'window.__ran = true');
    img.src = 'data:,x';
    document.body.append(img);
    await new Promise((r) => setTimeout(r, 300));
    return window.__ran;
  });
  assert.equal(ran, false);
  assert.ok(violations.length > 0, 'the refusal is reported');
  // And no other page may frame it.
  const framer = await context.newPage();
  await framer.route('http://framer.test/', (r) =>
    r.fulfill({ contentType: 'text/html', body: `<iframe src="${relay.origin}/"></iframe>` }));
  await framer.goto('http://framer.test/');
  await framer.waitForTimeout(500);
  const framed = framer.frames().find((f) => f !== framer.mainFrame());
  const shown = framed ? await framed.evaluate(() => !!document.getElementById('c-go')).catch(() => false) : false;
  assert.equal(shown, false);
  host.close();
  await context.close();
});

test('the form submits only three digits and a passcode, never while connecting', async () => {
  const host = await ScriptedHost.start(relay.origin, 'pass-1', null);
  const { context, page, sent } = await relayPage();
  for (const [id, pass] of [['12', 'x'], ['1a3', 'x'], ['abc', 'x'], ['123', '']]) {
    await page.fill('#c-id', id);
    await page.fill('#c-pass', pass);
    await page.click('#c-go');
  }
  await page.waitForTimeout(200);
  assert.deepEqual(sent, []);
  assert.equal((await line(page)).text, '');

  // Spaces around the ID are not part of it; "Подключаюсь…" stays while the host decides.
  await page.fill('#c-id', idText(host.id));
  await page.fill('#c-pass', 'pass-1');
  await page.press('#c-pass', 'Enter');
  await host.until(() => host.texts.some((m) => m.t === 'join'), 'join');
  await eventually(() => sent.length > 0, 'auth frame');
  assert.deepEqual(sent, [{ t: 'auth', id: host.id, pass: 'pass-1' }]);
  assert.deepEqual(await line(page), { text: 'Подключаюсь…', ok: true });
  assert.equal(await page.locator('#c-go').isDisabled(), true);
  await page.press('#c-pass', 'Enter');
  await page.waitForTimeout(200);
  assert.equal(sent.length, 1);

  // Allow: the viewer opens with the hello as the first message.
  host.sendText({ t: 'allow' });
  await page.waitForSelector('#viewer:not([hidden])');
  await host.until(() => host.bins.length > 0, 'hello');
  assert.deepEqual(host.inputs()[0], { k: 'h', p: 'other' });
  assert.equal(host.bins[0][0], 2);
  assert.equal(await page.locator('#app').isHidden(), true);
  assert.equal(await page.locator('#v-status').textContent(), 'tovalin');
  assert.equal(await page.locator('#bar.show').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
  assert.equal((await line(page)).text, '');

  // The bar leaves after its first seconds and comes back under the pointer at the top edge.
  await page.waitForSelector('#bar.show', { state: 'detached', timeout: limit(10000) });
  await eventually(() => page.evaluate(() => $('bar').getBoundingClientRect().bottom <= 0), 'bar out of sight');
  await page.mouse.move(400, 5);
  await eventually(() => page.evaluate(() => $('bar').getBoundingClientRect().top === 0), 'bar in sight');

  // Disconnect: back to the form, the line unchanged, the button usable again.
  await page.click('#v-stop');
  assert.equal(await page.locator('#viewer').isHidden(), true);
  assert.equal(await page.locator('#app').isVisible(), true);
  assert.equal(await page.locator('#c-go').isEnabled(), true);
  assert.equal((await line(page)).text, '');
  await host.until(() => host.texts.some((m) => m.t === 'left'), 'left');
  await page.waitForTimeout(200);
  assert.equal((await line(page)).text, '');
  host.close();
  await context.close();
});

test('the ID goes as a number and the relay refusal stays on the line', async () => {
  const { context, page, sent } = await relayPage();
  const received = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => received.push(f.payload)));
  await page.fill('#c-id', '007');
  await page.fill('#c-pass', 'nope');
  await page.click('#c-go');
  await page.waitForFunction(() => !document.getElementById('c-go').disabled);
  assert.deepEqual(sent, [{ t: 'auth', id: 7, pass: 'nope' }]);
  const err = received.map((p) => JSON.parse(p)).find((m) => m.t === 'error');
  assert.ok(err, 'the relay answers with an error');
  assert.deepEqual(await line(page), { text: err.msg ?? '', ok: false });
  assert.equal(await page.locator('#viewer').isHidden(), true);
  await context.close();
});

test('a denied viewer sees the relay text; a wrong passcode never reaches the host', async () => {
  const host = await ScriptedHost.start(relay.origin, 'right-pass', 'deny');
  const { context, page } = await relayPage();
  const received = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => received.push(f.payload)));
  for (const pass of ['wrong-pass', 'right-pass']) {
    received.length = 0;
    await page.fill('#c-id', idText(host.id));
    await page.fill('#c-pass', pass);
    await page.click('#c-go');
    await page.waitForFunction(() => !document.getElementById('c-go').disabled);
    const err = received.map((p) => JSON.parse(p)).find((m) => m.t === 'error');
    assert.ok(err, pass);
    assert.deepEqual(await line(page), { text: err.msg ?? '', ok: false }, pass);
  }
  assert.equal(host.texts.filter((m) => m.t === 'join').length, 1);
  host.close();
  await context.close();
});

test('the host ending the session shows "Хост завершил сеанс"', async () => {
  const host = await ScriptedHost.start(relay.origin, 'pass-bye');
  const { context, page } = await relayPage();
  await openSession(page, host);
  host.close();
  await page.waitForSelector('#viewer', { state: 'hidden' });
  assert.deepEqual(await line(page), { text: 'Хост завершил сеанс', ok: false });
  assert.equal(await page.locator('#c-go').isEnabled(), true);
  await context.close();
});

test('an unreachable relay: "Нет связи с сервером"', async () => {
  const { context, page } = await relayPage({ bypassCSP: true });
  // Same page, but the relay's address no longer answers.
  await page.evaluate(() => (server = 'http://127.0.0.1:9'));
  await page.fill('#c-id', '123');
  await page.fill('#c-pass', 'x');
  await page.click('#c-go');
  await page.waitForFunction(() => !document.getElementById('c-go').disabled);
  assert.deepEqual(await line(page), { text: 'Нет связи с сервером', ok: false });
  // A server text that gives no WebSocket URL leaves the form usable.
  // (The browser may take it as an address relative to the page and try it, so wait for the end.)
  await page.evaluate(() => (server = 'not a url'));
  await page.click('#c-go');
  await page.waitForFunction(() => !document.getElementById('c-go').disabled);
  assert.deepEqual(await line(page), { text: 'Нет связи с сервером', ok: false });
  assert.equal(await page.locator('#c-go').isEnabled(), true);
  await context.close();
});

// Answers the relay does not give on demand, from a scripted viewer endpoint on 127.0.0.1.
test('relay answers: close without error, error without msg, junk text', async () => {
  const srv = http.createServer((q, r) => r.end());
  const wss = new WebSocketServer({ server: srv });
  let script = null;
  wss.on('connection', (ws) => ws.on('message', () => script(ws)));
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${srv.address().port}`;

  const { context, page } = await relayPage({ bypassCSP: true });
  await page.evaluate((b) => (server = b), base);
  const cases = [
    [(ws) => ws.close(), 'Соединение закрыто'],
    [(ws) => { ws.send('{"t":"error"}'); setTimeout(() => ws.close(), 50); }, ''],
    [(ws) => { ws.send('{"t":"error","msg":"<b>занято</b>"}'); setTimeout(() => ws.close(), 50); }, '<b>занято</b>'],
    [(ws) => { ws.send('not json'); ws.send('null'); ws.send('{"t":"what"}'); setTimeout(() => ws.close(), 50); }, 'Соединение закрыто'],
    [(ws) => ws.send('{"t":"bye"}'), 'Хост завершил сеанс'],
  ];
  for (const [answer, text] of cases) {
    script = answer;
    await page.fill('#c-id', '123');
    await page.fill('#c-pass', 'x');
    await page.click('#c-go');
    await page.waitForFunction(() => !document.getElementById('c-go').disabled);
    assert.deepEqual(await line(page), { text, ok: false }, text);
    assert.equal(await page.locator('#c-msg b').count(), 0);
  }
  await context.close();
  for (const c of wss.clients) c.terminate();
  await new Promise((r) => srv.close(r));
});

test('a relay error during a session is shown in the bar, and on the line once it ends', async () => {
  const srv = http.createServer((q, r) => r.end());
  const wss = new WebSocketServer({ server: srv });
  const word = 'ошибка'.repeat(70);
  wss.on('connection', (ws) => ws.once('message', () => ws.send('{"t":"ready"}')));
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { context, page } = await relayPage({ bypassCSP: true, viewport: { width: 420, height: 380 } });
  await page.evaluate((b) => (server = b), `http://127.0.0.1:${srv.address().port}`);
  await page.fill('#c-id', '123');
  await page.fill('#c-pass', 'x');
  await page.click('#c-go');
  await page.waitForSelector('#viewer:not([hidden])');
  // Past the bar's first seconds, when it is out of sight.
  await page.waitForSelector('#bar.show', { state: 'detached', timeout: limit(10000) });
  for (const c of wss.clients) c.send(JSON.stringify({ t: 'error', msg: word }));
  await eventually(() => page.evaluate(() => $('v-status').textContent !== 'tovalin'), 'the text in the bar');
  await eventually(() => page.evaluate(() => $('bar').getBoundingClientRect().top === 0), 'the bar to slide in');
  const bar = await page.evaluate(() => {
    const r = $('bar').getBoundingClientRect();
    return { text: $('v-status').textContent, top: r.top, left: r.left, right: r.right, width: innerWidth };
  });
  assert.equal(bar.text, word);
  assert.ok(bar.left >= 0 && bar.right <= bar.width, JSON.stringify(bar));
  await page.waitForTimeout(3000);
  assert.equal(await page.evaluate(() => $('bar').getBoundingClientRect().top), 0);
  for (const c of wss.clients) c.close();
  await page.waitForSelector('#viewer', { state: 'hidden' });
  assert.deepEqual(await line(page), { text: word, ok: false });
  await context.close();
  await new Promise((r) => srv.close(r));
});

test('screenshot of the connect form', async () => {
  const { context, page } = await relayPage();
  await page.fill('#c-id', '123');
  await page.screenshot({ path: path.join(OUT, 'connect.png'), fullPage: true });
  await context.close();
});
