// A copy of the project for the tests of its scripts: every entry a link to the
// real one except var/ and .tools/, which the scripts make afresh, so that they
// run as in a new clone and leave the real project's folders alone.
import { mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

const OWN = new Set(['var', '.tools', '.git']);

export function projectCopy() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-project-'));
  for (const entry of readdirSync(repoRoot)) {
    if (!OWN.has(entry)) symlinkSync(path.join(repoRoot, entry), path.join(dir, entry));
  }
  return {
    dir,
    script: (name) => path.join(dir, 'scripts', name),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
