// A real SMTP server on loopback for the mail tests: tests/lib/smtp_server.py on
// /usr/bin/python3 with aiosmtpd, STARTTLS with a self-signed certificate for
// "localhost" made at start, login required.
//
//   const smtp = await startSmtpServer();            // or { mode: 'no-auth' | 'no-starttls' | 'silent' }
//   after(() => smtp.stop());
//   const server = await startServer({ env: { POS_SMTP_CA_FILE: smtp.caFile } });
//   await server.sql('UPDATE company_settings SET smtp_server = ?, smtp_port = ?', ['localhost', smtp.port]);
//   // ... the server sends mail as smtp.user with smtp.password ...
//   const other = await startSmtpServer({ mode: 'no-auth', certificate: smtp.certificate });
//   const msg = await smtp.nextMessage();           // { mail_from, rcpt_tos, raw, parsed }
//   smtp.header(msg, 'Subject');                      // decoded by Python's mail parser
//   smtp.logins                                       // [{ username, success }, ...]
//
// The server name to store is "localhost" (the name in the certificate), not 127.0.0.1.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { repoRoot } from './harness.mjs';

const PYTHON = '/usr/bin/python3';
const SCRIPT = path.join(repoRoot, 'tests', 'lib', 'smtp_server.py');

/** A self-signed certificate for "localhost" in a new temporary folder: { dir, certFile, keyFile }. */
export function makeLocalhostCertificate() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-smtp-'));
  const certFile = path.join(dir, 'localhost.pem');
  const keyFile = path.join(dir, 'localhost.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', keyFile, '-out', certFile, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
  return { dir, certFile, keyFile };
}

/**
 * Starts the server. options: mode ('normal' | 'no-auth' | 'no-starttls' | 'silent'),
 * user, password (the one login it accepts), certificate (reuse another server's
 * `certificate`, so one POS_SMTP_CA_FILE trusts both).
 * Resolves to { port, caFile, certificate, user, password, messages, logins,
 * nextMessage(timeoutMs), header(msg, name), stop() }.
 */
export async function startSmtpServer({
  mode = 'normal', user = 'sender@example.test', password = 'smtp-secret', certificate,
} = {}) {
  const cert = certificate ?? makeLocalhostCertificate();
  const child = spawn(PYTHON, [SCRIPT, '--mode', mode, '--cert', cert.certFile, '--key', cert.keyFile,
    '--user', user, '--password', password], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });

  const messages = [];
  const logins = [];
  const waiters = new Set();
  let ready;
  const readyPromise = new Promise((resolve, reject) => {
    ready = resolve;
    child.once('error', reject);
    child.once('close', (code) => reject(new Error(`smtp_server.py ended (${code}) before ready:\n${stderr}`)));
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const ev = JSON.parse(line);
    if (ev.event === 'ready') ready(ev.port);
    else if (ev.event === 'login') logins.push(ev);
    else if (ev.event === 'message') messages.push(ev);
    for (const w of waiters) w();
  });
  const port = await readyPromise;
  let taken = 0;

  return {
    port,
    caFile: cert.certFile,
    certificate: cert,
    user,
    password,
    messages,
    logins,
    /** The next message not yet taken; rejects after timeoutMs. */
    nextMessage(timeoutMs = 10_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (messages.length > taken) {
            done();
            resolve(messages[taken++]);
          }
        };
        const timer = setTimeout(() => { done(); reject(new Error('no mail arrived')); }, timeoutMs);
        const done = () => { clearTimeout(timer); waiters.delete(check); };
        waiters.add(check);
        check();
      });
    },
    /** The first header of that name, as the mail parser decoded it. */
    header(msg, name) {
      const h = msg.parsed.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
      return h ? h[1] : undefined;
    },
    async stop() {
      if (child.exitCode === null) {
        const closed = new Promise((r) => child.once('close', r));
        child.kill('SIGTERM');
        await closed;
      }
      if (!certificate) rmSync(cert.dir, { recursive: true, force: true });
    },
  };
}
