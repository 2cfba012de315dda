// Received files on a real agent: a save cut short by the agent's death leaves nothing under
// the file's name, and the next run clears what it left.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readdir, stat } from 'node:fs/promises';
import path from 'node:path';
import { World, PASS } from './lib/world.mjs';
import { until } from './lib/procs.mjs';
import { limit } from '../page/lib/limits.mjs';

const LIMIT = 8 << 20;
let w;

after(async () => {
  await w?.stop();
}, { timeout: limit(30000) });

async function sendFile(name, data) {
  const v = await w.viewer();
  await v.connect(await w.registeredId(), PASS);
  await v.page.waitForSelector('#viewer:not([hidden])', { timeout: limit(15000) });
  await v.page.click('#d-share');
  await v.page.setInputFiles('#sh-pick', { name, mimeType: 'application/octet-stream', buffer: data }, { timeout: limit(60000) });
  return v;
}

test('an agent that dies while writing a file leaves no file under its name', { timeout: limit(90000) }, async () => {
  w = await World.start('files', {
    seed: { passcode: PASS, auto_approve: true, enabled: true },
    agent: { fileSizeLimit: LIMIT },
  });
  const folder = path.join(w.home.downloads, 'tovalin');
  const v = await sendFile('report.pdf', randomBytes(LIMIT + (1 << 20)));
  await until(async () => w.agent.proc.exitCode !== null || w.agent.proc.signalCode !== null,
    'the agent to die at its file size limit', 30000, 100);
  w.forget(v);
  await v.close();
  const left = await readdir(folder);
  assert.ok(!left.includes('report.pdf'), `a cut save left ${left.join(', ')}`);
  assert.equal(left.length, 1, `one partial file of the cut save, found ${left.join(', ')}`);
  assert.ok(left[0].startsWith('.'), 'the partial file is hidden');

  await w.restartAgent();
  const data = randomBytes(1000);
  await sendFile('report.pdf', data);
  const saved = path.join(folder, 'report.pdf');
  await until(async () => (await stat(saved).catch(() => null))?.size === data.length, `${saved} saved whole`, 20000, 100);
  assert.deepEqual(await readdir(folder), ['report.pdf'], 'the leftover of the cut save was removed');
});
