/*
 * Runs a process that inserts audit rows without end until it is killed, then reopens the same
 * database file after each round and compares its row count with the round before.
 */
#include <gtest/gtest.h>

#include "app/audit/audit_log.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/process/kill_loop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::audit;

std::int64_t row_count(AuditLog& log) {
    // Held until the function returns, so the statement is finalized before another user of this
    // mutex gets the connection.
    std::lock_guard lock(log.connection_mutex());
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(log.connection(), "SELECT COUNT(*) FROM denetim", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
}

// An inserting process killed at random points: the file opens and passes quick_check every
// time, and no committed row is lost.
TEST(AuditKill, DatabaseSurvivesKillAtRandomPoints) {
    ryn::testing::TempDir dir;
    const std::string path = (dir.path() / "denetim.db").string();
    std::int64_t before = 0;
    ryn::testing::kill_loop(
        30, 40,
        [&](const std::function<void()>& ready) {
            auto conn = open_audit_db(path);
            if (!conn) ::_exit(3);
            AuditLog log(std::move(*conn), false);
            for (int i = 0;; ++i) {
                // The last field cycles through 100 to 299 characters (i = 199 gives 299, i = 200
                // gives 100 again), so row sizes vary.
                audit_insert(log, {"dosya_alindi", "host", "123 456 789", "AAAA", std::string(100 + i % 200, 'd')});
                ready();
            }
        },
        [&](int round) {
            SCOPED_TRACE(round);
            auto conn = open_audit_db(path);
            ASSERT_TRUE(conn) << conn.error();
            AuditLog log(std::move(*conn), false);
            EXPECT_TRUE(log.readable());
            const std::int64_t now = row_count(log);
            EXPECT_GE(now, before);
            before = now;
        });
    // Without a single stored row, each round would pass by comparing 0 with 0.
    EXPECT_GT(before, 0);
}

}  // namespace
