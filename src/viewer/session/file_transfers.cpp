/*
 * Translates between the session's types and the file service's: the host's answers go into the
 * shared transfer record, and errors and finished transfers come out as command errors and audit
 * rows.
 */
#include "viewer/session/file_transfers.hpp"

namespace ryn::viewer::session {

void on_file_put_accept(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FilePutAccept& m) {
    if (!files) return;
    files::viewer::on_put_accept(files, wire::FilePutAccept{m.id, m.accepted});
}

void on_file_error(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FileError& m) {
    if (!files) return;
    files::viewer::on_file_error(files, wire::FileError{m.id, m.message});
}

wire::CommandError file_error_to_command_error(const wire::TransportError& error) {
    return files::viewer::file_error_to_command_error(error);
}

FileAuditRow file_audit_row(const files::viewer::DoneEvent& done) {
    FileAuditRow row;
    // A failure gets the same tip in both directions; up is looked at only after success.
    row.tip = done.ok ? (done.up ? "dosya_yuklendi" : "dosya_indirildi") : "dosya_hata";
    row.detay = done.msg ? done.name + " \xC2\xB7 " + *done.msg : done.name;
    if (done.ok && done.saved_as) row.detay += " · “" + *done.saved_as + "” adıyla kaydedildi";
    return row;
}

}  // namespace ryn::viewer::session
