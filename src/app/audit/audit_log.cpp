/*
 * Writes audit rows and tracks whether writing works. audit_insert cleans the texts, inserts under
 * the connection mutex, and hands the result to record_insert_outcome after releasing it. That
 * bookkeeping changes the atomic counters and the failing flag, and from them decides on log
 * lines, notifications and pruning. The notifier has a mutex of its own, so reporting does not
 * need the connection.
 */
#include "app/audit/audit_log.hpp"

#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"
#include "wire/text_clean.hpp"

namespace ryn::app::audit {

namespace {

// A COUNT without GROUP BY gives one row even when nothing matches, so SQLITE_ROW shows that the
// table exists and can be queried. Ids assigned by the schema are positive, so the count itself is
// of no interest.
bool probe(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM denetim WHERE id < 0", -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    bool ok = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return ok;
}

}  // namespace

AuditLog::AuditLog(std::unique_ptr<AuditConnection> connection, bool in_memory)
    : connection_(std::move(connection)), in_memory_(in_memory) {
    // Tested once only: a later successful insert clears failing_, but readable_ keeps this first
    // answer. The connection must not be null.
    readable_ = probe(connection_->get());
    failing_ = !readable_;
}

void AuditLog::set_notifier(AuditNotifier notifier) {
    std::lock_guard lock(notifier_mutex_);
    // The flag is tested instead of the function, so installing an empty notifier also uses up the
    // single chance.
    if (notifier_set_) return;
    notifier_ = std::move(notifier);
    notifier_set_ = true;
}

void AuditLog::notify(std::uint64_t failures, bool failing) {
    AuditNotifier n;
    {
        std::lock_guard lock(notifier_mutex_);
        // The copy is called after the lock is released, so a notifier may take its time or call
        // set_notifier without a deadlock.
        n = notifier_;
    }
    if (n) n(failures, failing);
}

void AuditLog::record_insert_outcome(const std::optional<std::string>& error) {
    if (!error) {
        // exchange returns the old value in one atomic step, so of several threads succeeding at
        // once only one reports the recovery.
        const bool was_failing = failing_.exchange(false);
        if (was_failing) {
            logs::log_line(logs::kAppLog, "denetim kaydı yeniden yazılabiliyor");
            notify(write_failures_.load(), failing_.load());
        }
        const std::uint64_t count = inserts_.fetch_add(1) + 1;
        // The 200th, 400th and later such successes prune. audit_prune takes the connection mutex,
        // which is not recursive, so the caller must have released it.
        if (count % 200 == 0) audit_prune(*this);
        return;
    }
    const std::uint64_t n = write_failures_.fetch_add(1) + 1;
    const bool was_failing = failing_.exchange(true);
    // The total is not reset on recovery. Failures 1 to 5, 100 and 200 are logged; if a new outage
    // begins at failure 8, it is notified but not logged.
    if (n <= 5 || n % 100 == 0) {
        logs::log_line(logs::kAppLog, "denetim kaydı yazılamadı (" + std::to_string(n) + ". hata): " + *error);
    }
    if (!was_failing || n % 100 == 0) notify(write_failures_.load(), failing_.load());
}

void audit_insert(AuditLog& audit, const AuditRowInput& row) {
    const std::string tip = wire::sanitize_text(row.tip, 40);
    std::optional<std::string> karsi, parmak_izi, detay;
    if (row.karsi) karsi = wire::sanitize_text(*row.karsi, 64);
    if (row.parmak_izi) parmak_izi = wire::sanitize_text(*row.parmak_izi, 80);
    if (row.detay) detay = wire::sanitize_text(*row.detay, 300);

    std::optional<std::string> error;
    {
        std::lock_guard lock(audit.connection_mutex());
        sqlite3* db = audit.connection();
        const std::int64_t now = logs::unix_millis_now();
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(
            db, "INSERT INTO denetim (zaman, tip, yon, karsi, parmak_izi, detay) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1,
            &stmt, nullptr);
        if (rc == SQLITE_OK) {
            auto bind_opt = [&](int i, const std::optional<std::string>& v) {
                return v ? sqlite3_bind_text(stmt, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT)
                         : sqlite3_bind_null(stmt, i);
            };
            // The chain stops at the first bind that fails and leaves its code in rc, so the
            // statement runs only with all six values bound.
            if ((rc = sqlite3_bind_int64(stmt, 1, now)) == SQLITE_OK &&
                (rc = sqlite3_bind_text(stmt, 2, tip.data(), static_cast<int>(tip.size()), SQLITE_TRANSIENT)) ==
                    SQLITE_OK &&
                (rc = sqlite3_bind_text(stmt, 3, row.yon.data(), static_cast<int>(row.yon.size()),
                                        SQLITE_TRANSIENT)) == SQLITE_OK &&
                (rc = bind_opt(4, karsi)) == SQLITE_OK && (rc = bind_opt(5, parmak_izi)) == SQLITE_OK &&
                (rc = bind_opt(6, detay)) == SQLITE_OK) {
                rc = sqlite3_step(stmt);
                if (rc == SQLITE_DONE) rc = SQLITE_OK;
            }
        }
        // Read while the lock is held, since another thread's call on this connection could
        // replace the message.
        if (rc != SQLITE_OK) error = std::string(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
    audit.record_insert_outcome(error);
}

AuditStateText audit_state_text(bool failing) {
    if (failing) {
        return {"kayit_yazilamadi",
                "Olay kayıtları şu anda diske yazılamıyor; bağlantılar ve dosya aktarımları kayda geçmiyor. Diskte "
                "boş yer olduğunu kontrol edin, sorun sürerse uygulamayı kapatıp yeniden açın."};
    }
    return {"kayit_duzeldi", "Olay kayıtları yeniden yazılabiliyor."};
}

std::function<void(const std::string& detail)> update_failure_recorder(std::shared_ptr<AuditLog> audit) {
    // An empty std::function throws when called, so the receiver has to test it first. Otherwise
    // the lambda's shared_ptr keeps the log alive.
    if (!audit) return {};
    return [audit = std::move(audit)](const std::string& detail) {
        audit_insert(*audit, AuditRowInput{"guncelleme_hata", "uygulama", std::nullopt, std::nullopt, detail});
    };
}

}  // namespace ryn::app::audit
