/*
 * Runs the page's file commands: each one on a session decodes its arguments, looks up the open
 * viewer session, hands its file record and a sender to files::viewer and turns the result into a
 * JSON reply or an error. Choosing local files needs no session; it goes through FilePickerGate,
 * whose callback becomes an awaitable by way of a channel. The gate and each Waiter have their own
 * mutex, and callbacks run with neither held.
 */
#include "app/commands/file_commands.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "base/await_tuple.hpp"
#include "files/viewer/file_commands.hpp"
#include "viewer/session/session.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::app::commands {

namespace {

using nlohmann::ordered_json;
using wire::CommandError;

using base::kTuple;

CommandError picker_failed() { return wire::new_command_error("dialog", shell::kPickerFailed); }

// The open session as the file commands use it: its file record and its control stream. Both
// stay null while no viewer connection is open (the commands then answer "no_session").
struct OpenSession {
    std::shared_ptr<files::viewer::ViewerFiles> files;
    files::viewer::ControlSender send;
};

// Takes the session by value so that the coroutine frame owns a reference: the session stays alive
// until the send finishes, even if the sender that started it is already gone.
asio::awaitable<base::Status<wire::TransportError>> send_on(std::shared_ptr<viewer::session::ViewerSession> session,
                                                          wire::ViewerControl message) {
    co_return co_await viewer::session::send_viewer_control(*session, std::move(message));
}

// The session handle is copied once; a session that closes meanwhile makes the send fail
// instead of pulling the record away from the command.
OpenSession open_session(const Call& c) {
    OpenSession out;
    if (!c.services->viewer) return out;
    auto session = c.services->viewer->current_session();
    if (!session || !session->files) return out;
    out.files = session->files;
    out.send = [session](wire::ViewerControl m) { return send_on(session, std::move(m)); };
    return out;
}

shell::CommandOutcome id_reply(std::uint32_t id) { return json_reply(std::to_string(id)); }

}  // namespace

std::string write_listing_json(const files::viewer::ViewerListing& listing) {
    ordered_json j;
    j["path"] = listing.path;
    // Set before the loop so that an empty folder is written as [] and not as null.
    j["entries"] = ordered_json::array();
    for (const auto& e : listing.entries) {
        ordered_json item;
        item["name"] = e.name;
        item["is_dir"] = e.is_dir;
        item["size"] = e.size;
        item["modified"] = e.modified ? ordered_json(*e.modified) : ordered_json(nullptr);
        j["entries"].push_back(std::move(item));
    }
    j["truncated"] = listing.truncated;
    j["hidden"] = listing.hidden;
    return dump_json(j);
}

asio::awaitable<shell::CommandOutcome> ft_list_command(Call c) {
    auto path = c.arguments().optional_text("path");
    if (!path) co_return reject(path.error());
    auto session = open_session(c);
    auto listed = co_await files::viewer::ft_list(std::move(session.files), std::move(session.send), std::move(*path));
    if (!listed) co_return std::move(listed).error();
    co_return json_reply(write_listing_json(*listed));
}

asio::awaitable<shell::CommandOutcome> ft_download_command(Call c) {
    auto path = c.arguments().text("path");
    if (!path) co_return reject(path.error());
    auto session = open_session(c);
    auto id = co_await files::viewer::ft_download(std::move(session.files), std::move(session.send), std::move(*path));
    if (!id) co_return std::move(id).error();
    co_return id_reply(*id);
}

asio::awaitable<shell::CommandOutcome> ft_upload_command(Call c) {
    auto local_path = c.arguments().text("localPath");
    if (!local_path) co_return reject(local_path.error());
    auto session = open_session(c);
    auto id = co_await files::viewer::ft_upload(std::move(session.files), std::move(session.send), std::move(*local_path));
    if (!id) co_return std::move(id).error();
    co_return id_reply(*id);
}

asio::awaitable<shell::CommandOutcome> ft_cancel_command(Call c) {
    auto id = c.arguments().u32("id");
    if (!id) co_return reject(id.error());
    auto session = open_session(c);
    auto done = co_await files::viewer::ft_cancel(std::move(session.files), std::move(session.send), *id);
    if (!done) co_return std::move(done).error();
    co_return null_reply();
}

asio::awaitable<shell::CommandOutcome> ft_pick_files_command(Call c) {
    auto gate = c.services->picker;
    if (!gate) co_return picker_failed();
    using Answer = std::shared_ptr<shell::PickedFiles>;
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Answer)>;
    // The one-slot buffer lets try_send succeed when pick answers before async_receive is waiting,
    // as a closed gate does; without it that answer would be lost and the command would keep
    // waiting. The channel is shared because the dialog's callback may outlive this coroutine.
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    gate->pick([channel](shell::PickedFiles r) { channel->try_send(asio::error_code{}, std::make_shared<shell::PickedFiles>(std::move(r))); });
    auto [ec, answer] = co_await channel->async_receive(kTuple);
    if (ec || !answer) co_return picker_failed();
    if (!*answer) co_return std::move(*answer).error();
    ordered_json paths = ordered_json::array();
    for (auto& p : **answer) paths.push_back(std::move(p));
    co_return json_reply(dump_json(paths));
}

struct FilePickerGate::Waiter {
    std::mutex mutex;
    std::function<void(shell::PickedFiles)> done;
    // Takes the callback out under the lock and calls it after the release. Of two racing answers
    // the first delivers; the second finds done empty and its result is dropped.
    void answer(shell::PickedFiles r) {
        std::function<void(shell::PickedFiles)> once;
        {
            std::lock_guard lock(mutex);
            once = std::move(done);
            // A moved-from std::function is left in an unspecified state, and the check for a
            // second answer needs it empty.
            done = nullptr;
        }
        if (once) once(std::move(r));
    }
};

void FilePickerGate::pick(std::function<void(shell::PickedFiles)> done) {
    auto waiter = std::make_shared<Waiter>();
    waiter->done = std::move(done);
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        // The entries are weak, so a waiter dies with the dialog callback that holds it; dropping
        // the expired ones here keeps the list from growing with each pick.
        std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
        // Read under the lock that close() sets it under: either this pick sees closed_ and is
        // answered below, or its waiter is in the list that close() goes through.
        closed = closed_;
        if (!closed) waiters_.push_back(waiter);
    }
    if (closed || !start_) {
        waiter->answer(base::Err{picker_failed()});
        return;
    }
    // Called without mutex_, so a start that answers at once finds no lock held. If close() came
    // first, the waiter is already answered and the dialog's answer is dropped.
    RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")  // g++ 12 follows the moved variant into a branch that cannot run (GCC bug 80635)
    start_([waiter](shell::PickedFiles r) { waiter->answer(std::move(r)); });
    RYN_GCC_FALSE_ALARM_END
}

void FilePickerGate::close() {
    // Strong references are gathered under the lock and answered after it, because a callback that
    // starts a new pick locks mutex_ again; with closed_ set, that pick is answered at once.
    std::vector<std::shared_ptr<Waiter>> open;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& w : waiters_)
            if (auto s = w.lock()) open.push_back(std::move(s));
        waiters_.clear();
    }
    for (auto& w : open) w->answer(base::Err{picker_failed()});
}

}  // namespace ryn::app::commands
