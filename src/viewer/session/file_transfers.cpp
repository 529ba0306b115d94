#include "viewer/session/file_transfers.hpp"

namespace ryn::viewer {

void on_file_put_accept(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FilePutAccept& m) {
    if (!files) return;
    files::on_put_accept(files, protocol::FilePutAccept{m.id, m.accepted});
}

void on_file_error(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FileError& m) {
    if (!files) return;
    files::on_file_error(files, protocol::FileError{m.id, m.message});
}

protocol::CommandError file_error_to_command_error(const protocol::TransportError& error) {
    return files::file_error_to_command_error(error);
}

FileAuditRow file_audit_row(const files::DoneEvent& done) {
    FileAuditRow row;
    row.tip = done.ok ? (done.up ? "dosya_yuklendi" : "dosya_indirildi") : "dosya_hata";
    row.detay = done.msg ? done.name + " \xC2\xB7 " + *done.msg : done.name;
    return row;
}

}  // namespace ryn::viewer
