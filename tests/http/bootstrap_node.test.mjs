// Bootstrap brings a Node.js of at least 20 into the project when the machine's is
// older (Debian 12 ships 18), and the test command runs on it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { projectCopy } from '../lib/project_copy.mjs';

// A `node` that says it is 18.20.4, in a folder of its own to put first on PATH.
function olderNode() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-old-node-'));
  writeFileSync(path.join(dir, 'old-version.cjs'),
    "Object.defineProperty(process, 'version', { value: 'v18.20.4' });\n" +
    "Object.defineProperty(process.versions, 'node', { value: '18.20.4' });\n");
  writeFileSync(path.join(dir, 'node'),
    '#!/bin/sh\n' +
    '[ "$1" = --version ] && { echo v18.20.4; exit 0; }\n' +
    `exec '${process.execPath}' --require '${dir}/old-version.cjs' "$@"\n`);
  chmodSync(path.join(dir, 'node'), 0o755);
  return dir;
}

// The node that scripts/test runs its tests on, after bootstrap, in PROJECT.
function testCommandNode(project, env) {
  const chosen = spawnSync('bash', ['-c', 'ROOT="$1"; . "$ROOT/scripts/lib/node.sh"; use_project_node; command -v node; node -p process.versions.node', '-', project.dir], { env, encoding: 'utf8' });
  assert.equal(chosen.status, 0, chosen.stderr);
  const [where, version] = chosen.stdout.trim().split('\n');
  return { where, major: Number(version.split('.')[0]) };
}

test('bootstrap leaves a recent Node.js alone and joins an older one with its own, which the tests then use', async (t) => {
  const old = olderNode();
  t.after(() => rmSync(old, { recursive: true, force: true }));
  const cases = [
    { name: 'the machine has Node.js 20 or later', path: process.env.PATH, fetched: false },
    { name: 'an older node comes first on PATH', path: `${old}:${process.env.PATH}`, fetched: true },
  ];
  for (const c of cases) {
    await t.test(c.name, (t2) => {
      const project = projectCopy();
      try {
        const env = { ...process.env, PATH: c.path };
        const boot = spawnSync(project.script('bootstrap'), [], { env, encoding: 'utf8', timeout: 300_000 });
        if (boot.status !== 0 && /ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ENETUNREACH/.test(boot.stderr)) {
          return t2.skip('the npm registry is out of reach from here');
        }
        assert.equal(boot.status, 0, boot.stderr);
        const own = path.join(project.dir, '.tools', 'node', 'bin', 'node');
        assert.equal(existsSync(own), c.fetched, boot.stderr);
        const used = testCommandNode(project, env);
        assert.ok(used.major >= 20, `the tests would run on Node.js ${used.major}`);
        if (c.fetched) assert.equal(used.where, own);
        // A second bootstrap finds it there and fetches nothing.
        const again = spawnSync(project.script('bootstrap'), [], { env, encoding: 'utf8', timeout: 60_000 });
        assert.equal(again.status, 0, again.stderr);
        assert.doesNotMatch(again.stderr, /fetching/);
      } finally {
        project.remove();
      }
    });
  }
});
