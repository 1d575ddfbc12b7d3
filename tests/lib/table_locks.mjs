// A table of a test server's database locked by a connection of the test's own, as a
// long export or a stuck transaction would hold it, and the server's statements that
// wait on it.
import mysql from 'mysql2/promise';
import { testDbSettings } from './harness.mjs';

/** Locks `table` of the server's database for writing until `release()`: every statement of the server on it waits. */
export async function holdTable(server, table) {
  const conn = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  await conn.query(`LOCK TABLES \`${table}\` WRITE`);
  return {
    async release() {
      await conn.query('UNLOCK TABLES');
      await conn.end();
    },
  };
}

/** How many statements of the server wait for a table lock. */
export async function waitingOnTableLocks(server) {
  const [{ n }] = await server.sql(
    "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND STATE LIKE 'Waiting for table%lock'",
    [server.dbName]);
  return Number(n);
}
