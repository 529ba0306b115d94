#pragma once
// The audit log: security-relevant events as rows of the SQLite table `denetim` in "denetim.db".
// One `AuditLog` handle per run, shared by every writer. Writing a row never fails the caller:
// failures are counted, logged at a bounded rate and reported through the notifier.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ryn::app::audit {

extern const char* const kAuditSchema;  // the 386-byte schema batch

// Owns one SQLite connection.
class AuditConnection {
public:
    explicit AuditConnection(sqlite3* db) : db_(db) {}
    ~AuditConnection();
    AuditConnection(const AuditConnection&) = delete;
    AuditConnection& operator=(const AuditConnection&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_;
};

// Opens (creating) the file with WAL, synchronous NORMAL, a 2000 ms busy time-out and the schema,
// then checks it with "PRAGMA quick_check(1)". Errors are SQLite's texts, or
// "bütünlük denetimi: {answer}".
base::Result<std::unique_ptr<AuditConnection>, std::string> open_audit_db(const std::string& path);
// A fresh in-memory database; `with_schema` runs the schema batch on it.
base::Result<std::unique_ptr<AuditConnection>, std::string> open_memory_audit_db(bool with_schema);

using AuditNotifier = std::function<void(std::uint64_t write_failures, bool failing)>;

class AuditLog {
public:
    AuditLog(std::unique_ptr<AuditConnection> connection, bool in_memory);

    std::mutex& connection_mutex() { return mutex_; }
    sqlite3* connection() { return connection_->get(); }  // only under connection_mutex()

    std::uint64_t inserts() const { return inserts_.load(); }
    std::uint64_t write_failures() const { return write_failures_.load(); }
    bool failing() const { return failing_.load(); }
    bool in_memory() const { return in_memory_; }
    bool readable() const { return readable_; }
    // What the user is shown: failing now, or unreadable since the start.
    bool counts_as_failing() const { return failing() || !readable_; }

    // Installed at most once; later calls are ignored.
    void set_notifier(AuditNotifier notifier);

    // The bookkeeping of one insert attempt (the lock already released): counters, flag, log
    // lines, notifier, and pruning after every 200th success.
    void record_insert_outcome(const std::optional<std::string>& error);

private:
    std::mutex mutex_;
    std::unique_ptr<AuditConnection> connection_;
    std::atomic<std::uint64_t> inserts_{0};
    std::atomic<std::uint64_t> write_failures_{0};
    std::atomic<bool> failing_{false};
    bool in_memory_;
    bool readable_;
    std::mutex notifier_mutex_;
    AuditNotifier notifier_;
    bool notifier_set_ = false;
    void notify(std::uint64_t failures, bool failing);
};

struct AuditRowInput {
    std::string tip;
    std::string yon;
    std::optional<std::string> karsi;
    std::optional<std::string> parmak_izi;
    std::optional<std::string> detay;
};

// Cleans the texts (tip 40, karsi 64, parmak_izi 80, detay 300 characters) and inserts the row
// with the current time in Unix milliseconds.
void audit_insert(AuditLog& audit, const AuditRowInput& row);

// What the updater is given to record a failed installation: each detail becomes a row
// "guncelleme_hata" of the "uygulama" side. Empty without an audit log.
std::function<void(const std::string& detail)> update_failure_recorder(std::shared_ptr<AuditLog> audit);

// Deletes rows older than 180 days, then keeps the newest rows of each group of kinds within its
// cap. A failure is logged once with the failing step's label.
void audit_prune(AuditLog& audit);
// The same with an explicit clock (tests).
void audit_prune_at(AuditLog& audit, std::int64_t now_millis);

struct AuditRow {
    std::int64_t id = 0;
    std::int64_t zaman = 0;
    std::string tip;
    std::string yon;
    std::optional<std::string> karsi;
    std::optional<std::string> parmak_izi;
    std::optional<std::string> detay;
};

// The newest rows, newest first; `n` absent gives 50, 0 gives 1, above 500 gives 500.
std::uint32_t audit_tail_limit(std::optional<std::uint64_t> n);
base::Result<std::vector<AuditRow>, std::string> read_audit_tail(AuditLog& audit, std::uint32_t limit);
// Compact JSON array of the rows.
std::string write_audit_rows_json(const std::vector<AuditRow>& rows);

inline constexpr const char* kAuditReadErrorKind = "audit";
inline constexpr const char* kAuditReadErrorMessage =
    "Olay kayıtları okunamadı. Uygulamayı kapatıp yeniden açmayı deneyin.";

// The texts of the audit-state report.
struct AuditStateText {
    const char* kind;
    const char* message;
};
AuditStateText audit_state_text(bool failing);
// {"failing":..,"write_failures":..,"message":".."}
std::string write_audit_state_json(bool failing, std::uint64_t write_failures);

}  // namespace ryn::app::audit
