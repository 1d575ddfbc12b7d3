// A scratch copy of templates/ and static/ for servers whose tests write files
// there (uploaded logos), so the checkout stays clean:
//
//   const home = makeScratchHome();
//   const server = await startServer({ env: { POS_HOME: home.dir } });
//   after(() => { server.stop(); home.remove(); });
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

export function makeScratchHome() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-home-'));
  for (const folder of ['templates', 'static']) {
    cpSync(path.join(repoRoot, folder), path.join(dir, folder), { recursive: true });
  }
  return { dir, images: path.join(dir, 'static', 'images'), remove: () => rmSync(dir, { recursive: true, force: true }) };
}
