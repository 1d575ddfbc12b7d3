// The session over a real MariaDB: values both ways, binds, transactions,
// errors and a connection that dies under it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "db_test_support.hpp"

namespace {

using pos::db::Error;
using pos::db::Session;
using pos::db::Value;

class DbSession : public pos::testing::DbTest {
 protected:
  static void SetUpTestSuite() {
    pos::testing::DbTest::SetUpTestSuite();
    if (!pos::testing::test_server_config()) return;
    Session s(pool());
    s.exec(
        "CREATE TABLE sample (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, n INT NULL, big BIGINT NULL, "
        "amount DOUBLE NULL, flag TINYINT(1) NULL, label VARCHAR(100) NULL, secret VARCHAR(200) NULL, "
        "at DATETIME NULL, UNIQUE KEY secret (secret)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  }
  void TearDown() override {
    if (!pos::testing::test_server_config()) return;
    Session s(pool());
    s.exec("DELETE FROM sample");
    s.commit();
  }
  static long long count(Session& s) { return s.scalar("SELECT COUNT(*) FROM sample").as_int(); }
};

TEST_F(DbSession, ValuesRoundTripWithTheirKinds) {
  Session s(pool());
  long long id = s.insert(
      "INSERT INTO sample (n, big, amount, flag, label, secret, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {7, 9000000000LL, 19.99, true, "شاي بالنعناع 🍵", Value(), "2024-03-05 14:07:09"});
  EXPECT_GT(id, 0);
  auto row = s.query_one("SELECT n, big, amount, flag, label, secret, at, DATE(at) AS day FROM sample WHERE id = ?",
                         {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<long long>((*row)["n"].storage()), 7);
  EXPECT_EQ((*row)["big"].as_int(), 9000000000LL);
  EXPECT_EQ(std::get<double>((*row)["amount"].storage()), 19.99);  // exact, not 19.9899...
  EXPECT_TRUE((*row)["flag"].as_bool());
  EXPECT_EQ((*row)["label"].as_string(), "شاي بالنعناع 🍵");
  EXPECT_TRUE((*row)["secret"].is_null());
  EXPECT_EQ((*row)["at"].as_string(), "2024-03-05 14:07:09");
  EXPECT_EQ((*row)["day"].as_string(), "2024-03-05");
  EXPECT_EQ(row->columns().front(), "n");
  EXPECT_THROW((*row)["missing"], std::out_of_range);

  s.insert("INSERT INTO sample (n) VALUES (?)", {5});
  // SUM over an integer column is a DECIMAL; it still reads as a number.
  EXPECT_EQ(s.scalar("SELECT SUM(n) FROM sample").as_int(), 12);
  EXPECT_TRUE(s.scalar("SELECT SUM(n) FROM sample WHERE id < 0").is_null());
  EXPECT_TRUE(s.scalar("SELECT n FROM sample WHERE id < 0").is_null());  // no row at all
}

TEST_F(DbSession, QuotedMarksAreTextAndValuesAreNeverSql) {
  Session s(pool());
  const std::string hostile = "x'); DELETE FROM sample; -- ?:name";
  s.insert("INSERT INTO sample (label) VALUES (?)", {hostile});
  s.insert("INSERT INTO sample (label) VALUES ('?')");
  EXPECT_EQ(count(s), 2);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM sample WHERE label = ?", {hostile}).as_int(), 1);
  EXPECT_EQ(s.scalar("SELECT label FROM sample WHERE label = '?'").as_string(), "?");
  EXPECT_EQ(s.scalar("SELECT DATE_FORMAT(?, \"%H:%i\")", {"2024-01-02 09:41:00"}).as_string(), "09:41");
  EXPECT_THROW(s.query("SELECT ? + ?", {1}), std::invalid_argument);
}

// Values reach the server as literals in the statement's text: each comes back
// as it went in, whatever it holds.
TEST_F(DbSession, ValuesComeBackAsTheyWentIn) {
  Session s(pool());
  const std::string texts[] = {"back\\slash \\' quote", "it's \"quoted\"", std::string("nul\0byte", 8),
                               "line\nbreak\ttab\r", "%_ LIKE marks", "شاي 🍵", ""};
  for (const auto& text : texts) EXPECT_EQ(s.scalar("SELECT ?", {text}).as_string(), text);
  for (long long n : {0LL, -1LL, 9223372036854775807LL, -9223372036854775807LL - 1})
    EXPECT_EQ(s.scalar("SELECT ?", {n}).as_int(), n);
  // Doubles in a DOUBLE column read back bit for bit.
  for (double d : {0.1, 19.99, -2.75, 1e300, -1e-300, 123456789.123456789, 4.9e-324}) {
    long long id = s.insert("INSERT INTO sample (amount) VALUES (?)", {d});
    EXPECT_EQ(s.scalar("SELECT amount FROM sample WHERE id = ?", {id}).as_double(), d) << d;
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM sample WHERE amount = ?", {d}).as_int(), 1) << d;
  }
  EXPECT_TRUE(s.scalar("SELECT ? IS NULL", {Value()}).as_bool());
  // A number the database cannot hold is refused before anything is sent.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_THROW(s.exec("UPDATE sample SET amount = ?", {bad}), Error);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM sample WHERE amount IS NULL").as_int(), 0);
}

TEST_F(DbSession, ForEachRowHandsOverEveryRowInOrder) {
  Session s(pool());
  s.exec("INSERT INTO sample (n, label) SELECT seq, CONCAT('row ', seq) FROM seq_1_to_5000");
  std::vector<long long> seen;
  s.for_each_row("SELECT n, label FROM sample WHERE n > ? ORDER BY n DESC", {10}, [&](const pos::db::Row& row) {
    EXPECT_EQ(row["label"].as_string(), "row " + std::to_string(row["n"].as_int()));
    seen.push_back(row["n"].as_int());
  });
  ASSERT_EQ(seen.size(), 4990u);
  EXPECT_EQ(seen.front(), 5000);
  EXPECT_EQ(seen.back(), 11);

  // A handler that stops early leaves the connection ready for the next statement.
  int handled = 0;
  EXPECT_THROW(s.for_each_row("SELECT n FROM sample ORDER BY n", {},
                              [&](const pos::db::Row&) {
                                if (++handled == 3) throw std::runtime_error("enough");
                              }),
               std::runtime_error);
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(count(s), 5000);
  EXPECT_THROW(s.for_each_row("SELECT n FROMM sample", {}, [](const pos::db::Row&) {}), Error);
  EXPECT_EQ(count(s), 5000);
}

TEST_F(DbSession, ExecCountsMatchedRows) {
  Session s(pool());
  s.insert("INSERT INTO sample (n) VALUES (1), (1), (2)");
  EXPECT_EQ(s.exec("UPDATE sample SET n = 1 WHERE n = ?", {1}), 2);  // unchanged rows still count
  EXPECT_EQ(s.exec("DELETE FROM sample WHERE n = ?", {3}), 0);
}

TEST_F(DbSession, UncommittedWorkIsRolledBackWhenTheSessionEnds) {
  {
    Session s(pool());
    s.insert("INSERT INTO sample (n) VALUES (?)", {1});
    Session other(pool());
    EXPECT_EQ(count(other), 0);  // not visible before commit
  }
  Session s(pool());
  EXPECT_EQ(count(s), 0);
}

TEST_F(DbSession, CommitMakesWorkVisibleAndSessionsSeeLaterCommits) {
  Session reader(pool());
  EXPECT_EQ(count(reader), 0);  // the reader now holds an open transaction
  Session writer(pool());
  writer.insert("INSERT INTO sample (n) VALUES (?)", {1});
  writer.commit();
  EXPECT_FALSE(writer.in_transaction());
  EXPECT_EQ(count(reader), 1);  // read committed, not a snapshot
  writer.insert("INSERT INTO sample (n) VALUES (?)", {2});
  writer.rollback();
  EXPECT_EQ(count(writer), 1);
}

TEST_F(DbSession, TransactionHelperRollsBackOnError) {
  Session s(pool());
  EXPECT_THROW(pos::db::transaction(s,
                                    [&] {
                                      s.insert("INSERT INTO sample (n) VALUES (?)", {1});
                                      throw std::runtime_error("stop");
                                    }),
               std::runtime_error);
  EXPECT_EQ(count(s), 0);
  long long id = pos::db::transaction(s, [&] { return s.insert("INSERT INTO sample (n) VALUES (?)", {1}); });
  Session other(pool());
  EXPECT_EQ(other.scalar("SELECT n FROM sample WHERE id = ?", {id}).as_int(), 1);
}

TEST_F(DbSession, SavepointUndoesOnlyLaterWork) {
  Session s(pool());
  s.insert("INSERT INTO sample (n) VALUES (?)", {1});
  s.savepoint("row_2");
  s.insert("INSERT INTO sample (n) VALUES (?)", {2});
  s.rollback_to("row_2");
  s.release_savepoint("row_2");
  s.commit();
  EXPECT_EQ(count(s), 1);
  EXPECT_THROW(s.savepoint("bad name"), std::invalid_argument);
}

// The server's own words reach the caller; the statement the client library
// adds after them, with its bound values, does not.
TEST_F(DbSession, ErrorsCarryTheServersMessageWithoutTheStatement) {
  Session s(pool());
  const std::string hash = "$argon2id$v=19$m=65536,t=2,p=1$U2FsdFNhbHRTYWx0$SGFzaEhhc2hIYXNoSGFzaA";
  s.insert("INSERT INTO sample (secret) VALUES (?)", {"I1"});
  try {
    s.insert("INSERT INTO sample (secret) VALUES (?)", {"I1"});
    FAIL() << "duplicate accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.duplicate_key());
    EXPECT_EQ(std::string(e.what()), "Duplicate entry 'I1' for key 'secret'");
  }
  // A syntax error right after the value: the server quotes the statement from there on.
  try {
    s.query("SELECT ? FROMM sample", {hash});
    FAIL() << "bad SQL accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 1064);
    EXPECT_EQ(std::string(e.what()).find("argon2"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("FROMM"), std::string::npos) << e.what();
  }
  try {
    s.exec("UPDATE sample SET n = ? WHERE id > 0", {hash});
    FAIL() << "text accepted as integer";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Incorrect integer value: '" + hash + "' for column", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("UPDATE"), std::string::npos) << e.what();
  }
}

TEST_F(DbSession, LostConnectionIsNotReusedAndRefusesHalfDoneWork) {
  Session victim(pool());
  victim.insert("INSERT INTO sample (n) VALUES (?)", {1});
  long long id = victim.scalar("SELECT CONNECTION_ID()").as_int();
  {
    Session killer(pool());
    killer.exec("KILL ?", {id});
  }
  int open_before = pool().open_connections();
  try {
    victim.query("SELECT 1");
    FAIL() << "statement on a killed connection succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(e.connection_lost()) << e.code << " " << e.what();
  }
  EXPECT_EQ(pool().open_connections(), open_before - 1);
  // The insert died with the connection: going on would commit half a unit.
  EXPECT_THROW(victim.insert("INSERT INTO sample (n) VALUES (?)", {2}), Error);
  victim.rollback();
  EXPECT_NE(victim.scalar("SELECT CONNECTION_ID()").as_int(), id);
  EXPECT_EQ(count(victim), 0);
}

// The connection dies after the result's first rows have arrived: the read is
// a lost connection, never an empty answer (a session's user row read as none
// would sign its user out).
TEST_F(DbSession, ConnectionLostWhileRowsArriveIsAnErrorNotAnEmptyResult) {
  {
    Session s(pool());
    s.insert("INSERT INTO sample (n) VALUES (?)", {1});
    s.insert("INSERT INTO sample (n) VALUES (?)", {2});
    s.commit();
  }
  // The first row is larger than the server's send buffer, so it leaves at once;
  // the second waits for a named lock this test holds.
  Session holder(pool());
  ASSERT_EQ(holder.scalar_without_tables("SELECT GET_LOCK('rows_held', 10)").as_int(), 1);
  Session victim(pool());
  const long long id = victim.scalar("SELECT CONNECTION_ID()").as_int();
  victim.rollback();
  std::thread killer([&] {
    Session k(pool());
    for (int i = 0; i < 2000; ++i) {
      const bool waiting =
          k.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND STATE = 'User lock'", {id})
              .as_int() > 0;
      k.rollback();
      if (waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    k.exec("KILL CONNECTION ?", {id});
  });
  try {
    auto rows = victim.query(
        "SELECT n, REPEAT('x', 100000) AS pad, IF(n = 1, 0, GET_LOCK('rows_held', 10)) AS waited "
        "FROM sample ORDER BY n");
    ADD_FAILURE() << "a read cut short answered " << rows.size() << " rows";
  } catch (const Error& e) {
    EXPECT_TRUE(e.connection_lost()) << e.code << " " << e.what();
  }
  killer.join();
  holder.scalar_without_tables("SELECT RELEASE_LOCK('rows_held')");
  // The dead connection was not kept: the next statement runs on a live one.
  victim.rollback();
  EXPECT_EQ(count(victim), 2);
}

}  // namespace
