/*
 * Receives one file from a stream into the downloads folder and returns its final name, or an
 * error sentence for the user. It creates a part file, fills it from the stream, syncs it and
 * finishes it under a local name, and a failure at one step ends the coroutine before the next.
 * Creating, syncing and finishing run as jobs through run_blocking.
 */
#include "files/viewer/download_receiver.hpp"

#include "files/file_body.hpp"
#include "files/received_file.hpp"
#include "files/save_failure_text.hpp"

namespace ryn::files::viewer {

asio::awaitable<base::Result<std::string, std::string>> receive_download(net::stream::RecvStream& recv, std::shared_ptr<ViewerFiles> files,
                                                                   std::uint32_t id, std::string name, std::uint64_t size,
                                                                   CancelReader& cancel) {
    const auto dir = files->downloads_dir();
    if (!dir) co_return base::Err{std::string(kNoDownloadsFolderText)};
    const std::string local_name = fit_local_name(name);
    // Captures by value, so the job does not depend on this coroutine's locals.
    auto create_job = [folder = *dir, local_name, size, probe = files->services.free_space, disk = files->services.disk]() {
        return create_part_file(folder, local_name, size, probe, {}, disk);
    };
    auto created = co_await run_blocking(files->services, std::move(create_job));
    if (!created || !*created) {
        if (created && created->error().kind == PartFileError::Kind::NoSpace)
            co_return base::Err{no_space_text(kNoSpaceHereText, created->error())};
        // Without a result from the job there is no errno; 0 then selects the plain sentence.
        co_return base::Err{save_failure_text(kCannotSaveHereText, created ? created->error().error : 0, *dir)};
    }
    // Shared with the later jobs, so each keeps the part file alive while it holds its copy.
    auto part = std::make_shared<PartFile>(std::move(**created));
    TransferProgress progress{files, 0, size, id, false};
    const ProgressFn report = [&progress](std::uint64_t n) { progress.report(n); };
    auto data = co_await receive_file_data(recv, *part, cancel, report, size, *files->services.clock, &files->services);
    if (!data) {
        switch (data.error()) {
            case ReceiveFailure::Cancelled: co_return base::Err{std::string("İptal edildi.")};
            case ReceiveFailure::Interrupted:
            case ReceiveFailure::SizeMismatch: co_return base::Err{std::string("Aktarım yarıda kesildi.")};
            case ReceiveFailure::Corrupt: co_return base::Err{std::string(kCorruptHereText)};
            // The only failure that leaves the switch, since its text depends on the errno kept by
            // the part file.
            case ReceiveFailure::WriteFailed: break;
        }
        co_return base::Err{save_failure_text(kCannotSaveHereText, part->last_failure(), *dir)};
    }
    auto sync_job = [part]() { return part->sync().has_value(); };
    auto synced = co_await run_blocking(files->services, std::move(sync_job));
    // A file that could not be synced does not get as far as finish().
    if (!synced || !*synced) co_return base::Err{save_failure_text(kCannotSaveHereText, part->last_failure(), *dir)};
    auto finish_job = [part, local_name]() { return part->finish(local_name); };
    auto finished = co_await run_blocking(files->services, std::move(finish_job));
    if (!finished || !*finished) co_return base::Err{save_failure_text(kCannotSaveHereText, part->last_failure(), *dir)};
    const std::string& final_path = **finished;
    // The name comes from the path finish() returned: "/d/a.txt" gives "a.txt". Without a slash,
    // or with nothing after the last one, local_name is used.
    const auto slash = final_path.rfind('/');
    std::string final_name = slash == std::string::npos ? local_name : final_path.substr(slash + 1);
    co_return final_name.empty() ? local_name : final_name;
}

}  // namespace ryn::files::viewer
