/*
 * Reads the latest audit rows and turns rows and audit state into JSON text. A requested count is
 * first brought into range by audit_tail_limit, then read_audit_tail fetches that many rows under
 * the connection mutex, and write_audit_rows_json serializes them without touching the database.
 * The read is all or nothing: an error part way through discards the rows already collected.
 */
#include <nlohmann/json.hpp>

#include "app/audit/audit_log.hpp"
#include "logs/text_log.hpp"

namespace ryn::app::audit {

// The result lies between 1 and 500, which is why the final narrowing cast cannot lose anything: 7
// stays 7, 9000 becomes 500.
std::uint32_t audit_tail_limit(std::optional<std::uint64_t> n) {
    if (!n) return 50;
    if (*n == 0) return 1;
    if (*n > 500) return 500;
    return static_cast<std::uint32_t>(*n);
}

base::Result<std::vector<AuditRow>, std::string> read_audit_tail(AuditLog& audit, std::uint32_t limit) {
    std::vector<AuditRow> rows;
    std::string error;
    {
        std::lock_guard lock(audit.connection_mutex());
        sqlite3* db = audit.connection();
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db,
                                    "SELECT id, zaman, tip, yon, karsi, parmak_izi, detay\n"
                                    "                 FROM denetim ORDER BY id DESC LIMIT ?1",
                                    -1, &stmt, nullptr);
        // The 32-bit unsigned limit widens to a non-negative value; SQLite would take a negative
        // LIMIT as no limit at all.
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 1, limit);
        // The length comes from sqlite3_column_bytes, asked after the text call, so a zero byte
        // inside a value does not cut it short. NULL stays distinct from an empty text.
        auto text = [&](int col) -> std::optional<std::string> {
            if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
            const unsigned char* t = sqlite3_column_text(stmt, col);
            return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        };
        while (rc == SQLITE_OK) {
            int step = sqlite3_step(stmt);
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) {
                rc = step;
                break;
            }
            // SQLite column types are affinities, not guarantees, so a stored value may have
            // another type. The check also makes sure that the dereferences of text(2) and text(3)
            // below have a value.
            if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER || sqlite3_column_type(stmt, 1) != SQLITE_INTEGER ||
                sqlite3_column_type(stmt, 2) != SQLITE_TEXT || sqlite3_column_type(stmt, 3) != SQLITE_TEXT) {
                error = "beklenmeyen sütun türü";
                rc = SQLITE_MISMATCH;
                break;
            }
            AuditRow row;
            row.id = sqlite3_column_int64(stmt, 0);
            row.zaman = sqlite3_column_int64(stmt, 1);
            row.tip = *text(2);
            row.yon = *text(3);
            row.karsi = text(4);
            row.parmak_izi = text(5);
            row.detay = text(6);
            rows.push_back(std::move(row));
        }
        // A mismatch was found here and not by SQLite, so its own text is kept; sqlite3_errmsg
        // would know nothing of it.
        if (rc != SQLITE_OK && error.empty()) error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    if (!error.empty()) {
        logs::log_line(logs::kAppLog, "denetim kaydı okunamadı: " + error);
        return base::Err{error};
    }
    return rows;
}

std::string write_audit_rows_json(const std::vector<AuditRow>& rows) {
    using ojson = nlohmann::ordered_json;
    // ordered_json keeps keys in the order they are added. Absent optionals are written as null,
    // so each row object has the same seven keys.
    ojson out = ojson::array();
    auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
    for (const AuditRow& r : rows) {
        ojson o = ojson::object();
        o["id"] = r.id;
        o["zaman"] = r.zaman;
        o["tip"] = r.tip;
        o["yon"] = r.yon;
        o["karsi"] = opt(r.karsi);
        o["parmak_izi"] = opt(r.parmak_izi);
        o["detay"] = opt(r.detay);
        out.push_back(std::move(o));
    }
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw and lose the whole array.
    return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string write_audit_state_json(bool failing, std::uint64_t write_failures) {
    using ojson = nlohmann::ordered_json;
    ojson o = ojson::object();
    o["failing"] = failing;
    o["write_failures"] = write_failures;
    o["message"] = audit_state_text(failing).message;
    return o.dump();
}

}  // namespace ryn::app::audit
