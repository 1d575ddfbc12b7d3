// Bootstrap brings a Node.js of at least 20 into the project when the machine's is
// older (Debian 12 ships 18), with the npm made for it, and the test command runs on
// it. Debian's npm runs only on Debian's own node: it must never be handed the other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { projectCopy } from '../lib/project_copy.mjs';

// The npm of the node running these tests, as a script for `node` to run.
function npmScript() {
  const candidates = [path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js')];
  const onPath = spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).stdout.trim();
  if (onPath) candidates.push(realpathSync(onPath));
  return candidates.find((file) => file.endsWith('.js') && existsSync(file));
}

// A folder to put first on PATH with a `node` that says it is 18.20.4 and an `npm`
// that, like Debian 12's, runs only on that node (`#!/usr/bin/env node`): on any
// other it fails as Debian's does, unable to find its own modules.
function debianLikeNode() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-old-node-'));
  writeFileSync(path.join(dir, 'old-version.cjs'),
    "Object.defineProperty(process, 'version', { value: 'v18.20.4' });\n" +
    "Object.defineProperty(process.versions, 'node', { value: '18.20.4' });\n");
  writeFileSync(path.join(dir, 'node'),
    '#!/bin/sh\n' +
    '[ "$1" = --version ] && { echo v18.20.4; exit 0; }\n' +
    `exec '${process.execPath}' --require '${dir}/old-version.cjs' "$@"\n`);
  writeFileSync(path.join(dir, 'npm'),
    '#!/bin/sh\n' +
    `[ "$(node --version)" = v18.20.4 ] && exec node '${npmScript()}' "$@"\n` +
    "echo \"Error: Cannot find module 'semver/functions/satisfies'\" >&2\n" +
    'exit 7\n');
  chmodSync(path.join(dir, 'node'), 0o755);
  chmodSync(path.join(dir, 'npm'), 0o755);
  return dir;
}

// The node and npm that scripts/test runs on, after bootstrap, in PROJECT.
function testCommandTools(project, env) {
  const chosen = spawnSync('bash', ['-c',
    'ROOT="$1"; . "$ROOT/scripts/lib/node.sh"; use_project_node; command -v node; node -p process.versions.node; command -v npm; npm --version',
    '-', project.dir], { env, encoding: 'utf8' });
  assert.equal(chosen.status, 0, chosen.stderr);
  const [where, version, npm] = chosen.stdout.trim().split('\n');
  return { where, major: Number(version.split('.')[0]), npm };
}

const unreachable = /ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ENETUNREACH/;
// A bootstrap that fetches takes a minute or so. One that stalls is ended by `timeout`
// with the downloads it started (spawnSync's own timeout would end bootstrap alone and
// leave them running).
const bootstrap = (project, env, seconds = 600) =>
  spawnSync('timeout', ['--kill-after=10', String(seconds), project.script('bootstrap')], { env, encoding: 'utf8' });
const filled = (dir) => existsSync(dir) && readdirSync(dir).length > 0;

test('bootstrap leaves a recent Node.js alone and joins an older one with its own and its npm, which the tests then use', async (t) => {
  if (!npmScript()) return t.skip('no npm script beside this node to stand in for Debian\'s');
  const old = debianLikeNode();
  t.after(() => rmSync(old, { recursive: true, force: true }));
  const cases = [
    { name: 'the machine has Node.js 20 or later', path: process.env.PATH, fetched: false, fresh: [] },
    {
      name: 'an older node and an npm that runs only on it come first on PATH, in a new clone',
      path: `${old}:${process.env.PATH}`, fetched: true, fresh: ['node_modules', 'static/vendor'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t2) => {
      const project = projectCopy({ fresh: c.fresh });
      try {
        const env = { ...process.env, PATH: c.path };
        const boot = bootstrap(project, env);
        if (boot.status !== 0 && unreachable.test(boot.stderr)) {
          return t2.skip('the npm registry is out of reach from here');
        }
        assert.equal(boot.status, 0, boot.stderr);
        assert.ok(filled(path.join(project.dir, 'node_modules')), 'node_modules is empty');
        assert.ok(filled(path.join(project.dir, 'static', 'vendor')), 'static/vendor is empty');
        const ownBin = path.join(project.dir, '.tools', 'node', 'bin');
        assert.equal(existsSync(path.join(ownBin, 'node')), c.fetched, boot.stderr);
        const used = testCommandTools(project, env);
        assert.ok(used.major >= 20, `the tests would run on Node.js ${used.major}`);
        if (c.fetched) {
          assert.equal(used.where, path.join(ownBin, 'node'));
          assert.equal(used.npm, path.join(ownBin, 'npm'));
        }
        // A second bootstrap finds it there and fetches nothing.
        const again = bootstrap(project, env, 300);
        assert.equal(again.status, 0, again.stderr);
        assert.doesNotMatch(again.stderr, /fetching/);

        if (!c.fetched) return;
        // A .tools/node left by an earlier bootstrap, which brought node alone: the
        // next bootstrap brings npm beside it and installs the npm packages with it.
        for (const entry of ['bin/npm', 'bin/npx', 'lib']) {
          rmSync(path.join(project.dir, '.tools', 'node', entry), { recursive: true, force: true });
        }
        rmSync(path.join(project.dir, 'node_modules'), { recursive: true, force: true });
        const repaired = bootstrap(project, env);
        assert.equal(repaired.status, 0, repaired.stderr);
        assert.match(repaired.stderr, /fetching/);
        assert.ok(filled(path.join(project.dir, 'node_modules')), 'node_modules is empty after the repair');
      } finally {
        project.remove();
      }
    });
  }
});
