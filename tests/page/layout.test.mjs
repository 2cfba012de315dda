// The page at the window sizes it meets: the agent's minimum, a phone, a desktop. Nothing
// overlaps, nothing is wider than the viewport, and a connection request is in sight.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { launch, desktopPage, hostView, eventually, OUT, WEB } from './lib/browser.mjs';
import { startRelay } from './lib/relay.mjs';

const SIZES = [
  [360, 640],
  [420, 380],
  [1280, 720],
];
// A word of 400 characters, as a relay or a host may send.
const WORD = 'щ'.repeat(400);

let browser;
before(async () => {
  browser = await launch();
  await mkdir(OUT, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// Rectangles of the elements with these ids (null when not displayed), and the page's width.
const geometry = (page, ids) =>
  page.evaluate((ids) => {
    const out = { vw: innerWidth, vh: innerHeight, scrollWidth: document.documentElement.scrollWidth };
    for (const id of ids) {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      out[id] = r.width || r.height ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom } : null;
    }
    return out;
  }, ids);

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

function assertInside(g, ids, label) {
  assert.ok(g.scrollWidth <= g.vw, `${label}: the page is ${g.scrollWidth} px wide`);
  for (const id of ids) {
    const r = g[id];
    assert.ok(r, `${label}: #${id} is shown`);
    assert.ok(r.left >= 0 && r.right <= g.vw + 0.5, `${label}: #${id} ${JSON.stringify(r)}`);
  }
}

test('the host panel keeps long words from elsewhere inside the window', async () => {
  for (const [width, height] of SIZES) {
    const label = `${width}x${height}`;
    const { context, page } = await desktopPage(browser);
    await page.setViewportSize({ width, height });
    await page.waitForFunction(() => document.getElementById('h-id').textContent !== '—');
    await page.evaluate(
      (v) => window.__shell.emit('host:state', v),
      hostView({ error: WORD, pending: WORD }),
    );
    assertInside(await geometry(page, ['h-msg', 'h-ip', 'h-pending']), ['h-msg', 'h-ip', 'h-pending'], label);
    await page.click('#tabs button[data-tab="connect"]');
    await page.evaluate((w) => msg(w), WORD);
    assertInside(await geometry(page, ['c-msg', 'connect-form']), ['c-msg', 'connect-form'], label);
    await context.close();
  }
});

test('a connection request that arrives is brought into sight, also from the other tab', async () => {
  const { context, page } = await desktopPage(browser);
  await page.setViewportSize({ width: 420, height: 380 });
  await page.waitForFunction(() => document.getElementById('h-id').textContent !== '—');
  await page.click('#tabs button[data-tab="connect"]');
  await page.evaluate((v) => window.__shell.emit('host:state', v), hostView({ pending: '192.0.2.7' }));
  const g = await geometry(page, ['h-pending', 'h-allow']);
  assert.ok(g['h-allow'], '"Разрешить" is shown');
  assert.ok(g['h-allow'].top >= 0 && g['h-allow'].bottom <= g.vh, JSON.stringify(g));
  assert.ok(g['h-pending'].top >= 0 && g['h-pending'].bottom <= g.vh, JSON.stringify(g));
  await context.close();
});

test('the viewer: dock, share panel and bar side by side at every size', async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const srv = http.createServer((q, r) => r.end());
  const wss = new WebSocketServer({ server: srv });
  wss.on('connection', (ws) => ws.once('message', () => ws.send('{"t":"ready"}')));
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  for (const [width, height] of SIZES) {
    const label = `${width}x${height}`;
    // The relay's page, pointed at a scripted endpoint that opens the viewer at once.
    const context = await browser.newContext({ viewport: { width, height }, bypassCSP: true });
    // The style sheet from the working tree, so that the relay's build need not be fresh.
    await context.route(relay.origin + '/style.css', async (r) =>
      r.fulfill({ contentType: 'text/css', body: await readFile(path.join(WEB, 'style.css')) }));
    const page = await context.newPage();
    await page.goto(relay.origin + '/');
    await page.evaluate((b) => (server = b), `http://127.0.0.1:${srv.address().port}`);
    await page.fill('#c-id', '123');
    await page.fill('#c-pass', 'x');
    await page.click('#c-go');
    await page.waitForSelector('#viewer:not([hidden])');
    await page.click('#d-share');
    for (const c of wss.clients) c.send(JSON.stringify({ t: 'error', msg: WORD }));
    await eventually(() => page.evaluate(() => $('v-status').textContent !== 'tovalin'), 'the error in the bar');
    await eventually(() => page.evaluate(() => $('bar').getBoundingClientRect().top === 0), 'the bar in sight');
    const ids = ['dock', 'd-control', 'd-share', 'share', 'sh-in', 'bar'];
    const g = await geometry(page, ids);
    assertInside(g, ids, label);
    assert.equal(g['d-control'].top, g['d-share'].top, `${label}: the dock is one row`);
    assert.ok(!overlap(g.dock, g.share), `${label}: dock ${JSON.stringify(g.dock)} share ${JSON.stringify(g.share)}`);
    assert.ok(!overlap(g.bar, g.share), `${label}: bar ${JSON.stringify(g.bar)} share ${JSON.stringify(g.share)}`);
    // The whole placeholder fits: the same text as content needs no scrolling.
    const cut = await page.evaluate(() => {
      const area = $('sh-in');
      area.value = area.placeholder;
      const over = area.scrollHeight - area.clientHeight;
      area.value = '';
      return over;
    });
    assert.ok(cut <= 0, `${label}: the placeholder is cut by ${cut} px`);
    await page.screenshot({ path: path.join(OUT, `viewer-${label}.png`) });
    await context.close();
  }
  for (const c of wss.clients) c.terminate();
  await new Promise((r) => srv.close(r));
});
