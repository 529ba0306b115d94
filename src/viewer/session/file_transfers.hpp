#pragma once
// The session's file-transfer record is the file service's viewer record; this is where the
// session's control loop hands it the host's answers about files, and where a failed file
// command becomes a command error.

#include <memory>

#include "files/viewer/file_commands.hpp"
#include "files/viewer/viewer_files.hpp"
#include "wire/command_error.hpp"
#include "wire/transport_error.hpp"
#include "viewer/session/host_messages.hpp"

namespace ryn::viewer::session {

using ViewerFileTransfers = files::viewer::ViewerFiles;
using FileEvent = files::viewer::FileEvent;
using FileEventChannel = files::viewer::FileEventChannel;

// The host accepted or refused an offer (an accepted one starts its upload task).
void on_file_put_accept(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FilePutAccept& m);
// The host refused a file request on the control stream.
void on_file_error(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FileError& m);

// The command error of a failed file command.
wire::CommandError file_error_to_command_error(const wire::TransportError& error);

// The audit row of a finished or failed transfer: what the file events' forwarder used to write
// when it emitted the event, written now when the event is posted so that no row is lost.
struct FileAuditRow {
    std::string tip;
    std::string detay;
};
FileAuditRow file_audit_row(const files::viewer::DoneEvent& done);

}  // namespace ryn::viewer::session
