// The store's group commit and its readers, driven directly: writes held up
// inside the writer with latches, so that what shares a batch is known.
#include "harness.h"
#include "store.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace zeq::service::testing {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(dir_.path() / "service.db");
    store_->write([](Database& db) {
      db.exec("CREATE TABLE scratch(id INTEGER PRIMARY KEY, owner TEXT NOT NULL UNIQUE)");
    });
  }

  static void insert(Database& db, const std::string& owner) {
    Statement st(db, "INSERT INTO scratch(owner) VALUES(?)");
    st.bind_all(owner);
    st.run();
  }

  std::set<std::string> owners() {
    return store_->read([](Database& db) {
      std::set<std::string> found;
      Statement st(db, "SELECT owner FROM scratch");
      while (st.step()) found.insert(st.text(0));
      return found;
    });
  }

  // A write that stays inside the writer until `release` counts down, so that
  // the writes queued meanwhile are taken together as the next batch.
  std::thread hold_writer(std::latch& entered, std::latch& release) {
    return std::thread([this, &entered, &release] {
      store_->write([&](Database& db) {
        insert(db, "holder");
        entered.count_down();
        release.wait();
      });
    });
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, ConcurrentWritersEachGetTheirOwnAnswer) {
  constexpr int kThreads = 12;
  constexpr int kWrites = 40;
  std::vector<std::vector<std::pair<std::int64_t, std::string>>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string owner = "t" + std::to_string(t) + "-" + std::to_string(i);
        const std::int64_t id = store_->write([&](Database& db) {
          insert(db, owner);
          return db.last_insert_id();
        });
        answers[static_cast<std::size_t>(t)].emplace_back(id, owner);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Each caller's row id is the row holding what that caller wrote.
  std::set<std::int64_t> ids;
  for (const auto& list : answers) {
    for (const auto& [id, owner] : list) {
      ids.insert(id);
      const std::string stored = store_->read([&](Database& db) {
        Statement st(db, "SELECT owner FROM scratch WHERE id = ?");
        st.bind_all(id);
        return st.step() ? st.text(0) : std::string("(none)");
      });
      EXPECT_EQ(stored, owner) << id;
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kWrites});
  EXPECT_EQ(owners().size(), std::size_t{kThreads * kWrites});
  const Store::Stats stats = store_->stats();
  EXPECT_EQ(stats.writes, std::uint64_t{kThreads * kWrites + 1});  // and the table
  EXPECT_LE(stats.commits, stats.writes);
}

// A failing write in a batch is undone alone; the others in the batch commit
// with one commit. Failures of both kinds: the work throws after changing
// rows, and SQLite refuses a statement.
TEST_F(StoreTest, AFailingWriteLeavesTheRestOfItsBatchCommitted) {
  struct Case {
    const char* name;
    std::function<void(Database&)> failing;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"throws after its insert",
       [](Database& db) {
         insert(db, "failing");
         throw std::runtime_error("refused by the work");
       },
       "refused by the work"},
      {"breaks a unique constraint",
       [](Database& db) {
         insert(db, "failing");
         insert(db, "a0");  // committed earlier in this case
       },
       "UNIQUE constraint failed"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "r" + std::to_string(round++);
    store_->write([&](Database& db) {
      db.exec("DELETE FROM scratch");
      insert(db, "a0");
    });

    std::latch entered(1), release(1);
    std::thread holder = hold_writer(entered, release);
    entered.wait();
    const Store::Stats before = store_->stats();

    constexpr int kWriters = 6;
    constexpr int kFailing = 2;
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        try {
          if (i == kFailing) {
            store_->write(c.failing);
          } else {
            store_->write([&](Database& db) { insert(db, tag + "-" + std::to_string(i)); });
          }
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return store_->queued() == kWriters; }));
    release.count_down();
    holder.join();
    for (auto& writer : writers) writer.join();

    for (int i = 0; i < kWriters; ++i) {
      if (i == kFailing) {
        EXPECT_NE(errors[i].find(c.message), std::string::npos) << errors[i];
      } else {
        EXPECT_EQ(errors[i], "") << i;
      }
    }
    std::set<std::string> expected = {"a0", "holder"};
    for (int i = 0; i < kWriters; ++i) {
      if (i != kFailing) expected.insert(tag + "-" + std::to_string(i));
    }
    EXPECT_EQ(owners(), expected);
    // The holder's commit, then one for the whole batch it held up.
    const Store::Stats after = store_->stats();
    EXPECT_EQ(after.commits - before.commits, 2u);
    EXPECT_EQ(after.writes - before.writes, std::uint64_t{kWriters});
  }
}

