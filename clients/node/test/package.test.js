// The client as a host gets it: packed with npm pack, installed from the
// tarball into a folder of its own (offline: the client has no
// dependencies), finding the service the way an installed copy must.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { defaultBinary } from '../index.js';

const here = fileURLToPath(new URL('..', import.meta.url));
const fake = fileURLToPath(new URL('./fake-service.js', import.meta.url));
const builtService = defaultBinary();
const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' });

// The environment without ZO_TTS_BINARY, with `path` first on PATH and `set` added.
function environment(path, set = {}) {
  const env = { ...process.env, ...set };
  if (!('ZO_TTS_BINARY' in set)) delete env.ZO_TTS_BINARY;
  if (path) env.PATH = `${path}:${env.PATH}`;
  return env;
}

// Runs `script` as an ES module in `cwd` and parses the JSON line it prints.
function runModule(cwd, script, env) {
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd, env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// Starts the service the package finds by itself, lists its voices and speaks.
const speakScript = (from) => `
  import { ZoTts, defaultBinary } from ${JSON.stringify(from)};
  const tts = await ZoTts.start();
  const voices = await tts.voices();
  const spoken = await tts.speak({ text: 'Hello.', voice: voices.at(-1).id === 'fake:voice' ? 'fake:voice' : 'flite:cmu_us_kal' });
  await tts.close();
  console.log(JSON.stringify({ binary: defaultBinary(), first: voices[0].id, riff: spoken.wav.toString('latin1', 0, 4),
                               rate: spoken.wav.readUInt32LE(24) }));`;

describe('the packed client, installed elsewhere', { skip: npm.status !== 0 && 'npm is not installed' }, () => {
  let dir;
  let app;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), 'zo-tts-node-'));
    const cache = join(dir, 'npm-cache');
    const packed = spawnSync('npm', ['pack', '--json', '--pack-destination', dir, '--cache', cache], {
      cwd: here,
      encoding: 'utf8',
    });
    assert.equal(packed.status, 0, packed.stderr);
    const tarball = join(dir, JSON.parse(packed.stdout)[0].filename);
    app = join(dir, 'app');
    mkdirSync(app);
    const installed = spawnSync(
      'npm',
      ['install', '--offline', '--no-audit', '--no-fund', '--cache', cache, tarball],
      { cwd: app, encoding: 'utf8' },
    );
    assert.equal(installed.status, 0, installed.stderr);

    // Two folders to put on PATH: one with a stand-in zo-tts, one with the
    // built service (a link: it finds its worker beside the file it is).
    mkdirSync(join(dir, 'fake-bin'));
    writeFileSync(join(dir, 'fake-bin', 'zo-tts'), `#!/bin/sh\nexec '${process.execPath}' '${fake}' speaks\n`);
    chmodSync(join(dir, 'fake-bin', 'zo-tts'), 0o755);
    // A host's own build/ beside its node_modules is not the service's.
    mkdirSync(join(app, 'build'));
    writeFileSync(join(app, 'build', 'zo-tts'), '#!/bin/sh\nexit 3\n');
    chmodSync(join(app, 'build', 'zo-tts'), 0o755);
    mkdirSync(join(dir, 'service-bin'));
    symlinkSync(builtService, join(dir, 'service-bin', 'zo-tts'));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  it('holds the module, its types, its README and the licence', () => {
    const listed = runModule(app, `
      import { readdirSync } from 'node:fs';
      console.log(JSON.stringify(readdirSync('node_modules/zo-tts').sort()));`, environment());
    assert.deepEqual(listed, ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'package.json']);
    // The packed licence is the project's, word for word.
    assert.equal(
      readFileSync(join(app, 'node_modules', 'zo-tts', 'LICENSE'), 'utf8'),
      readFileSync(join(here, '..', '..', 'LICENSE'), 'utf8'),
    );
  });

  it('starts the zo-tts it finds on PATH and speaks', () => {
    const cases = [
      { what: 'a stand-in', path: join(dir, 'fake-bin'), first: 'fake:voice', rate: 16000 },
      { what: 'the built service', path: join(dir, 'service-bin'), first: 'flite:cmu_us_slt', rate: 8000 },
    ];
    for (const c of cases) {
      const result = runModule(app, speakScript('zo-tts'), environment(c.path));
      assert.deepEqual(result, { binary: 'zo-tts', first: c.first, riff: 'RIFF', rate: c.rate }, c.what);
    }
  });

  it('takes $ZO_TTS_BINARY before PATH, and a checkout copy takes its build before PATH', () => {
    const checkout = join(here, 'index.js');
    // The checkout's own build, which may not be the one under test.
    const checkoutBuild = join(here, '..', '..', 'build', 'zo-tts');
    const inCheckout = existsSync(checkoutBuild)
      ? { binary: checkoutBuild, first: 'flite:cmu_us_slt' }
      : { binary: 'zo-tts', first: 'fake:voice' };
    const cases = [
      { what: 'installed, no variable', cwd: () => app, from: 'zo-tts', set: {}, binary: 'zo-tts', first: 'fake:voice' },
      { what: 'installed, the variable', cwd: () => app, from: 'zo-tts', set: { ZO_TTS_BINARY: builtService },
        binary: builtService, first: 'flite:cmu_us_slt' },
      { what: 'in the checkout', cwd: () => here, from: checkout, set: {}, ...inCheckout },
    ];
    for (const c of cases) {
      const result = runModule(c.cwd(), speakScript(c.from), environment(join(dir, 'fake-bin'), c.set));
      assert.equal(result.binary, c.binary, c.what);
      assert.equal(result.first, c.first, c.what);
    }
  });
});
