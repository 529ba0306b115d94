/*
 * Keeps the audit table bounded, first by age and then by number of rows. Kinds are split into
 * groups with their own caps, so a flood of one sort of event cannot push out the rows of another
 * group. Kinds named in no group share one final cap. All deletes run under a single hold of the
 * connection mutex, and the first failure stops the remaining ones; deletes already done stay
 * done.
 */
#include <cctype>
#include <string>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"

namespace ryn::app::audit {

namespace {

// The label is used only in the log line about a failed delete; cap is how many of the newest rows
// of these kinds remain.
struct Group {
    const char* label;
    std::vector<const char*> kinds;
    std::int64_t cap;
};

const std::vector<Group>& groups() {
    static const std::vector<Group> g = {
        {"ret", {"baglanti_reddedildi", "kayit_ozet"}, 2000},
        {"kod", {"erisim_kodu_istendi", "pin_hatali", "pin_kilitlendi"}, 2000},
        {"istek", {"onay_istegi", "reddedildi", "onay_zaman_asimi", "onay_vazgecildi", "onay_iptal"}, 5000},
        {"durum", {"dosya_listelendi", "internet_acik", "internet_kapali", "girdi_engellendi", "yakalama_hata"}, 2000},
        {"dosya", {"dosya_gonderildi", "dosya_alindi", "dosya_hata", "dosya_indirildi", "dosya_yuklendi"}, 20000},
    };
    return g;
}

// Only names of a-z and '_' are put into the statement, quoted; others are dropped.
void append_list(std::string& list, const std::vector<const char*>& kinds) {
    for (const char* k : kinds) {
        std::string_view name(k);
        if (name.empty()) continue;
        bool fine = true;
        for (char c : name) fine = fine && ((c >= 'a' && c <= 'z') || c == '_');
        if (!fine) continue;
        if (!list.empty()) list += ',';
        list += '\'';
        list += name;
        list += '\'';
    }
}

// The subquery skips the newest ?1 rows of the group and yields the id of the next one; that row
// and older ones go. With cap 3 and ids 10, 9, 7, 4, 2 it yields 4, so 4 and 2 are deleted. With
// three rows or fewer it yields NULL, the comparison is not true and nothing is deleted.
std::string capped_delete(const std::string& op, const std::string& list) {
    const std::string indent = "\n" + std::string(29, ' ');
    return "DELETE FROM denetim WHERE tip " + op + " (" + list + ") AND id <= (" + indent +
           "SELECT id FROM denetim WHERE tip " + op + " (" + list + ")" + indent +
           "ORDER BY id DESC LIMIT 1 OFFSET ?1)";
}

bool run_bound(sqlite3* db, const std::string& sql, std::int64_t value, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 1, value);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return rc == SQLITE_OK;
}

}  // namespace

void audit_prune_at(AuditLog& audit, std::int64_t now_millis) {
    // 180 days of 86,400,000 ms make 15,552,000,000 ms. A row exactly that old stays, because the
    // comparison is strict.
    const std::int64_t cutoff = now_millis - 15552000000LL;
    std::string failed_label, error;
    {
        std::lock_guard lock(audit.connection_mutex());
        sqlite3* db = audit.connection();
        if (!run_bound(db, "DELETE FROM denetim WHERE zaman < ?1", cutoff, error)) {
            failed_label = "yaş sınırı";
        }
        std::string all;
        for (const Group& g : groups()) {
            std::string list;
            append_list(list, g.kinds);
            // Collected before the skip below, so that the final NOT IN delete excludes the kinds
            // of every group.
            append_list(all, g.kinds);
            if (!failed_label.empty() || list.empty()) continue;
            if (!run_bound(db, capped_delete("IN", list), g.cap, error)) failed_label = g.label;
        }
        if (failed_label.empty() && !all.empty()) {
            // A kind added elsewhere without a group lands here and counts towards the shared
            // 100,000 rows.
            if (!run_bound(db, capped_delete("NOT IN", all), 100000, error)) failed_label = "asıl kayıtlar";
        }
    }
    if (!failed_label.empty()) {
        logs::log_line(logs::kAppLog, "eski denetim kayıtları silinemedi (" + failed_label + "): " + error);
    }
}

void audit_prune(AuditLog& audit) { audit_prune_at(audit, logs::unix_millis_now()); }

}  // namespace ryn::app::audit
