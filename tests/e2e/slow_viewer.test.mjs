// A viewer on a slow downlink, through the real relay: while its partner drains, the relay
// leaves the host unread, and that pause must cost neither the host's link nor its image.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PASS } from './lib/world.mjs';
import { sleep } from './lib/procs.mjs';
import { throttledWorld } from './lib/throttle.mjs';
import { recordStream } from './lib/stream.mjs';
import { noisePicture } from './lib/png.mjs';

const DOWN = 125000; // 1 Mbit/s

let w, hostPath, down, probe, id;

before(async () => {
  // The host's path is unthrottled: there only to see whether the agent ever connects anew.
  ({ w, host: hostPath, down, id, probe } = await throttledWorld('slow-viewer', { host: { name: 'host-path' }, down: DOWN }));
}, { timeout: 90000 });

after(async () => {
  await w?.stop();
}, { timeout: 30000 });

test('a viewer at 1 Mbit/s down gets a ~10 MiB host image whole while the screen scrolls, and the host keeps its link', { timeout: 300000 }, async (tc) => {
  const v = await w.viewer();
  await v.page.goto(down.origin + '/');
  const stream = await recordStream(v);
  await v.connect(id, PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: 30000 });
  await v.firstFrame(60000);
  try {
    await probe.command('focus');
    await probe.command('animate 30 scroll');
    const mark = hostPath.mark();
    // Noise: the agent's RGBA PNG of it is about 9.6 MiB, under the 10 MiB limit.
    const pic = noisePicture(1700, 1700);
    const t0 = Date.now();
    await w.desktop.copy(pic.png, 'image/png');
    // The link alone needs some 80 s for it, and the video shares the link: given up after
    // 200 s, or as soon as either side loses its connection. The agent gives up a link 20 s
    // after the relay last spoke: kept, it had the relay's answers while it was left unread.
    const end = Date.now() + 200000;
    let got;
    for (;;) {
      got = (await stream.images()).find((i) => i.rgbSha === pic.rgbSha);
      const since = hostPath.events.slice(mark);
      assert.equal(since.filter((e) => e.ev === 'accept' || e.ev === 'close').length, 0,
        `the agent kept its link (${((Date.now() - t0) / 1000).toFixed(0)} s after the copy)`);
      assert.ok(await v.viewing(), `the viewer is still in the session (${((Date.now() - t0) / 1000).toFixed(0)} s after the copy): ` +
        `"${await v.message()}", ${JSON.stringify(stream.texts.slice(-3))}`);
      if (got) break;
      assert.ok(Date.now() < end, 'the image whole at the viewer within 200 s');
      await sleep(1000);
    }
    tc.diagnostic(`${got.size} bytes in ${(got.at - t0) / 1000} s, ${stream.frames.length} video frames`);
  } finally {
    await probe.command('still');
    await v.close();
    w.forget(v);
  }
});
