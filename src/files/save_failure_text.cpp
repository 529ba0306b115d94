/*
 * Maps an errno value to a cause and builds the matching Turkish sentence. Zero or an unlisted
 * error becomes Other, which leaves the caller's sentence as it came.
 */
#include "files/save_failure_text.hpp"

#include <cerrno>

namespace ryn::files {

SaveFailureCause save_failure_cause(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return SaveFailureCause::DiskFull;
        case EACCES:
        case EPERM:
        case EROFS: return SaveFailureCause::NoPermission;
        default: return SaveFailureCause::Other;
    }
}

std::string save_failure_text(std::string_view sentence, int error, std::string_view folder) {
    const SaveFailureCause cause = save_failure_cause(error);
    if (cause == SaveFailureCause::Other) return std::string(sentence);
    std::string text(sentence);
    // Drops the full stop so the colon follows the last word; back() needs a character, hence the
    // empty test.
    if (!text.empty() && text.back() == '.') text.pop_back();
    text += ": \"";
    text += folder;
    text += cause == SaveFailureCause::DiskFull ? "\" klasörünün bulunduğu diskte yer kalmadı." : "\" klasörüne yazma izni yok.";
    return text;
}

}  // namespace ryn::files