TEST_F(StoreTest, ReadsProceedWhileAWriteIsHeldUp) {
  store_->write([](Database& db) { insert(db, "committed"); });
  std::latch entered(1), release(1);
  std::thread holder = hold_writer(entered, release);
  entered.wait();

  // Were reads queued behind the writer, this read would not finish until the
  // latch is released, which happens only after the read is checked.
  std::atomic<bool> read_done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    seen = owners();
    read_done = true;
  });
  const bool finished = eventually([&] { return read_done.load(); });
  release.count_down();
  holder.join();
  reader.join();
  EXPECT_TRUE(finished) << "a read waited for the writer";
  // It saw the committed state, not the held write's row.
  EXPECT_EQ(seen, std::set<std::string>{"committed"});
  // Once the write has returned, every read sees it.
  EXPECT_EQ(owners(), (std::set<std::string>{"committed", "holder"}));
}

TEST_F(StoreTest, AReadCannotWrite) {
  // Read-then-write logic belongs in one write, where it is serialised.
  EXPECT_THROW(store_->read([](Database& db) { insert(db, "sneaked"); }), StoreError);
  EXPECT_TRUE(owners().empty());
}

TEST_F(StoreTest, AWriteMadeInsideAWriteJoinsItsTransaction) {
  store_->write([&](Database& db) {
    insert(db, "outer");
    store_->write([](Database& inner) { insert(inner, "inner"); });
    // The nested failure takes back only its own change.
    EXPECT_THROW(store_->write([](Database& inner) {
      insert(inner, "undone");
      throw std::runtime_error("nested failure");
    }),
                 std::runtime_error);
    // A read from inside the write sees the batch's own changes.
    EXPECT_EQ(store_->read([](Database& inner) {
      Statement st(inner, "SELECT COUNT(*) FROM scratch");
      st.step();
      return st.integer(0);
    }),
              2);
  });
  EXPECT_EQ(owners(), (std::set<std::string>{"inner", "outer"}));
}

TEST_F(StoreTest, AStatementReadAgainInsideItsOwnLoopReadsItsOwnRows) {
  // Prepared statements are kept per connection: the inner one must be a
  // second copy, not the outer one reset under its loop.
  store_->write([](Database& db) {
    insert(db, "a");
    insert(db, "b");
  });
  const auto pairs = store_->read([](Database& db) {
    std::vector<std::string> seen;
    Statement outer(db, "SELECT owner FROM scratch ORDER BY owner");
    while (outer.step()) {
      Statement inner(db, "SELECT owner FROM scratch ORDER BY owner");
      while (inner.step()) seen.push_back(outer.text(0) + inner.text(0));
    }
    return seen;
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));
  // Handed back reset and unbound: the next use starts from its first row.
  EXPECT_EQ(owners(), (std::set<std::string>{"a", "b"}));
}

TEST(StoreUpgradeTest, TaskParametersOfAnOlderStoreMoveToTheirOwnTable) {
  TempDir dir;
  const auto file = dir.path() / "service.db";
  {
    // The tasks table as stores made before kept it, parameters inline.
    Database old(file);
    old.exec(
        "CREATE TABLE tasks(id TEXT PRIMARY KEY, type TEXT NOT NULL, params TEXT NOT NULL,"
        " reward_units INTEGER NOT NULL,"
        " state TEXT NOT NULL CHECK(state IN ('open', 'leased', 'done')), node_id TEXT,"
        " user_id INTEGER, leased_ms INTEGER, lease_expires_ms INTEGER,"
        " created_ms INTEGER NOT NULL, completed_ms INTEGER, duration_s REAL,"
        " earned_units INTEGER, result TEXT);"
        "INSERT INTO tasks(id, type, params, reward_units, state, created_ms)"
        " VALUES('task_old', 'compute', '{\"iterations\":7}', 12, 'open', 1);");
  }
  Store store(file);
  const auto moved = store.read([](Database& db) {
    Statement st(db,
                 "SELECT t.type, t.reward_units, p.params FROM tasks t "
                 "JOIN task_params p ON p.task_id = t.id");
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(st.text(0) + " " + std::to_string(st.integer(1)) + " " + st.text(2));
    return rows;
  });
  EXPECT_EQ(moved, (std::vector<std::string>{"compute 12 {\"iterations\":7}"}));
  const bool still_inline = store.read([](Database& db) {
    Statement st(db, "SELECT 1 FROM pragma_table_info('tasks') WHERE name = 'params'");
    return st.step();
  });
  EXPECT_FALSE(still_inline);
}

}  // namespace
}  // namespace zeq::service::testing
