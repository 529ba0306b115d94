#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/audit/audit_log.hpp"

namespace ryn::app::audit {

// AUTOINCREMENT never reuses an id, so id order is insertion order, which the tail query and the
// pruning rely on. IF NOT EXISTS lets the batch run at every open.
const char* const kAuditSchema =
    "\nCREATE TABLE IF NOT EXISTS denetim (\n"
    "    id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    zaman       INTEGER NOT NULL,\n"
    "    tip         TEXT NOT NULL,\n"
    "    yon         TEXT NOT NULL,\n"
    "    karsi       TEXT,\n"
    "    parmak_izi  TEXT,\n"
    "    detay       TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_denetim_zaman ON denetim(zaman DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_denetim_tip ON denetim(tip, id);\n";

AuditConnection::~AuditConnection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

// NOMUTEX turns off SQLite's own locking of the connection, so threads that share it must hold the
// log's connection mutex. URI is why names starting with "file:" get separate treatment below.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::string db_error(sqlite3* db, int rc) {
    if (db != nullptr) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// The audit log names the devices that connected: it is the user's alone. SQLite creates its
// files with the umask's modes and gives the -wal and -shm files the database's own mode, so the
// database is made 0600 before SQLite opens it, and one an earlier run left open is closed down.
void keep_database_private(const std::string& path) {
    if (path.empty() || path.rfind("file:", 0) == 0) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        struct stat st {};
        // lstat looks at a link itself, so links and missing files are skipped. A 0644 file is
        // changed, a 0600 one is left alone.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0600) continue;
        (void)::chmod(file.c_str(), 0600);
    }
}

}  // namespace

base::Result<std::unique_ptr<AuditConnection>, std::string> open_audit_db(const std::string& path) {
    keep_database_private(path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
    // SQLite can hand back a handle even when opening fails, so ownership is taken before rc is
    // looked at.
    auto conn = std::make_unique<AuditConnection>(raw);
    if (rc != SQLITE_OK) return base::Err{db_error(raw, rc)};
    sqlite3_busy_timeout(raw, 2000);
    std::string error;
    if (!exec(raw, "PRAGMA journal_mode=WAL;", error)) return base::Err{error};
    if (!exec(raw, "PRAGMA synchronous=NORMAL;", error)) return base::Err{error};
    if (!exec(raw, kAuditSchema, error)) return base::Err{error};
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return base::Err{db_error(raw, rc)};
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        // The text is copied before the statement is finalized, because later calls on the
        // connection may replace it.
        std::string e = db_error(raw, rc);
        sqlite3_finalize(stmt);
        return base::Err{e};
    }
    const unsigned char* answer = sqlite3_column_text(stmt, 0);
    std::string text = answer != nullptr ? reinterpret_cast<const char*>(answer) : "";
    sqlite3_finalize(stmt);
    if (text != "ok") return base::Err{"bütünlük denetimi: " + text};
    return conn;
}

base::Result<std::unique_ptr<AuditConnection>, std::string> open_memory_audit_db(bool with_schema) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, kOpenFlags, nullptr);
    auto conn = std::make_unique<AuditConnection>(raw);
    if (rc != SQLITE_OK) return base::Err{db_error(raw, rc)};
    std::string error;
    // Without the schema the table is absent, so an AuditLog built on this connection starts as
    // unreadable and failing.
    if (with_schema && !exec(raw, kAuditSchema, error)) return base::Err{error};
    return conn;
}

}  // namespace ryn::app::audit
