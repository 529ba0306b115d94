/*
 * Exercises the SQLite audit log from opening the database through inserting, failing, pruning and
 * reading back. Tests about the file itself work in a temporary directory, and the others that
 * need a database use an in-memory one. Rows normally go in through audit_insert, while raw SQL
 * run by exec puts the table into states that audit_insert would not produce. Both exec and
 * count_rows lock the connection mutex themselves, so a test that steps its own statement holds
 * that lock in an inner block which ends before the next helper is called.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "app/audit/audit_log.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"
#include "base/gcc_false_alarm.hpp"

namespace {

using namespace ryn::app::audit;

std::unique_ptr<AuditLog> open_file_log(const std::filesystem::path& path) {
    auto conn = open_audit_db(path.string());
    if (!conn) ADD_FAILURE() << conn.error();
    return std::make_unique<AuditLog>(std::move(*conn), false);
}

// The condition is pasted into the SQL as it stands, so pass literals written in the test. The
// default 1=1 counts the whole table.
std::int64_t count_rows(AuditLog& log, const char* where = "1=1") {
    std::lock_guard lock(log.connection_mutex());
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("SELECT COUNT(*) FROM denetim WHERE ") + where;
    EXPECT_EQ(sqlite3_prepare_v2(log.connection(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_step(stmt);
    std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
}

// ASSERT_EQ leaves just this function when the SQL fails; the calling test is marked failed but
// carries on.
void exec(AuditLog& log, const char* sql) {
    std::lock_guard lock(log.connection_mutex());
    ASSERT_EQ(sqlite3_exec(log.connection(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

TEST(AuditDb, SchemaIs386BytesAndReopeningKeepsRows) {
    EXPECT_EQ(std::strlen(kAuditSchema), 386u);
    ryn::testing::TempDir dir;
    const auto path = dir.path() / "denetim.db";
    {
        // This log is destroyed at the end of the block, so the row counted below is read through
        // a second handle on the same file.
        auto log = open_file_log(path);
        EXPECT_TRUE(log->readable());
        EXPECT_FALSE(log->failing());
        audit_insert(*log, {"host_basladi", "host", std::nullopt, std::nullopt, std::nullopt});
    }
    auto log = open_file_log(path);
    EXPECT_EQ(count_rows(*log), 1);
    {
        std::lock_guard lock(log->connection_mutex());
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(log->connection(), "PRAGMA journal_mode", -1, &stmt, nullptr);
        sqlite3_step(stmt);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
        sqlite3_finalize(stmt);
    }
}

TEST(AuditDb, RefusesFilesThatAreNotSoundDatabases) {
    ryn::testing::TempDir dir;
    const auto junk = dir.path() / "junk.db";
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // open. The file must not be empty, because SQLite takes an empty file for a new database.
    std::ofstream(junk) << std::string(8192, 'x');
    auto opened = open_audit_db(junk.string());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("not a database"), std::string::npos) << opened.error();

    // A database whose index pages were overwritten: quick_check answers with a problem line.
    const auto broken = dir.path() / "broken.db";
    {
        RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329),
        // reported at the closing brace
        auto log = open_file_log(broken);
        // 400 details of 200 bytes come to about 80,000 bytes, which spreads the data over many
        // 4096-byte pages for the damage below.
        for (int i = 0; i < 400; ++i) audit_insert(*log, {"t" + std::to_string(i % 7), "host", "karsi", "pi", std::string(200, 'd')});
        // Moves everything from the write-ahead log into the main file. Pages still held in the
        // log would hide the damage done to the main file.
        exec(*log, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        // Every page after the first gets an invalid page type byte.
        const auto size = std::filesystem::file_size(broken);
        std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
        // Starting at 4096 spares the first page with the file header, so the file still passes
        // for a database and the damage has to be found in the later pages.
        for (std::uintmax_t page = 4096; page < size; page += 4096) {
            f.seekp(static_cast<std::streamoff>(page));
            f.write("\x5a\x5a\x5a\x5a", 4);
        }
    }
    auto reopened = open_audit_db(broken.string());
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(reopened.error().rfind("bütünlük denetimi: ", 0) == 0 ||
                reopened.error().find("malformed") != std::string::npos)
        << reopened.error();
}
RYN_GCC_FALSE_ALARM_END

TEST(AuditInsert, CleansAndCutsTexts) {
    auto log = std::make_unique<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    // The type is one character over its limit of 40, the line breaks must turn into spaces with
    // the trailing one trimmed, and the blank detail must end as an empty text, not as null.
    audit_insert(*log, {std::string(41, 't'), "uygulama", "a\nb\n", std::nullopt, "   "});
    audit_insert(*log, {std::string(40, 't'), "host", std::nullopt, std::string(90, 'p'), std::nullopt});
    // The tail comes newest first: index 0 is the second insert, index 1 the first.
    auto rows = read_audit_tail(*log, 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].tip, std::string(40, 't') + "…");
    EXPECT_EQ((*rows)[1].karsi, std::optional<std::string>("a b"));
    EXPECT_EQ((*rows)[1].detay, std::optional<std::string>(""));
    EXPECT_EQ((*rows)[0].tip, std::string(40, 't'));
    EXPECT_FALSE((*rows)[0].detay);
    EXPECT_EQ((*rows)[0].parmak_izi, std::string(80, 'p') + "…");
    EXPECT_GT((*rows)[0].id, (*rows)[1].id);
    EXPECT_EQ(write_audit_rows_json({(*rows)[0]}).substr(0, 7), "[{\"id\":");
}

TEST(AuditInsert, FailureCountingAndNotices) {
    auto log = std::make_unique<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    std::vector<std::pair<std::uint64_t, bool>> notes;
    log->set_notifier([&](std::uint64_t n, bool failing) { notes.emplace_back(n, failing); });
    const AuditRowInput row{"x", "uygulama", std::nullopt, std::nullopt, std::nullopt};
    // With the table renamed, each insert fails while the connection itself stays usable. Renaming
    // it back is the recovery.
    exec(*log, "ALTER TABLE denetim RENAME TO eski");
    for (int i = 0; i < 100; ++i) audit_insert(*log, row);
    EXPECT_EQ(log->write_failures(), 100u);
    EXPECT_TRUE(log->failing());
    // Into failing once, again at the 100th failure.
    EXPECT_EQ(notes, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {100, true}}));
    exec(*log, "ALTER TABLE eski RENAME TO denetim");
    audit_insert(*log, row);
    EXPECT_FALSE(log->failing());
    // The recovery notice carries the total so far: a successful insert clears the failing state
    // but not the count.
    EXPECT_EQ(notes.back(), (std::pair<std::uint64_t, bool>{100, false}));
    exec(*log, "ALTER TABLE denetim RENAME TO eski");
    audit_insert(*log, row);
    // Failure 101 is announced although it is no round hundred, because it enters the failing
    // state anew.
    EXPECT_EQ(notes.back(), (std::pair<std::uint64_t, bool>{101, true}));
    EXPECT_EQ(notes.size(), 4u);
}

TEST(AuditInsert, UnreadableHandleCountsAsFailingForTheRun) {
    auto log = std::make_unique<AuditLog>(std::move(*open_memory_audit_db(false)), true);
    EXPECT_FALSE(log->readable());
    EXPECT_TRUE(log->failing());
    // Creating the table by hand lets the next insert succeed. The notifier then reports false,
    // yet counts_as_failing stays true because the handle began as unreadable.
    exec(*log, kAuditSchema);
    std::vector<bool> notes;
    log->set_notifier([&](std::uint64_t, bool failing) { notes.push_back(failing); });
    audit_insert(*log, {"x", "uygulama", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(notes, std::vector<bool>{false});
    EXPECT_TRUE(log->counts_as_failing());
}

TEST(AuditPrune, AgeAndGroupCaps) {
    auto log = std::make_unique<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    const std::int64_t now = 1700000000000LL;
    // exec locks the mutex itself, so BEGIN and COMMIT stand outside the locked block.
    exec(*log, "BEGIN");
    {
        std::lock_guard lock(log->connection_mutex());
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(log->connection(), "INSERT INTO denetim (zaman, tip, yon) VALUES (?1, ?2, 'host')", -1,
                           &stmt, nullptr);
        auto add = [&](std::int64_t zaman, const char* tip, int n) {
            for (int i = 0; i < n; ++i) {
                sqlite3_bind_int64(stmt, 1, zaman);
                sqlite3_bind_text(stmt, 2, tip, -1, SQLITE_STATIC);
                sqlite3_step(stmt);
                sqlite3_reset(stmt);
            }
        };
        // 180 days are 15,552,000,000 ms, so these rows are one millisecond too old.
        add(now - 15552000001LL, "host_basladi", 5);  // older than 180 days
        // Both pin types share one cap of 2000. Of 2510 rows the oldest 510 go, leaving 2000. All
        // carry the same time, so insertion order decides, and the 10 added last survive.
        add(now, "pin_hatali", 2500);
        add(now, "pin_kilitlendi", 10);
        add(now, "host_basladi", 7);
        sqlite3_finalize(stmt);
    }
    exec(*log, "COMMIT");
    audit_prune_at(*log, now);
    EXPECT_EQ(count_rows(*log, "tip IN ('pin_hatali','pin_kilitlendi')"), 2000);
    EXPECT_EQ(count_rows(*log, "tip = 'pin_kilitlendi'"), 10);  // the newest rows survive
    EXPECT_EQ(count_rows(*log, "tip = 'host_basladi'"), 7);
}

TEST(AuditTail, Limits) {
    // No number gives 50, and given numbers are clamped to 1 through 500.
    const std::pair<std::optional<std::uint64_t>, std::uint32_t> cases[] = {
        {std::nullopt, 50}, {0, 1}, {7, 7}, {500, 500}, {100000, 500}, {4294967295ull, 500}};
    for (auto [n, limit] : cases) EXPECT_EQ(audit_tail_limit(n), limit);
}

TEST(AuditState, Json) {
    EXPECT_EQ(write_audit_state_json(false, 3),
              "{\"failing\":false,\"write_failures\":3,\"message\":\"Olay kayıtları yeniden yazılabiliyor.\"}");
}

}  // namespace

namespace {

// Every 200th successful insert of a run prunes: here an expired row goes at the 200th.
TEST(AuditPrune, RunsAfterEvery200thInsert) {
    auto log = std::make_unique<ryn::app::audit::AuditLog>(std::move(*ryn::app::audit::open_memory_audit_db(true)), true);
    // Raw SQL bypasses audit_insert, so this row is not in the count of 200 checked at the end.
    // Its time of 1 ms after the epoch is long expired.
    exec(*log, "INSERT INTO denetim (zaman, tip, yon) VALUES (1, 'eski', 'host')");
    const ryn::app::audit::AuditRowInput row{"host_basladi", "host", std::nullopt, std::nullopt, std::nullopt};
    for (int i = 0; i < 199; ++i) ryn::app::audit::audit_insert(*log, row);
    EXPECT_EQ(count_rows(*log, "tip = 'eski'"), 1);
    ryn::app::audit::audit_insert(*log, row);
    EXPECT_EQ(count_rows(*log, "tip = 'eski'"), 0);
    EXPECT_EQ(log->inserts(), 200u);
}

}  // namespace
