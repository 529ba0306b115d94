/*
 * Joins the build's base address and the manifest path, dropping trailing slashes so none is
 * doubled.
 */
#include "updater/updater_config.hpp"

#ifndef RYN_UPDATE_BASE_URL
#define RYN_UPDATE_BASE_URL ""
#endif

namespace ryn::updater {

std::string build_manifest_url() {
    std::string base = RYN_UPDATE_BASE_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/updates/latest.json";
}

}  // namespace ryn::updater
