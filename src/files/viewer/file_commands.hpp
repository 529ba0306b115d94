#pragma once
// The viewer's file commands on an open session: list a folder of the host's share and wait for
// the answer, request a download, offer an upload, cancel transfers; and the control loop's part:
// the host's acceptance of an offer (which starts the upload) and its FileError answers.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "files/viewer/viewer_files.hpp"
#include "wire/command_error.hpp"
#include "wire/host_control.hpp"
#include "wire/transport_error.hpp"
#include "wire/viewer_control.hpp"

namespace ryn::files::viewer {

// Sends one control message on the session (waiting for room in its queue).
using ControlSender = std::function<asio::awaitable<base::Status<wire::TransportError>>(wire::ViewerControl)>;

inline constexpr std::size_t kMaxCommandPathChars = 4096;
inline constexpr std::size_t kMaxQueuedDownloads = 32;
inline constexpr std::size_t kMaxPendingOffers = 256;

// Io/Protocol/Timeout/Unexpected keep their text; Closed reads "Bağlantı kesildi."; any other
// kind gives its code and display text.
wire::CommandError file_error_to_command_error(const wire::TransportError& error);

// `files` is the open session's record, null when no viewer connection is open.
asio::awaitable<base::Result<ViewerListing, wire::CommandError>> ft_list(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                                       std::optional<std::string> path);
asio::awaitable<base::Result<std::uint32_t, wire::CommandError>> ft_download(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                                           std::string path);
asio::awaitable<base::Result<std::uint32_t, wire::CommandError>> ft_upload(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                                         std::string local_path);
asio::awaitable<base::Status<wire::CommandError>> ft_cancel(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                          std::uint32_t id);

// The host's answers on the control stream.
void on_put_accept(const std::shared_ptr<ViewerFiles>& files, const wire::FilePutAccept& accept);
void on_file_error(const std::shared_ptr<ViewerFiles>& files, const wire::FileError& error);

}  // namespace ryn::files::viewer
