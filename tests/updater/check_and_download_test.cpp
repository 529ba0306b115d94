/*
 * Drives the updater's check-and-download call against a scripted local server and compares the
 * outcome in several places: the reply, the shared state, the log, the server's hit counts and the
 * files in the updates folder. A fixture holds the server, the signer, the clock and that shared
 * state, so a fresh one means a clean start. Failures run through a table: a case changes a good
 * release in one respect, and the manifest is signed again afterwards, so the fault reaches the
 * check it is meant for. The size-limit tests call the transfer directly, and the last two tests
 * use threads to overlap requests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "updater/package_download.hpp"
#include "testing/recording_disk.hpp"
#include "update_fixture.hpp"

namespace {

using namespace ryn::updater;
using ryn::testing::ScriptedResponse;

// Packages are served here and hits are counted on this path. The location cases further down
// spell the same path out literally, so they have to change together with it.
const char* kPackagePath = "/tvano/updates/paket.deb";

// Three calls share one fixture: the first downloads, the second finds the package ready and
// leaves the hit count at 1, the third finds the file deleted and raises it to 2.
TEST(CheckAndDownload, VerifiedPackageIsReady) {
    UpdateFixture f;
    const std::string deb = f.serve_release("1.5.0");
    // Left-overs of earlier runs go; a newer package of another version too, after the download.
    fs::create_directories(f.updates());
    // Neither planted file belongs to 1.5.0: one is a finished package with a higher version, the
    // other a half-written part. Both must be gone afterwards, so a higher version number does not
    // protect a file from clean-up.
    std::ofstream(f.updates() / "T-VANO-Kurulum-2.0.0.deb") << "eski";
    std::ofstream(f.updates() / "T-VANO-Kurulum-1.6.0.deb.part") << "yarım";
    auto reply = check_and_download_update(f.config());
    EXPECT_FALSE(reply.error) << *reply.error;
    EXPECT_TRUE(reply.ready);
    EXPECT_TRUE(reply.update_available);
    EXPECT_EQ(reply.latest_version, std::optional<std::string>("1.5.0"));
    EXPECT_EQ(reply.notes, std::optional<std::string>("Yenilikler"));
    const fs::path final_path = f.updates() / "T-VANO-Kurulum-1.5.0.deb";
    EXPECT_EQ(read_text(final_path), deb);
    // The mask with perms::all leaves out the set-id and sticky bits; what remains must be exactly
    // 0600.
    EXPECT_EQ(fs::status(final_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(f.updates() / "T-VANO-Kurulum-1.5.0.deb.part"));
    EXPECT_FALSE(fs::exists(f.updates() / "T-VANO-Kurulum-2.0.0.deb"));
    EXPECT_FALSE(fs::exists(f.updates() / "T-VANO-Kurulum-1.6.0.deb.part"));
    const UpdateState s = f.shared->snapshot();
    EXPECT_EQ(s.status, UpdateStatus::hazir);
    EXPECT_EQ(s.progress_percent, std::optional<double>(100.0));
    // An ASSERT inside this lambda returns from the lambda alone, so the checks on the recorded
    // states below still run if the ready record is missing.
    f.shared->with([&](UpdaterShared::Fields& x) {
        ASSERT_TRUE(x.ready_package);
        EXPECT_EQ(x.ready_package->path, final_path);
        EXPECT_EQ(std::vector<std::uint8_t>(x.ready_package->sha256.begin(), x.ready_package->sha256.end()),
                  ryn::testing::sha256_of(deb));
    });
    // The states went denetleniyor, indiriliyor (0, whole percents), hazir.
    auto states = f.states();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front().status, UpdateStatus::denetleniyor);
    EXPECT_EQ(states.back().status, UpdateStatus::hazir);
    // Starting at -1 lets the first report of 0 pass. Reports may repeat but not fall, and they
    // stop at 99 because 100 belongs to hazir: 0, 40, 40, 99 would pass, 40, 39 or 100 would not.
    double last = -1;
    for (const auto& st : states) {
        if (st.status != UpdateStatus::indiriliyor) continue;
        ASSERT_TRUE(st.progress_percent);
        EXPECT_GE(*st.progress_percent, last);
        EXPECT_LE(*st.progress_percent, 99.0);
        EXPECT_EQ(*st.progress_percent, std::floor(*st.progress_percent));
        last = *st.progress_percent;
    }
    EXPECT_EQ(f.server.hits(kPackagePath), 1);

    // Asked again: ready at once, no second transfer.
    reply = check_and_download_update(f.config());
    EXPECT_TRUE(reply.ready);
    EXPECT_EQ(f.server.hits(kPackagePath), 1);
    // The file gone: downloaded again.
    fs::remove(final_path);
    reply = check_and_download_update(f.config());
    EXPECT_TRUE(reply.ready);
    EXPECT_EQ(f.server.hits(kPackagePath), 2);
}

// Checks the modes of the folder and of the notes file written beside the package; the package's
// own mode is checked in the test above.
TEST(CheckAndDownload, FolderAndPackageArePrivate) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    // The updater has to create the folder itself, otherwise the mode checked below would be that
    // of whoever made it earlier.
    ASSERT_FALSE(fs::exists(f.updates()));
    ASSERT_TRUE(check_and_download_update(f.config()).ready);
    EXPECT_EQ(fs::status(f.updates()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(f.updates() / "notes-1.5.0.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The package is on the disk before it takes its final name, and the name after: a power cut
// must not leave a "ready" package that is empty or gone.
TEST(CheckAndDownload, ThePackageIsFlushedBeforeItsRenameAndTheFolderAfter) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    ryn::testing::RecordingDisk disk;
    auto config = f.config();
    config.disk = disk.calls();
    ASSERT_TRUE(check_and_download_update(config).ready);
    // Taken after the run, because canonical needs a folder that exists. Flushes are expected
    // under the canonical path but the rename under the path as configured; the two spellings
    // differ when the temporary folder is reached through a symbolic link.
    const fs::path updates = fs::canonical(f.updates());
    const std::string part = (updates / "T-VANO-Kurulum-1.5.0.deb.part").string();
    const auto steps = disk.steps();
    const auto flush = std::find(steps.begin(), steps.end(), "flush " + part);
    ASSERT_NE(flush, steps.end()) << ::testing::PrintToString(steps);
    // Guards flush[1] and flush[2] below: at least three steps must remain, counting the flush
    // itself. Those two steps must follow directly, with nothing recorded in between.
    ASSERT_GE(steps.end() - flush, 3) << ::testing::PrintToString(steps);
    EXPECT_EQ(flush[1], "rename " + (f.updates() / "T-VANO-Kurulum-1.5.0.deb.part").string() + " -> " +
                            (f.updates() / "T-VANO-Kurulum-1.5.0.deb").string());
    EXPECT_EQ(flush[2], "flush folder " + updates.string());
}

// One download run ending in a failure: its text, its log line, and no package left behind.
struct FailCase {
    const char* name;
    // Runs on a fresh fixture before the call; it scripts the server and may also plant files that
    // get in the updater's way.
    std::function<void(UpdateFixture&)> setup;
    // Expected word for word, both in the reply and in the shared state.
    std::string error;
    // A piece of text that must occur in the log written during the call; nullopt skips the log
    // check.
    std::optional<std::string> log = std::nullopt;
    // False means the run must fail before the package path is requested even once.
    bool package_requested = true;
};

// Each case gets its own fixture, so hit counts, state and folder contents cannot carry over from
// the case before. The state must end at bosta with no progress and no ready package, which holds
// only because nothing was downloaded earlier; EarlierPackageKeptWhenTheNextFails covers the other
// situation.
void run_failures(const std::vector<FailCase>& cases) {
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture f;
        c.setup(f);
        // Marked after the setup, so only what the call itself logs can satisfy the case.
        const std::size_t mark = log_size();
        auto reply = check_and_download_update(f.config());
        EXPECT_EQ(reply.error, std::optional<std::string>(c.error));
        EXPECT_FALSE(reply.ready);
        if (c.log) {
            EXPECT_NE(log_since(mark).find(*c.log), std::string::npos) << log_since(mark);
        }
        EXPECT_EQ(f.server.hits(kPackagePath) > 0, c.package_requested);
        const UpdateState s = f.shared->snapshot();
        EXPECT_EQ(s.status, UpdateStatus::bosta);
        EXPECT_EQ(s.error, std::optional<std::string>(c.error));
        EXPECT_FALSE(s.progress_percent);
        f.shared->with([](UpdaterShared::Fields& x) { EXPECT_FALSE(x.ready_package); });
        std::error_code ec;
        // The error_code forms keep a missing folder from throwing. One case even puts a plain
        // file where the folder belongs; the loop then simply does not run.
        for (fs::directory_iterator it(f.updates(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Names without the package prefix, such as notes, may stay. Folders are let through
            // because two cases plant a folder under a package name to force a failure, and it is
            // still there afterwards.
            EXPECT_TRUE(name.rfind("T-VANO-Kurulum-", 0) != 0 || fs::is_directory(it->path())) << name;
        }
    }
}

// A manifest of the real package, changed by `change`, then signed again over what it says.
void serve_changed(UpdateFixture& f, std::function<void(nlohmann::ordered_json&, std::string& body)> change,
                   const std::string& version = "1.5.0") {
    std::string deb = ryn::testing::build_deb(f.dir.path() / "build", "t-vano", version);
    auto j = ryn::testing::signed_manifest(f.signer, version, deb, f.server.url(kPackagePath));
    std::string body = deb;
    // The body is a copy that can be changed apart from the manifest. A change that only adds 1 to
    // the size leaves N bytes served against N + 1 promised, under a signature that matches the
    // manifest.
    change(j, body);
    ScriptedResponse pkg;
    pkg.body = body;
    f.server.set(kPackagePath, pkg);
    // Used for signing when sha256 is missing or cannot be decoded, so that a signature can still
    // be made and the case goes on to the updater.
    std::vector<std::uint8_t> digest(32, 0);
    if (j.contains("sha256")) {
        if (auto d = decode_digest(j["sha256"].get<std::string>(), 32)) digest = *d;
    }
    const std::uint64_t size = j.contains("size") && j["size"].is_number() ? j["size"].get<std::uint64_t>() : 0;
    // The signature covers the version without leading v's: "v1.5.0" is signed as "1.5.0", while
    // the manifest keeps its own spelling.
    std::string v = j["version"].get<std::string>();
    while (!v.empty() && v.front() == 'v') v.erase(v.begin());
    // Has to come after the change, since it covers the changed version, size and SHA-256. It also
    // replaces a sig that the change itself may have set. The SHA-512 is not part of what is
    // signed.
    j["sig"] = f.signer.sign(v, size, digest);
    f.set_manifest(j);
}

TEST(CheckAndDownload, WhereThePackageMayComeFrom) {
    const std::string off = kOffServerText;
    const std::string off_log = "güncelleme: indirme adresi manifest sunucusunda değil; indirilmedi";
    // Builds a setup for one location. The outer lambda copies the string because it outlives this
    // call; the inner one may capture by reference because serve_changed runs it at once. PORT is
    // filled in only there, as the port is known once the fixture exists.
    auto at = [](std::string location) {
        return [location](UpdateFixture& f) {
            serve_changed(f, [&](auto& j, std::string&) {
                std::string l = location;
                if (auto p = l.find("PORT"); p != std::string::npos) l.replace(p, 4, std::to_string(f.server.port()));
                j["url"] = l;
            });
        };
    };
    // All of these must fail without a request for the package. Scheme, host and port each count:
    // localhost is refused although only the host's spelling changes, and plain http on the
    // server's own port gets the off-server text, while plain http to a different host gets the
    // insecure-address text.
    run_failures({
        {"another host", at("https://localhost:PORT/tvano/updates/paket.deb"), off, off_log, false},
        {"another port", at("https://127.0.0.1:1/tvano/updates/paket.deb"), off, off_log, false},
        {"two slashes", at("//127.0.0.1:PORT/tvano/updates/paket.deb"), off, off_log, false},
        {"a backslash", at("paket\\..\\paket.deb"), off, off_log, false},
        {"plain http on the same port", at("http://127.0.0.1:PORT/tvano/updates/paket.deb"), off, off_log, false},
        {"plain http elsewhere", at("http://guncelleme.example.com/paket.deb"), kInsecureUrlText, std::nullopt, false},
        {"a refused host", at("https://169.254.169.254/paket.deb"), kInvalidUrlText, std::nullopt, false},
        {"no location",
         [](UpdateFixture& f) { serve_changed(f, [](auto& j, std::string&) { j.erase("url"); }); },
         kNoLocationText, std::nullopt, false},
    });

    // Relative paths resolve against the manifest's address.
    for (const char* location : {"paket.deb", "/tvano/updates/paket.deb", "../updates/paket.deb"}) {
        // A new fixture for each spelling, so a package made ready by the previous one cannot pass
        // for a download. Only kPackagePath is scripted with the package, so all three have to
        // resolve to it.
        UpdateFixture f;
        serve_changed(f, [&](auto& j, std::string&) {
            // With url gone, path is the only location left in the manifest.
            j.erase("url");
            j["path"] = location;
        });
        auto reply = check_and_download_update(f.config());
        EXPECT_TRUE(reply.ready) << location << " " << reply.error.value_or("");
    }
}

TEST(CheckAndDownload, DigestsSizesAndContents) {
    const std::string digest = kDigestText;
    const std::string verify = kVerifyFailedText;
    // Which text a case expects shows how far it gets. A missing or shortened sha256 fails as a
    // signature error because the signature covers it; a shortened sha512 is not covered and gets
    // the digest text. Well-formed but wrong values are noticed only once the package has been
    // fetched.
    run_failures({
        {"no digest", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string&) {
                 j.erase("sha256");
                 j.erase("sha512");
             });
         }, kSignatureFailedText, std::nullopt, false},
        {"short sha512", [](UpdateFixture& f) {
             // The word template is required because j has a dependent type in a generic lambda;
             // without it the compiler reads the angle bracket as less-than.
             serve_changed(f, [](auto& j, std::string&) { j["sha512"] = j["sha512"].template get<std::string>().substr(1); });
         }, digest, std::nullopt, false},
        {"sha256 of 63 digits", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string&) { j["sha256"] = j["sha256"].template get<std::string>().substr(1); });
         }, kSignatureFailedText, std::nullopt, false},
        {"wrong sha256", [](UpdateFixture& f) {
             // Still 64 hexadecimal digits and signed as such, so the manifest passes and the
             // mismatch appears only when the downloaded bytes are hashed.
             serve_changed(f, [](auto& j, std::string&) { j["sha256"] = std::string(64, 'a'); });
         }, verify, "güncelleme: SHA-256 özeti tutmuyor"},
        {"wrong sha512", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string&) { j["sha512"] = std::string(128, 'b'); });
         }, verify, "güncelleme: SHA-512 özeti tutmuyor"},
        // Digests that differ from the package's only in their last byte.
        {"sha256 off in its last byte", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string& body) {
                 auto d = ryn::testing::sha256_of(body);
                 // Flips the lowest bit of the last byte and leaves the others equal, so a
                 // comparison that stops short of the end would wrongly accept it.
                 d.back() ^= 0x01;
                 j["sha256"] = hex_lower(d);
             });
         }, verify, "güncelleme: SHA-256 özeti tutmuyor"},
        {"sha512 off in its last byte", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string& body) {
                 auto d = ryn::testing::sha512_of(body);
                 d.back() ^= 0x01;
                 j["sha512"] = hex_lower(d);
             });
         }, verify, "güncelleme: SHA-512 özeti tutmuyor"},
        {"size one more", [](UpdateFixture& f) {
             // With N bytes served, a promise of N + 1 is found out when the body ends too soon
             // and gives the general verification text. The next case promises N - 1, so the body
             // runs past the size and gives kGrewText instead.
             serve_changed(f, [](auto& j, std::string&) { j["size"] = j["size"].template get<std::uint64_t>() + 1; });
         }, verify, "güncelleme: paket boyutu manifestle uyuşmuyor"},
        {"size one less", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string&) { j["size"] = j["size"].template get<std::uint64_t>() - 1; });
         }, kGrewText},
        {"size over the limit", [](UpdateFixture& f) {
             // The manifest's own number is enough to refuse this one; the package is not
             // requested.
             serve_changed(f, [](auto& j, std::string&) { j["size"] = 262144001; });
         }, kTooLargeText, std::nullopt, false},
        {"wrong magic", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string& body) {
                 // Size and both digests are made to fit the 5002-byte body, so those checks pass
                 // and only the missing archive header can stop it.
                 body = "MZ" + std::string(5000, 'x');
                 j["size"] = body.size();
                 j["sha256"] = hex_lower(ryn::testing::sha256_of(body));
                 j["sha512"] = hex_lower(ryn::testing::sha512_of(body));
             });
         }, verify, "güncelleme: paket bir Debian paketi değil (!<arch> başlığı yok)"},
        {"a 3-byte body", [](UpdateFixture& f) {
             serve_changed(f, [](auto& j, std::string& body) {
                 // A true beginning of the header, but shorter than it. A check that compared only
                 // the bytes at hand would accept these three.
                 body = "!<a";
                 j["size"] = body.size();
                 j["sha256"] = ryn::testing::base64_of(ryn::testing::sha256_of(body));
                 j["sha512"] = ryn::testing::base64_of(ryn::testing::sha512_of(body));
             });
         }, verify, "güncelleme: paket bir Debian paketi değil (!<arch> başlığı yok)"},
        {"another program's package", [](UpdateFixture& f) {
             serve_changed(f, [&](auto& j, std::string& body) {
                 body = ryn::testing::build_deb(f.dir.path() / "other", "baska-program", "1.5.0");
                 j["size"] = body.size();
                 j["sha256"] = hex_lower(ryn::testing::sha256_of(body));
                 // The old sha512 still describes the genuine package and would fail first, hiding
                 // the check on the package's name.
                 j.erase("sha512");
             });
         }, verify, "güncelleme: paket alanları tutmuyor: paket adı tutmuyor"},
        {"a package of another version", [](UpdateFixture& f) {
             serve_changed(f, [&](auto& j, std::string& body) {
                 // The manifest is signed for 1.5.0 and its digest fits this file, so only the
                 // version field inside the package gives it away.
                 body = ryn::testing::build_deb(f.dir.path() / "other", "t-vano", "1.5.1");
                 j["size"] = body.size();
                 j["sha256"] = hex_lower(ryn::testing::sha256_of(body));
                 j.erase("sha512");
             });
         }, verify, "güncelleme: paket alanları tutmuyor: paket sürümü tutmuyor"},
    });

    // Digests in upper-case hexadecimal or base64 are fine; one digest is enough.
    for (int variant = 0; variant < 3; ++variant) {
        // A fresh fixture per variant, so that each one really downloads and verifies instead of
        // finding the previous package ready.
        UpdateFixture f;
        serve_changed(f, [&](auto& j, std::string& body) {
            if (variant == 0) {
                std::string u = j["sha256"].template get<std::string>();
                for (char& ch : u) ch = static_cast<char>(std::toupper(ch));
                j["sha256"] = u;
            } else if (variant == 1) {
                j["sha256"] = ryn::testing::base64_of(ryn::testing::sha256_of(body));
                j["sha512"] = ryn::testing::base64_of(ryn::testing::sha512_of(body));
            } else {
                j.erase("sha512");
            }
        });
        auto reply = check_and_download_update(f.config());
        EXPECT_TRUE(reply.ready) << variant << " " << reply.error.value_or("");
    }
}

TEST(CheckAndDownload, TransferFailures) {
    const std::string failed = kDownloadFailedText;
    // Turns a change to the response into a setup. The manifest stays good throughout, so the
    // failure comes from the transfer alone.
    auto package = [](std::function<void(ScriptedResponse&)> change) {
        return [change](UpdateFixture& f) {
            // Must run first: it scripts the package path too, and would otherwise overwrite the
            // changed response set below.
            serve_changed(f, [](auto&, std::string&) {});
            // The same body, served differently.
            std::string deb = ryn::testing::build_deb(f.dir.path() / "build", "t-vano", "1.5.0");
            ScriptedResponse r;
            r.body = deb;
            // The change starts from a good response. The 404 case therefore still carries the
            // complete package, and the status alone has to stop it.
            change(r);
            f.server.set(kPackagePath, r);
        };
    };
    run_failures({
        {"redirect", package([](ScriptedResponse& r) {
             r.status = 302;
             r.headers = {{"Location", "/baska.deb"}};
             r.body.clear();
         }), kPackageRedirectText},
        {"404", package([](ScriptedResponse& r) { r.status = 404; }), failed, "güncelleme: paket sunucusu HTTP 404"},
        {"reset in the body", package([](ScriptedResponse& r) {
             r.breaks = ScriptedResponse::Break::ResetAfter;
             r.break_at = 100;
         }), failed, "güncelleme: indirme yarıda kesildi: "},
        {"stall in the body", package([](ScriptedResponse& r) {
             // A server that falls silent must end the download just as a reset does, with the
             // same text and the same log line, rather than leave it hanging.
             r.breaks = ScriptedResponse::Break::StallAfter;
             r.break_at = 100;
         }), failed, "güncelleme: indirme yarıda kesildi: "},
        {"a part file that cannot be created", [](UpdateFixture& f) {
             serve_changed(f, [](auto&, std::string&) {});
             // The folder takes the part file's name, and the entry inside it keeps a plain remove
             // from clearing it away. The package is still requested, because the file is created
             // only after the request has gone out.
             fs::create_directories(f.updates() / "T-VANO-Kurulum-1.5.0.deb.part" / "x");
         }, kDiskText, "güncelleme: dosya oluşturulamadı: "},
        {"an updates folder that cannot be made", [](UpdateFixture& f) {
             serve_changed(f, [](auto&, std::string&) {});
             // A plain file stands where the folder should be, so the run stops before requesting
             // the package.
             std::ofstream(f.updates()) << "dosya";
         }, kDiskText, "güncelleme: klasör oluşturulamadı: ", false},
        {"a failed rename", [](UpdateFixture& f) {
             serve_changed(f, [](auto&, std::string&) {});
             // A file cannot be renamed onto a folder, so this fails at the very last step, after
             // a complete download. The part file must then be removed, as run_failures tolerates
             // only folders under a package name.
             fs::create_directories(f.updates() / "T-VANO-Kurulum-1.5.0.deb" / "dolu");
         }, kDiskText, "güncelleme: paket yerine taşınamadı: "},
    });
}

TEST(CheckAndDownload, DownloadLimitsWithoutAManifestSize) {
    // Straight at the transfer: no size in the manifest, the limit lowered for the test.
    UpdateFixture f;
    auto config = f.config();
    config.package_limit = 100000;
    const fs::path part = f.dir.path() / "p.deb.part";
    PackageExpectation expect;
    expect.version = "1.5.0";
    // Both oversized transfers end at the limit, so this digest decides nothing.
    expect.sha256 = std::vector<std::uint8_t>(32, 0);

    ScriptedResponse r;
    r.body = "!<arch>\n";
    // Well past the limit of 100000. Unannounced, that shows only while the bytes arrive and gives
    // kGrewText; announced, the length alone is enough and gives kTooLargeText.
    r.generated_size = 150000;
    r.content_length = false;  // an oversized body that says nothing about its size
    f.server.set("/buyuk", r);
    auto got = download_update_package(config, f.server.url("/buyuk"), part, expect);
    EXPECT_EQ(got.error(), kGrewText);

    r.content_length = true;  // says it is too big: refused before the file exists
    f.server.set("/buyuk", r);
    // Clears whatever the first transfer may have left, so that the check below speaks only for
    // the second one.
    fs::remove(part);
    got = download_update_package(config, f.server.url("/buyuk"), part, expect);
    EXPECT_EQ(got.error(), kTooLargeText);
    EXPECT_FALSE(fs::exists(part));

    // Without any size the progress stays 0 and the SHA-256 is still returned with only a SHA-512.
    std::string deb = ryn::testing::build_deb(f.dir.path() / "build", "t-vano", "1.5.0");
    ScriptedResponse d;
    d.body = deb;
    d.content_length = false;
    f.server.set("/paket", d);
    PackageExpectation only512;
    only512.version = "1.5.0";
    only512.sha512 = ryn::testing::sha512_of(deb);
    const std::size_t before = f.states().size();
    // The lowered limit still applies, so the package built here must not exceed 100000 bytes.
    got = download_update_package(config, f.server.url("/paket"), part, only512);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), ryn::testing::sha256_of(deb));
    // Compares how many states were recorded, so even a repeated report of 0 would fail.
    EXPECT_EQ(f.states().size(), before);
}

TEST(CheckAndDownload, APackageOfExactlyTheLimitIsTakenOneByteMoreIsNot) {
    // No size in the manifest: the limit alone decides, on the announced length and on the bytes.
    UpdateFixture f;
    const std::string deb = ryn::testing::build_deb(f.dir.path() / "build", "t-vano", "1.5.0");
    const fs::path part = f.dir.path() / "p.deb.part";
    PackageExpectation expect;
    expect.version = "1.5.0";
    expect.sha256 = ryn::testing::sha256_of(deb);
    // Both ways of learning the size must draw the line at the same byte; only the error text
    // differs.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "length not announced");
        ScriptedResponse r;
        r.body = deb;
        r.content_length = announced;
        f.server.set("/paket", r);
        auto config = f.config();

        // N bytes against a limit of N pass; further down the same N bytes against N - 1 do not.
        config.package_limit = deb.size();
        fs::remove(part);
        auto at_limit = download_update_package(config, f.server.url("/paket"), part, expect);
        EXPECT_TRUE(at_limit) << (at_limit ? "" : at_limit.error());

        config.package_limit = deb.size() - 1;
        fs::remove(part);
        auto over = download_update_package(config, f.server.url("/paket"), part, expect);
        // Ends the test before error() is read from a result that holds no error.
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), announced ? std::string(kTooLargeText) : std::string(kGrewText));
    }
}

TEST(CheckAndDownload, EarlierPackageKeptWhenTheNextFails) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    ASSERT_TRUE(check_and_download_update(f.config()).ready);
    // 1.6.0 announced, its download fails: 1.5.0 stays ready with the error shown.
    serve_changed(f, [](auto& j, std::string&) { j["sha256"] = std::string(64, 'c'); }, "1.6.0");
    // Unlike in run_failures, an error and a ready package come back together here: the failed
    // 1.6.0 must not take away the verified 1.5.0.
    auto reply = check_and_download_update(f.config());
    EXPECT_EQ(reply.error, std::optional<std::string>(kVerifyFailedText));
    EXPECT_TRUE(reply.ready);
    const UpdateState s = f.shared->snapshot();
    EXPECT_EQ(s.status, UpdateStatus::hazir);
    EXPECT_EQ(s.progress_percent, std::optional<double>(100.0));
    // Names the announced version, not the one lying ready, so the two differ at this point.
    EXPECT_EQ(s.available_version, std::optional<std::string>("1.6.0"));
    EXPECT_TRUE(fs::exists(f.updates() / "T-VANO-Kurulum-1.5.0.deb"));

    // A manifest that offers nothing newer drops the ready record (the file waits for clean-up).
    f.set_manifest_text("{\"version\":\"1.4.0\"}");
    reply = check_and_download_update(f.config());
    EXPECT_FALSE(reply.update_available);
    EXPECT_EQ(f.shared->snapshot().status, UpdateStatus::bosta);
    // Takes the manifest's version as it is, even though it is lower than the 1.5.0 already
    // downloaded.
    EXPECT_EQ(f.shared->snapshot().latest_version, std::optional<std::string>("1.4.0"));
}

TEST(CheckAndDownload, RequestsDuringOtherWork) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    auto config = f.config();

    // During a background check: the request waits, then runs its own check.
    f.server.hold(kManifestPath);
    // The held manifest keeps this check running. The loop below waits until the server has seen
    // its request, so the second thread is sure to find a check under way.
    std::thread background([&] { background_update_check(config, true); });
    while (f.server.hits(kManifestPath) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The third 100 ms wait lets the background check finish before the next look.
    std::atomic<int> waits{0};
    // Runs inside the updater's waits on the fixture's clock. On the third wait it lets the
    // manifest go, then polls in real time, for roughly five seconds at most, until the state has
    // left denetleniyor; without that the request could use up its waits before the background
    // thread gets to run.
    f.clock->on_sleep([&] {
        if (++waits != 3) return;
        f.server.release(kManifestPath);
        for (int i = 0; i < 5000 && f.shared->snapshot().status == UpdateStatus::denetleniyor; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::optional<UpdateCheckReply> reply;
    std::thread request([&] { reply = check_and_download_update(config); });
    background.join();
    request.join();
    // The hook refers to local variables and is meant for the first part only; the waits of the
    // busy check below must run without it.
    f.clock->on_sleep(nullptr);
    EXPECT_TRUE(reply->ready);
    // One fetch by the background check and one by the request, which does not reuse the other's
    // result.
    EXPECT_EQ(f.server.hits(kManifestPath), 2);

    // A check that outlasts manifest_timeout + 5 s: the busy reply.
    f.shared->with([](UpdaterShared::Fields& x) { x.state.status = UpdateStatus::denetleniyor; });
    // No check is really running, since the status was set by hand, so the wait can end only by
    // its time limit, measured on the fixture's clock.
    const auto start = f.clock->elapsed();
    auto busy = check_and_download_update(config);
    EXPECT_TRUE(busy.in_progress);
    EXPECT_FALSE(busy.error);
    EXPECT_GE(f.clock->elapsed() - start, std::chrono::seconds(7));
    // Leaves room for two extra waits of 100 ms. Both bounds depend on the fixture's
    // manifest_timeout and must move with it.
    EXPECT_LE(f.clock->elapsed() - start, std::chrono::milliseconds(7200));

    // While downloading or installing: busy at once.
    for (auto status : {UpdateStatus::indiriliyor, UpdateStatus::kuruluyor}) {
        f.shared->with([&](UpdaterShared::Fields& x) { x.state.status = status; });
        const auto sleeps = f.clock->sleeps();
        busy = check_and_download_update(config);
        EXPECT_TRUE(busy.in_progress);
        // An unchanged sleep count shows that the reply came without a single wait.
        EXPECT_EQ(f.clock->sleeps(), sleeps);
    }
}

TEST(CheckAndDownload, SecondRequestDuringADownload) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    auto config = f.config();
    // Held before the thread starts, so the first download cannot finish before the second request
    // is made.
    f.server.hold(kPackagePath);
    std::optional<UpdateCheckReply> first;
    // Until the join below, use EXPECT and not ASSERT: an early return would destroy a joinable
    // std::thread, which ends the whole program.
    std::thread t([&] { first = check_and_download_update(config); });
    while (f.server.hits(kPackagePath) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f.shared->snapshot().status, UpdateStatus::indiriliyor);
    // Has to return while the first download is still held. The release comes only afterwards on
    // this same thread, so a call that waited for the download would block the test.
    auto second = check_and_download_update(config);
    EXPECT_TRUE(second.in_progress);
    EXPECT_FALSE(second.error);
    EXPECT_TRUE(second.update_available);
    // A manual check without download gets the busy answer as well.
    EXPECT_FALSE(background_update_check(config, false));
    f.server.release(kPackagePath);
    t.join();
    EXPECT_TRUE(first->ready);
}

}  // namespace
