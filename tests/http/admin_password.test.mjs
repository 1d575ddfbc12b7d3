// init-db run again says that admin exists and whether his password is the one it
// was given, and changes nothing; set-password is the way back in.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { client, serverBinary, serverEnv, startServer } from '../lib/harness.mjs';

const FIRST = 'first-admin-pass';
const server = await startServer({ adminPassword: FIRST });
after(() => server.stop());

function command(args, password) {
  const env = serverEnv({ name: server.dbName }, { POS_ADMIN_PASSWORD: password });
  if (password === undefined) delete env.POS_ADMIN_PASSWORD;
  const run = spawnSync(serverBinary, args, { env, encoding: 'utf8', timeout: 60_000 });
  return { code: run.status, output: run.stdout + run.stderr };
}

const adminHash = async () => (await server.sql('SELECT password FROM user WHERE username = ?', ['admin']))[0].password;

async function signsIn(password) {
  const res = await client(server).login('admin', password);
  assert.equal(res.status, 302);
  return res.location !== '/login';
}

test('init-db run again keeps the password and says whether it is the one given', async () => {
  const hash = await adminHash();
  const cases = [
    [FIRST, /admin already exists; its password is already the one POS_ADMIN_PASSWORD gives\./],
    ['another-pass', /admin already exists; its password was NOT changed: .*pos-server set-password admin/],
    [undefined, /admin already exists; its password was not changed\./],
  ];
  for (const [password, said] of cases) {
    const { code, output } = command(['init-db'], password);
    assert.equal(code, 0, output);
    assert.match(output, said, `POS_ADMIN_PASSWORD=${password}`);
    assert.doesNotMatch(output, /تم إنشاء المستخدم الافتراضي/);
  }
  assert.equal(await adminHash(), hash);
  assert.equal((await server.sql('SELECT COUNT(*) AS n FROM user'))[0].n, 1);
});

test('set-password gives a user a new password; an unknown name or an empty password changes nothing', async () => {
  const refused = [
    [['set-password', 'nobody'], 'some-pass', /There is no user "nobody"/],
    [['set-password', 'admin'], '', /POS_ADMIN_PASSWORD .* missing or empty/],
    [['set-password', 'admin'], undefined, /POS_ADMIN_PASSWORD .* missing or empty/],
  ];
  const hash = await adminHash();
  for (const [args, password, said] of refused) {
    const { code, output } = command(args, password);
    assert.notEqual(code, 0, output);
    assert.match(output, said);
  }
  assert.equal(await adminHash(), hash);

  const { code, output } = command(['set-password', 'admin'], 'found-again');
  assert.equal(code, 0, output);
  assert.match(output, /The password of admin was changed\./);
  assert.equal(await signsIn(FIRST), false);
  assert.equal(await signsIn('found-again'), true);
});
