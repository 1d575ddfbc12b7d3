// A copy of the project for the tests of its scripts: every entry a link to the
// real one except var/ and .tools/, which the scripts make afresh, so that they
// run as in a new clone and leave the real project's folders alone. Paths named in
// `fresh` (such as 'node_modules' or 'static/vendor') are left out too, for the
// scripts to make; the folders above them become real folders of links.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

const OWN = ['var', '.tools', '.git'];

function linkEntries(from, to, rel, leftOut) {
  for (const entry of readdirSync(from)) {
    const relPath = rel ? `${rel}/${entry}` : entry;
    if (leftOut.includes(relPath)) continue;
    if (leftOut.some((p) => p.startsWith(`${relPath}/`))) {
      mkdirSync(path.join(to, entry));
      linkEntries(path.join(from, entry), path.join(to, entry), relPath, leftOut);
    } else {
      symlinkSync(path.join(from, entry), path.join(to, entry));
    }
  }
}

export function projectCopy({ fresh = [] } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-project-'));
  linkEntries(repoRoot, dir, '', [...OWN, ...fresh]);
  return {
    dir,
    script: (name) => path.join(dir, 'scripts', name),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
