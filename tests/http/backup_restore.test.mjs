// The nightly backup (deploy/pos-backup) keeps the uploaded logos beside the dump, and
// the README's restore lines bring both back: a service restored after the loss of its
// machine shows its company logo again. Those for a new machine run as written there,
// where the service is not installed yet; those for its own machine do too. The service's database is `pos` on a MariaDB of
// this test's own, reached as root through its socket, as on the service's machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { client, freePort, repoRoot, startServer } from '../lib/harness.mjs';
import { signedIn } from '../lib/pos_fixtures.mjs';
import { makeScratchHome } from '../lib/scratch_home.mjs';

const script = (...parts) => path.join(repoRoot, ...parts);
const LOGO = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from('the company logo')]);

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', timeout: 120_000, ...options });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The README's restore lines for DAY, with the machine's folders replaced by this test's:
// those for the service's own machine (no service runs here: its `systemctl` lines are
// left out), or those the README gives a new machine after its words for one, which
// must name no unit, none being installed there yet.
function readmeRestoreLines({ backups, home, day, newMachine = false }) {
  const readme = readFileSync(script('README.md'), 'utf8');
  const restores = [...readme.matchAll(/```sh\n([\s\S]*?)```/g)]
    .filter((m) => m[1].includes('gunzip -c /var/backups/pos/'));
  const newMachineWords = readme.search(/On a\s+new machine/);
  const block = (newMachine ? restores.find((m) => m.index > newMachineWords) : restores[0])?.[1];
  assert.ok(block && newMachineWords >= 0, 'the README has no restore lines');
  if (newMachine) assert.doesNotMatch(block, /systemctl/, 'the restore on a new machine names a unit not installed yet');
  const lines = block.split('\n').filter((l) => l.trim() && !/^systemctl /.test(l));
  const days = new Set(block.match(/\d{4}-\d{2}-\d{2}/g));
  assert.equal(days.size, 1, 'the restore lines name one day');
  const [example] = days;
  return lines.join('\n')
    .replaceAll('/var/backups/pos', backups)
    .replaceAll('/opt/pos', home)
    .replaceAll(example, day);
}

const daysAgo = (n) => new Date(Date.now() - n * 86_400_000);
const isoDay = (d) => d.toISOString().slice(0, 10);

