// The agent's window thread while its page hands the shell a big message: the window's own
// viewer gets a 10 MB image that the remote host copied, the page passes it on through the
// bridge as clip_write, and the window answers pings from outside all the while. Texts
// copied right after such an image reach the clipboard after it, never before.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, PASS } from './lib/world.mjs';
import { until } from './lib/procs.mjs';
import { noisePng } from './lib/png.mjs';
import { WindowPing, now } from './lib/wmping.mjs';
import { ScriptedHost } from '../page/lib/relay.mjs';
import { limit } from '../page/lib/limits.mjs';

const T_CLIP_TEXT = 3;
const T_CLIP_PNG = 4;
const MAX_PNG = 10485760;
let w, host;

after(async () => {
  host?.close();
  await w?.stop();
}, { timeout: limit(30000) });

test('the window answers pings while its page hands over a 10 MB copied image, and the image reaches the clipboard', { timeout: limit(120000) }, async () => {
  w = await World.start('window-thread', { seed: { passcode: PASS, auto_approve: false, enabled: true } });
  host = await ScriptedHost.start(w.relay.origin, 'big-clip-1');
  await w.window.connectViewer(host);
  const png = noisePng(1850, 1850);
  assert.ok(png.length > 10e6 && png.length <= MAX_PNG, `${png.length} bytes`);

  const ping = await WindowPing.start(w.desktop, w.window.win);
  const owners = ping.owners.length;
  const sent = now();
  host.send(Buffer.concat([Buffer.from([T_CLIP_PNG]), png]));
  await until(() => ping.owners.length > owners, 'the agent to take the clipboard', 60000, 20);
  const landed = ping.owners[owners];
  await ping.answeredAfter(landed);
  const pasted = await w.desktop.paste('image/png', true);
  assert.ok(pasted && Buffer.compare(pasted, png) === 0, `the clipboard holds the image (${pasted?.length} bytes)`);
  assert.ok(ping.answeredWithin(sent, landed) > 0, 'the window answered while the image was on its way');
  console.log(`# worst ping round trip ${ping.worst(sent, landed).toFixed(1)} ms; on the clipboard ${(landed - sent).toFixed(0)} ms after the host sent it`);
  await ping.stop();
});

test('a 10 MB image and then 20 short texts from the host: the clipboard ends with the last text', { timeout: 120000 }, async () => {
  const ping = await WindowPing.start(w.desktop, w.window.win, 50);
  const owners = ping.owners.length;
  host.send(Buffer.concat([Buffer.from([T_CLIP_PNG]), noisePng(1850, 1850)]));
  for (let i = 1; i <= 20; i++) host.send(Buffer.concat([Buffer.from([T_CLIP_TEXT]), Buffer.from(`copy ${i}`)]));
  // Each write takes the clipboard anew.
  await until(() => ping.owners.length >= owners + 21, 'all 21 writes', 90000, 50);
  assert.equal(await w.desktop.paste(), 'copy 20');
  await ping.stop();
});
