// audit_tail and known_host_remove: reads and writes of stored records on the blocking pool.

#include "app/audit/audit_log.hpp"
#include "app/commands/command_bodies.hpp"
#include "app/commands/known_host_commands.hpp"
#include "logs/text_log.hpp"

namespace ryn::app::commands {

asio::awaitable<shell::CommandOutcome> audit_tail_command(Call c) {
    auto n = c.arguments().optional_u32("n");
    if (!n) co_return reject(n.error());
    // An absent n is passed on as nullopt, so audit_tail_limit settles the row limit for both a
    // missing and a given number.
    const std::uint32_t limit = audit::audit_tail_limit(*n ? std::optional<std::uint64_t>(**n) : std::nullopt);
    auto app = c.app;
    // The job returns a result of its own, which run_blocking wraps in a second one: the outer
    // layer reports on the job, the inner one on the read.
    std::function<base::Result<std::string, wire::CommandError>()> rows_work = [app, limit]() -> base::Result<std::string, wire::CommandError> {
            auto read = audit::read_audit_tail(*app->audit, limit);
            if (!read) {
                // The detailed read error goes to the log; the page gets the fixed kind and
                // message.
                logs::log_line(logs::kAppLog, "denetim kaydı okunamadı: " + read.error());
                return base::Err{wire::CommandError{audit::kAuditReadErrorKind, audit::kAuditReadErrorMessage}};
            }
            return audit::write_audit_rows_json(*read);
        };
    auto rows_task = run_blocking<base::Result<std::string, wire::CommandError>>(c, std::move(rows_work));
    auto rows = co_await std::move(rows_task);
    if (!rows) co_return rows.error();
    // Reached when the job ran but the read inside it failed.
    if (!*rows) co_return rows->error();
    co_return json_reply(std::move(**rows));
}

asio::awaitable<shell::CommandOutcome> known_host_remove_command(Call c) {
    auto fingerprint = c.arguments().text("fingerprintHex");
    if (!fingerprint) co_return reject(fingerprint.error());
    auto access = c.services->known_hosts;
    if (!access) co_return command_unavailable_error();
    // Without a separate blocking executor the removal is posted to the runtime's own executor.
    auto ex = c.services->blocking ? c.services->blocking : c.services->runtime;
    auto remove = known_host_remove_async(access, std::move(*fingerprint), ex);
    auto rows = co_await std::move(remove);
    if (!rows) co_return std::move(rows).error();
    co_return json_reply(std::move(*rows));
}

}  // namespace ryn::app::commands
