// What a running server holds, read from /proc: the files it keeps open after
// deleting them, and its connections on a port.
import { readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';

/**
 * The files under `dir` that process `pid` holds open though they are deleted (an
 * unlinked temporary file), each as { fd, size } in bytes.
 */
export function deletedFilesUnder(pid, dir) {
  const files = [];
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return files; }
  for (const fd of fds) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (!target.startsWith(`${dir}/`) || !target.endsWith(' (deleted)')) continue;
      files.push({ fd: Number(fd), size: statSync(`/proc/${pid}/fd/${fd}`).size });
    } catch {
      // closed meanwhile
    }
  }
  return files;
}

// TCP states in /proc/net/tcp: established, and closed by the client but not yet by
// the server. Both still hold a seat of the server's.
const OPEN_STATES = new Set(['01', '08']);

/** The server side's open connections on local port `port` (from any process). */
export function openConnectionsOn(port) {
  let count = 0;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && OPEN_STATES.has(f[3]) && parseInt(f[1].split(':')[1], 16) === port) count++;
    }
  }
  return count;
}
