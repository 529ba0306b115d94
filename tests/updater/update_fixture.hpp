/*
 * Lets a test script an update server's answers and read back the states the updater publishes.
 * serve_release() builds a package, serves it and signs a manifest over the same bytes, while
 * config() hands out the matching URL, public key, CA file, clock and shared state, so both sides
 * agree. Published states arrive through a listener and are kept under a mutex, which states()
 * also takes. The log helpers work as a pair: take log_size() before the action, then pass it to
 * log_since() afterwards.
 */
#pragma once
// One update server on loopback, a data folder, a signing key and a fake clock, with the
// configuration the updater works from in these tests.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "logs/data_folder.hpp"
#include "updater/manifest.hpp"
#include "updater/update_check.hpp"
#include "updater/update_folder.hpp"
#include "updater/updater_config.hpp"
#include "testing/update/https_update_server.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update/https_update_server.hpp"
#include "testing/update/update_fixtures.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

inline const char* kManifestPath = "/tvano/updates/latest.json";

inline std::string read_text(const fs::path& p) {
    // A file that can't be opened yields an empty string rather than an exception, so a log not
    // yet written reads as empty.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text log of the test program; tests look for their own lines in it.
inline std::string app_log() {
    auto dir = logs::current_logs_dir();
    return dir ? read_text(*dir / "uygulama.log") : std::string();
}
inline std::size_t log_size() { return app_log().size(); }
inline std::string log_since(std::size_t mark) {
    std::string all = app_log();
    // A mark past the end returns the whole log, since substr would throw there; a mark equal to
    // the size gives an empty string.
    return mark <= all.size() ? all.substr(mark) : all;
}

struct UpdateFixture {
    ryn::testing::TempDir dir;
    ryn::testing::HttpsUpdateServer server;
    ryn::testing::TestSigner signer;
    std::shared_ptr<ryn::testing::FakeUpdaterClock> clock = std::make_shared<ryn::testing::FakeUpdaterClock>();
    std::shared_ptr<UpdaterShared> shared = std::make_shared<UpdaterShared>("1.4.0");
    std::vector<UpdateState> published;
    std::mutex published_mutex;

    explicit UpdateFixture(ryn::testing::TestCertificates::Server cert = ryn::testing::TestCertificates::Server::Good)
        : server(cert) {
        // The listener captures this, so whatever publishes through shared has to be done before
        // the fixture is destroyed.
        shared->set_listener([this](const UpdateState& s) {
            std::lock_guard lock(published_mutex);
            published.push_back(s);
        });
    }

    UpdaterConfig config() {
        UpdaterConfig c;
        c.data_folder = dir.path();
        c.manifest_url = server.url(kManifestPath);
        c.current_version = "1.4.0";
        c.signing_keys = {signer.public_key()};
        c.manifest_timeout = std::chrono::seconds(2);
        c.download_timeout = std::chrono::seconds(5);
        // Needed even though the server speaks https: the URL check refuses loopback hosts without
        // this flag.
        c.allow_loopback_http = true;
        c.trust_anchors = server.ca_file();
        c.shared = shared;
        c.clock = clock;
        return c;
    }

    fs::path updates() const { return dir.path() / "updates"; }

    // A package of `version` served at `path` with its signed manifest.
    std::string serve_release(const std::string& version, const std::string& path = "/tvano/updates/paket.deb",
                              std::optional<std::string> notes = std::string("Yenilikler")) {
        std::string deb = ryn::testing::build_deb(dir.path() / "build", "t-vano", version);
        ryn::testing::ScriptedResponse pkg;
        pkg.body = deb;
        server.set(path, pkg);
        // Signed over the very bytes served above, so size and digest match the download; a test
        // wanting a mismatch replaces one of the two afterwards.
        set_manifest(ryn::testing::signed_manifest(signer, version, deb, server.url(path), notes));
        return deb;
    }

    void set_manifest(const nlohmann::ordered_json& j) {
        ryn::testing::ScriptedResponse r;
        r.body = j.dump();
        r.headers = {{"Content-Type", "application/json"}};
        server.set(kManifestPath, r);
    }
    // Takes raw text, so a test can serve a body that isn't JSON or an error status.
    void set_manifest_text(std::string body, int status = 200) {
        ryn::testing::ScriptedResponse r;
        r.status = status;
        r.body = std::move(body);
        server.set(kManifestPath, r);
    }

    std::vector<UpdateState> states() {
        std::lock_guard lock(published_mutex);
        return published;
    }
};

}  // namespace ryn::updater