test('a backup and the README restore bring back the database and the uploaded logo', async (t) => {
  const work = mkdtempSync(path.join(os.tmpdir(), 'pos-backup-'));
  const dbDir = path.join(work, 'mariadb');
  const homes = [];
  t.after(() => {
    spawnSync(script('scripts', 'db'), ['stop', dbDir]);
    for (const h of homes) h.remove();
    rmSync(work, { recursive: true, force: true });
  });
  run(script('scripts', 'db'), ['start', dbDir, String(await freePort())]);
  const dbPort = readFileSync(path.join(dbDir, 'port'), 'utf8').trim();
  const socket = run(script('scripts', 'db'), ['socket', dbDir]).trim();
  run(script('scripts', 'db'), ['ensure-app', dbDir, 'pos', 'pos', 'pos-password']);
  const service = (home) => ({
    POS_HOME: home.dir, POS_DB_HOST: '127.0.0.1', POS_DB_PORT: dbPort,
    POS_DB_NAME: 'pos', POS_DB_USER: 'pos', POS_DB_PASSWORD: 'pos-password',
  });

  // The service's machine: a logo uploaded through the settings page.
  const home = makeScratchHome();
  homes.push(home);
  let server = await startServer({ env: service(home) });
  let logoUrl;
  try {
    const admin = await signedIn(client, server);
    const fd = new FormData();
    fd.append('company_name', 'Restaurant');
    fd.append('company_logo', new Blob([LOGO], { type: 'image/png' }), 'logo.png');
    const res = await admin.postMultipart('/update_company_settings', fd);
    assert.equal(res.status, 200, res.text);
    logoUrl = res.json().logo_path;
    assert.match(logoUrl, /^\/static\/images\/logo_\d+\.png$/);
  } finally {
    await server.stop();
  }

  // Backups of other days: those of 14 days ago and more go, younger ones stay.
  const backups = path.join(work, 'backups');
  const ofDay = (d) => [`pos-${isoDay(d)}.sql.gz`, `pos-${isoDay(d)}-images.tar.gz`];
  const expired = ofDay(daysAgo(14));
  const kept = ofDay(daysAgo(13));
  run('mkdir', ['-p', backups]);
  for (const [name, age] of [...expired.map((n) => [n, 14]), ...kept.map((n) => [n, 13])]) {
    writeFileSync(path.join(backups, name), 'an older backup');
    utimesSync(path.join(backups, name), daysAgo(age + 0.01), daysAgo(age + 0.01));
  }

  const backup = (env) => spawnSync(script('deploy', 'pos-backup'), [backups, `--socket=${socket}`, '--user=root'],
    { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 120_000 });
  const made = backup({ POS_HOME: home.dir });
  assert.equal(made.status, 0, made.stderr);
  const today = made.stdout.match(/pos-(\d{4}-\d{2}-\d{2})\.sql\.gz/)?.[1];
  assert.ok(today, made.stdout);
  const [dump, logos] = ofDay(new Date(`${today}T12:00:00Z`));
  assert.deepEqual(readdirSync(backups).sort(), [...kept, dump, logos].sort());
  for (const name of [dump, logos]) {
    assert.equal(statSync(path.join(backups, name)).mode & 0o077, 0, `${name} is readable by others`);
  }

  // A copy that fails says so and leaves the good one of the day as it was.
  const good = readFileSync(path.join(backups, logos));
  const failed = backup({ POS_HOME: path.join(work, 'no-such-checkout') });
  assert.notEqual(failed.status, 0);
  assert.match(failed.stderr, /no folder .*static\/images/);
  assert.deepEqual(readFileSync(path.join(backups, logos)), good);
  assert.deepEqual(readdirSync(backups).sort(), [...kept, dump, logos].sort());

  // The machine is lost: a new checkout, and the database is gone; a new machine's
  // step 3 makes it again, empty.
  run(script('scripts', 'db'), ['sql', dbDir, 'DROP DATABASE pos']);
  run(script('scripts', 'db'), ['sql', dbDir,
    'CREATE DATABASE pos CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci']);
  const fresh = makeScratchHome();
  homes.push(fresh);
  const logoFile = path.join(fresh.dir, logoUrl);
  assert.equal(existsSync(logoFile), false);

  // The README's restore, with `mariadb` reaching this test's server as root.
  const bin = path.join(work, 'bin');
  run('mkdir', ['-p', bin]);
  const realMariadb = run('sh', ['-c', 'command -v mariadb']).trim();
  writeFileSync(path.join(bin, 'mariadb'),
    `#!/bin/sh\nexec '${realMariadb}' --no-defaults --socket='${socket}' --user=root "$@"\n`);
  chmodSync(path.join(bin, 'mariadb'), 0o755);
  const restore = (newMachine) => run('bash', ['-euo', 'pipefail', '-c',
    readmeRestoreLines({ backups, home: fresh.dir, day: today, newMachine })],
  { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  restore(true);
  assert.deepEqual(readFileSync(logoFile), LOGO);

  // The restored service shows the logo it had.
  server = await startServer({ env: service(fresh), initDb: false });
  try {
    const admin = await signedIn(client, server);
    const page = await admin.get('/settings');
    assert.equal(page.status, 200);
    assert.ok(page.text.includes(`src="${logoUrl}"`), 'the page shows another logo');
    const served = await admin.get(logoUrl);
    assert.equal(served.status, 200);
    assert.equal(served.text, LOGO.toString('utf8'));
  } finally {
    await server.stop();
  }

  // On the service's own machine a restore takes back what came after the backup.
  run(script('scripts', 'db'), ['sql', dbDir, "UPDATE pos.company_settings SET company_name = 'Changed since'"]);
  rmSync(logoFile);
  restore(false);
  assert.deepEqual(readFileSync(logoFile), LOGO);
  assert.match(run(script('scripts', 'db'), ['sql', dbDir, 'SELECT company_name FROM pos.company_settings']), /\nRestaurant\n/);
});
