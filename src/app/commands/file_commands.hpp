#pragma once
// The page's file commands on the viewer's open session: list a folder of the host's share,
// download one of its files, offer a local file, cancel transfers, and choose local files with the
// desktop's dialog. The transfers themselves, their events and audit rows belong to the session's
// file record; these bodies only find the session, read the arguments and write the answers.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/command_call.hpp"
#include "app/shell/file_picker.hpp"
#include "files/viewer/viewer_files.hpp"

namespace ryn::app::commands {

// {"path","entries":[{"name","is_dir","size","modified"}],"truncated"}, entries in the host's order.
std::string write_listing_json(const files::viewer::ViewerListing& listing);

asio::awaitable<shell::CommandOutcome> ft_list_command(Call c);
asio::awaitable<shell::CommandOutcome> ft_download_command(Call c);
asio::awaitable<shell::CommandOutcome> ft_upload_command(Call c);
asio::awaitable<shell::CommandOutcome> ft_cancel_command(Call c);
asio::awaitable<shell::CommandOutcome> ft_pick_files_command(Call c);

// The file dialog as the commands reach it: each pick's answer is handed over exactly once, and a
// pick still open when the program ends is answered then, so that no command task waits for a
// dialog that the ended loop will never show.
class FilePickerGate {
public:
    // Starts a pick on the desktop; null desktop: there is no dialog to show.
    using Start = std::function<void(std::function<void(shell::PickedFiles)>)>;
    explicit FilePickerGate(Start start) : start_(std::move(start)) {}

    void pick(std::function<void(shell::PickedFiles)> done);
    // Answers every open pick with the dialog failure and every later one at once.
    void close();

private:
    struct Waiter;
    Start start_;
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace ryn::app::commands
