// The host's side end to end: registration and its settings file, a viewer's request allowed or
// denied in the agent's own window, and the faults it must get over by itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { World, PASS, screenshotPath } from './lib/world.mjs';
import { until } from './lib/procs.mjs';
import { fold } from './lib/window.mjs';
import { limit } from '../page/lib/limits.mjs';

let w;
let id;
let pass = PASS;

before(async () => {
  w = await World.start('host', { seed: { passcode: PASS, auto_approve: false, enabled: true } });
  // Tall enough that the request card is on screen below the settings.
  await w.window.resize(960, 1000);
}, { timeout: limit(60000) });

after(async () => {
  await w?.stop();
}, { timeout: limit(30000) });

// The "error" texts the relay sent to a viewer page, in order.
function relayErrors(viewer) {
  const errors = [];
  viewer.page.on('websocket', (ws) =>
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload !== 'string') return;
      try {
        const m = JSON.parse(payload);
        if (m.t === 'error') errors.push(m.msg);
      } catch {}
    }),
  );
  return errors;
}

test('the host registers, comes online and keeps its secret and passcode protected', { timeout: limit(30000) }, async () => {
  id = await w.registeredId();
  assert.ok(id >= 0 && id <= 999, `a three-digit computer ID, got ${id}`);

  await until(async () => w.window.dotOn(await w.window.shot()), 'the status dot to turn green', 10000, 150);

  const text = await readFile(w.home.configFile, 'utf8');
  const cfg = JSON.parse(text);
  assert.equal(cfg.server, w.relay.origin);
  assert.ok(!text.includes(PASS), 'the passcode is not in the file in clear');
  for (const key of ['secret', 'passcode']) {
    const v = cfg[key];
    assert.equal(typeof v, 'string', key);
    assert.match(v, /^[A-Za-z0-9+/]+={0,2}$/, `${key} is stored as base64`);
    const bytes = Buffer.from(v, 'base64');
    assert.ok(!/[0-9a-f]{32}/.test(bytes.toString('latin1')), `${key} does not hold the relay's hex secret in clear`);
    assert.ok(!bytes.toString('utf8').includes(PASS), `${key} does not hold the passcode in clear`);
  }
  // The relay's secret is 64 hex digits; protected, it carries a nonce and a tag besides.
  assert.ok(Buffer.from(cfg.secret, 'base64').length > 64);
});

test('a request denied in the host window shows the relay\'s refusal to the viewer', { timeout: limit(45000) }, async () => {
  const v = await w.viewer();
  const errors = relayErrors(v);
  const before = await w.window.shot();
  await v.connect(id, PASS);
  const allow = await w.window.waitForRequest(before);

  const file = screenshotPath('host-panel.png');
  if (file) await w.window.screenshot(file);

  await w.window.deny(allow);
  await until(async () => errors.length > 0, "the relay's refusal", 10000);
  await until(async () => (await v.message()) === errors[0], 'the refusal in the message line', 5000);
  assert.equal(await v.viewing(), false);
  await until(() => v.page.isEnabled('#c-go'), 'the connect button to come back', 5000);
  // The request card is gone from the host window.
  await until(async () => !w.window.primaryButtons(await w.window.shot()).some((b) => Math.abs(b.y0 - allow.y0) < 4),
    'the request card to close', 5000, 150);
});

test('a request allowed in the host window opens the viewer with the picture', { timeout: limit(45000) }, async () => {
  const v = w.viewers[0];
  const before = await w.window.shot();
  await v.connect(id, PASS);
  const allow = await w.window.waitForRequest(before);
  await w.window.allow(allow);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: limit(10000) });
  const size = await v.firstFrame();
  assert.deepEqual(size, { width: w.desktop.width, height: w.desktop.height });
  await until(async () => (await w.window.text()).includes(fold('Идёт сеанс')), 'the host to show "Идёт сеанс"', 10000, 300);
});

test('a viewer that vanishes mid-session leaves the host online with no viewer', { timeout: limit(45000) }, async () => {
  const v = w.viewers[0];
  assert.ok(await v.viewing());
  await v.vanish();
  w.forget(v);
  const text = await until(async () => {
    const t = await w.window.text();
    return t.includes(fold('В сети, ждёт подключения')) ? t : null;
  }, 'the host to show "В сети, ждёт подключения"', 15000, 300);
  assert.ok(!text.includes(fold('Идёт сеанс')));
  assert.ok(w.window.dotOn(await w.window.shot()));
});

test('a passcode typed into the host window replaces the old one at the relay', { timeout: limit(45000) }, async () => {
  const before = JSON.parse(await readFile(w.home.configFile, 'utf8')).passcode;
  // "Сохранить" is the first primary button below the tabs.
  const save = w.window.primaryButtons(await w.window.shot()).find((b) => b.y0 > 100);
  const fresh = 'fresh-pass-7';
  await w.window.savePasscode(save, fresh);
  await until(async () => JSON.parse(await readFile(w.home.configFile, 'utf8')).passcode !== before, 'the new passcode to be saved', 5000, 100);
  assert.ok(!(await readFile(w.home.configFile, 'utf8')).includes(fresh), 'saved protected');

  // The old one refused is the sign that the relay has the new one.
  const old = await w.viewer();
  const errors = relayErrors(old);
  await old.connect(id, PASS);
  await until(async () => errors.length > 0, 'the old passcode to be refused', 10000);
  assert.equal(await old.viewing(), false);

  pass = fresh;
  const v = await w.viewer();
  const shot = await w.window.shot();
  await v.connect(id, pass);
  await w.window.deny(await w.window.waitForRequest(shot));
});

test('a killed relay shows the error, and the host is back online within 4 s of its restart', { timeout: limit(60000) }, async (t) => {
  await w.procs.kill(w.relay.proc);
  await until(async () => {
    const img = await w.window.shot();
    return w.window.errorShown(img) && !w.window.dotOn(img);
  }, 'the host to show the lost relay', 15000, 150);
  const shown = await w.window.text();
  assert.ok(shown.includes(fold('Подключаюсь к серверу')), `status while the relay is away: ${shown}`);

  // Let the agent fail at least one reconnection against the closed port.
  await new Promise((r) => setTimeout(r, 3500));
  await w.restartRelay();
  const restarted = Date.now();
  await until(async () => {
    const img = await w.window.shot();
    return w.window.dotOn(img) && !w.window.errorShown(img);
  }, 'the host to come back online', 10000, 100);
  const took = Date.now() - restarted;
  t.diagnostic(`back online ${took} ms after the relay's restart`);
  // The agent's 3 s between attempts, and for the rest the machine's time, however busy.
  assert.ok(took <= 3000 + limit(2000), `back online ${took} ms after the relay's restart`);

  // And the relay knows it again: a viewer's request reaches the host window.
  const v = await w.viewer();
  const before = await w.window.shot();
  await v.connect(id, pass);
  const allow = await w.window.waitForRequest(before);
  await w.window.deny(allow);
});
