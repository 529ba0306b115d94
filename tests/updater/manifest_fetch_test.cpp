/*
 * Runs update checks against a scripted server and compares the reply, the shared state and the
 * log with what each answer should cause. Single checks are table-driven: a FetchCase prepares a
 * new UpdateFixture, and run_cases makes one manual check on it. The BackgroundCheck tests instead
 * carry one fixture through several steps, because what a check leaves behind depends on the state
 * before it. The second argument of background_update_check is true for an automatic check and
 * false for a manual one. Log assertions take a mark first, so that lines from earlier checks are
 * not searched.
 */
#include <gtest/gtest.h>

#include "update_fixture.hpp"

namespace {

using namespace ryn::updater;
using ryn::testing::ScriptedResponse;
using ryn::testing::TestCertificates;

// One manual check (no download): its error text and whether the manifest was asked for.
struct FetchCase {
    const char* name;
    std::function<void(UpdateFixture&)> setup;
    // Empty means the check has to succeed, and `latest` is then compared as well.
    std::optional<std::string> error;
    std::optional<std::string> log = std::nullopt;  // a line the check must have written
    // Left empty in a case that succeeds, it demands that the reply names no version at all.
    std::optional<std::string> latest = std::nullopt;
};

// Reply and shared state must tell the same story: equal errors, status back at bosta, and a check
// time even after a failure.
void run_cases(const std::vector<FetchCase>& cases) {
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture f;
        c.setup(f);
        // Marked after the setup, so that the search covers just this check's lines.
        const std::size_t mark = log_size();
        auto reply = background_update_check(f.config(), false);
        // ASSERT returns from run_cases, so a missing reply also ends the cases after it.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, c.error);
        if (c.log) {
            EXPECT_NE(log_since(mark).find(*c.log), std::string::npos) << log_since(mark);
        }
        // Cases that expect an error say nothing about the version, so it is not compared for
        // them.
        if (!c.error) {
            EXPECT_EQ(reply->latest_version, c.latest);
        }
        const UpdateState s = f.shared->snapshot();
        EXPECT_EQ(s.status, UpdateStatus::bosta);
        EXPECT_EQ(s.error, c.error);
        EXPECT_TRUE(s.checked_at);
    }
}

TEST(ManifestFetch, StatusesBodiesAndVersions) {
    const std::string unreadable = kUnreadableText;
    // Several bad bodies share one text for the user, and the log line tells them apart. The long
    // bad version shows the cut made there: of 60 characters, 40 are written before the line ends.
    // A null version is no error but means that no release is named. 1.4.0 passes without a
    // signature, which 1.5.0 may not do in the Signatures test.
    run_cases({
        {"a newer signed release", [](UpdateFixture& f) { f.serve_release("1.5.0"); }, std::nullopt, std::nullopt,
         "1.5.0"},
        {"301 is not followed",
         [](UpdateFixture& f) {
             ScriptedResponse r;
             r.status = 301;
             // The target is on the same server, so even a redirect that stays on the host ends
             // the check.
             r.headers = {{"Location", f.server.url("/baska.json")}};
             f.server.set(kManifestPath, r);
             f.set_manifest_text("{}");
             f.server.set(kManifestPath, r);
         },
         std::string(kRedirectText)},
        {"404", [](UpdateFixture& f) { f.set_manifest_text("yok", 404); },
         std::string("Güncelleme sunucusu şu anda yanıt veremiyor (HTTP 404). Daha sonra yeniden deneyin.")},
        {"503", [](UpdateFixture& f) { f.set_manifest_text("", 503); },
         std::string("Güncelleme sunucusu şu anda yanıt veremiyor (HTTP 503). Daha sonra yeniden deneyin.")},
        {"262144 bytes are read",
         [](UpdateFixture& f) {
             std::string body = "{\"version\":\"1.4.0\"}";
             // The object is 19 characters long, so 262125 spaces bring the body to exactly 262144
             // bytes. JSON allows trailing blanks, so the body still parses.
             body.append(262144 - body.size(), ' ');
             f.set_manifest_text(body);
         },
         std::nullopt, std::nullopt, "1.4.0"},
        {"262145 bytes are not",
         [](UpdateFixture& f) {
             std::string body = "{\"version\":\"1.4.0\"}";
             // One blank more than the case before. The JSON is still valid, so the size is the
             // sole reason for refusal.
             body.append(262145 - body.size(), ' ');
             f.set_manifest_text(body);
         },
         unreadable},
        {"262145 bytes without a stated length",
         [](UpdateFixture& f) {
             ScriptedResponse r;
             r.body = std::string(262145, ' ');
             // With no stated length, the size can be learned only by counting the bytes as they
             // arrive.
             r.content_length = false;
             f.server.set(kManifestPath, r);
         },
         unreadable},
        {"not JSON", [](UpdateFixture& f) { f.set_manifest_text("<html>"); }, unreadable,
         "güncelleme: manifest geçersiz: JSON değil: "},
        {"an array", [](UpdateFixture& f) { f.set_manifest_text("[{\"version\":\"1.5.0\"}]"); }, unreadable,
         "güncelleme: manifest geçersiz: JSON nesnesi değil"},
        {"a number as version", [](UpdateFixture& f) { f.set_manifest_text("{\"version\":150}"); }, unreadable,
         "güncelleme: manifest geçersiz: sürüm metin değil"},
        {"an upper-case V", [](UpdateFixture& f) { f.set_manifest_text("{\"version\":\"V1.5.0\"}"); }, unreadable,
         "güncelleme: manifest geçersiz: geçersiz sürüm biçimi: V1.5.0"},
        {"a long bad version", [](UpdateFixture& f) { f.set_manifest_text("{\"version\":\"" + std::string(60, 'x') + "\"}"); },
         unreadable, "geçersiz sürüm biçimi: " + std::string(40, 'x') + "\n"},
        {"no version", [](UpdateFixture& f) { f.set_manifest_text("{\"version\":null}"); }, std::nullopt},
        {"the running version unsigned", [](UpdateFixture& f) { f.set_manifest_text("{\"version\":\"1.4.0\"}"); },
         std::nullopt, std::nullopt, "1.4.0"},
        {"stall in the body",
         [](UpdateFixture& f) {
             ScriptedResponse r;
             r.body = std::string(1000, ' ');
             r.breaks = ScriptedResponse::Break::StallAfter;
             // The response breaks off after 10 of 1000 bytes, when the server has already been
             // reached. The user sees the same text as for an unreachable server, but the log says
             // that the manifest could not be read.
             r.break_at = 10;
             f.server.set(kManifestPath, r);
         },
         std::string(kUnreachableText), "güncelleme: manifest okunamadı: "},
        {"reset in the body",
         [](UpdateFixture& f) {
             ScriptedResponse r;
             r.body = std::string(100000, ' ');
             r.breaks = ScriptedResponse::Break::ResetAfter;
             // The same outcome is expected when the connection is reset part-way instead of
             // falling silent.
             r.break_at = 50;
             f.server.set(kManifestPath, r);
         },
         std::string(kUnreachableText), "güncelleme: manifest okunamadı: "},
    });
}

TEST(ManifestFetch, Signatures) {
    // Applies `change` after the manifest has been signed, so a changed field no longer has a
    // signature made for it unless the change also replaces "sig".
    auto manifest_with = [](UpdateFixture& f, std::function<void(nlohmann::ordered_json&)> change) {
        const std::string deb = ryn::testing::build_deb(f.dir.path() / "build", "t-vano", "1.5.0");
        auto j = ryn::testing::signed_manifest(f.signer, "1.5.0", deb, "paket.deb");
        change(j);
        f.set_manifest(j);
    };
    const std::string failed = kSignatureFailedText;
    const std::string logged = "güncelleme: 1.5.0 sürümünün yayın imzası yok ya da tutmuyor; yok sayıldı";
    // The refused cases share one text and one log line, whether the signature is missing,
    // malformed or wrong. The v-prefixed case must pass: "v1.5.0" is reported as "1.5.0", and the
    // signature made over "1.5.0" still holds.
    run_cases({
        {"missing", [&](UpdateFixture& f) { manifest_with(f, [](auto& j) { j.erase("sig"); }); }, failed, logged},
        {"malformed", [&](UpdateFixture& f) { manifest_with(f, [](auto& j) { j["sig"] = "bozuk!"; }); }, failed, logged},
        {"by another key",
         [&](UpdateFixture& f) {
             ryn::testing::TestSigner other;
             manifest_with(f, [&](auto& j) {
                 // A well-formed signature over the right version, size and digest, so the key is
                 // all that is wrong. The digest is decoded from hex into its 32 bytes for
                 // signing.
                 j["sig"] = other.sign("1.5.0", j["size"].template get<std::uint64_t>(),
                                       *decode_digest(j["sha256"].template get<std::string>(), 32));
             });
         },
         failed, logged},
        {"over upper-case hex",
         [&](UpdateFixture& f) {
             manifest_with(f, [&](auto& j) {
                 std::string upper = j["sha256"].template get<std::string>();
                 for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
                 j["sha256"] = upper;
                 // The signed text has four lines: prefix, version, size and digest. Key and text
                 // both fit the manifest as written, with the upper-case digest in each, and it is
                 // still refused.
                 j["sig"] = f.signer.sign_text("t-vano-update-v1\n1.5.0\n" + std::to_string(j["size"].template get<std::uint64_t>()) +
                                               "\n" + upper);
             });
         },
         failed, logged},
        {"v-prefixed version signed without it",
         [&](UpdateFixture& f) { manifest_with(f, [](auto& j) { j["version"] = "v1.5.0"; }); }, std::nullopt,
         std::nullopt, "1.5.0"},
        {"an invalid key listed first",
         [&](UpdateFixture& f) { manifest_with(f, [](auto&) {}); }, std::nullopt, std::nullopt, "1.5.0"},
    });

    // Only the first key is bad: the good one is still tried.
    UpdateFixture f;
    f.serve_release("1.5.0");
    auto config = f.config();
    SigningKey invalid{};
    invalid.fill(0xFF);
    // The order matters: with the good key first, the check could succeed without reaching the
    // invalid one.
    config.signing_keys = {invalid, f.signer.public_key()};
    EXPECT_FALSE(background_update_check(config, false)->error);
}

TEST(ManifestFetch, BuildWithoutKeysRefusesEveryManifestWithoutAsking) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    auto config = f.config();
    // The release served is properly signed, so the empty key list is all that stands in its way.
    config.signing_keys.clear();
    auto reply = background_update_check(config, true);
    EXPECT_EQ(reply->error, std::optional<std::string>(kNoSigningKeysText));
    // No request at all: the refusal comes before the server is asked.
    EXPECT_EQ(f.server.hits(kManifestPath), 0);
    EXPECT_FALSE(reply->update_available);
    // The automatic check's time and result are shown, in words that tell nothing went wrong.
    const auto s = f.shared->snapshot();
    EXPECT_EQ(s.error, std::optional<std::string>(kNoSigningKeysText));
    EXPECT_TRUE(s.checked_at);
    EXPECT_EQ(std::string(kNoSigningKeysText).find("güvenlik"), std::string::npos);
}

TEST(ManifestFetch, ServerCertificatesThatAreNotTrusted) {
    // The release is good in each round, so the certificate alone decides. The fixture takes it at
    // construction, hence a new one each time.
    for (auto cert : {TestCertificates::Server::Expired, TestCertificates::Server::WrongName,
                      TestCertificates::Server::OtherCa}) {
        UpdateFixture f(cert);
        f.serve_release("1.5.0");
        const std::size_t mark = log_size();
        auto reply = background_update_check(f.config(), false);
        EXPECT_EQ(reply->error, std::optional<std::string>(kUnreachableText));
        // This line differs from the one for a body that breaks off, though the user's text is the
        // same in both cases.
        EXPECT_NE(log_since(mark).find("güncelleme: sunucuya ulaşılamadı: "), std::string::npos);
    }
}

TEST(ManifestFetch, AddressesRefusedBeforeAnyRequest) {
    UpdateFixture f;
    f.serve_release("1.5.0");
    auto config = f.config();
    // Without this allowance the fixture's own address is refused as invalid. Plain http to an
    // ordinary host gets a different text, for an insecure address.
    config.allow_loopback_http = false;  // as the application configures it
    EXPECT_EQ(background_update_check(config, false)->error, std::optional<std::string>(kInvalidUrlText));
    config.manifest_url = "http://guncelleme.example.com/tvano/updates/latest.json";
    EXPECT_EQ(background_update_check(config, false)->error, std::optional<std::string>(kInsecureUrlText));
    EXPECT_EQ(f.server.hits(kManifestPath), 0);
}

// The steps build on one another: each starts from the versions, error and check time left by the
// one before, so their order cannot be changed freely.
TEST(BackgroundCheck, WhatEachOutcomeLeaves) {
    UpdateFixture f;
    auto config = f.config();
    // Same version: latest set, nothing available, no notes file.
    f.set_manifest_text("{\"version\":\"1.4.0\",\"notes\":\"x\"}");
    auto r = background_update_check(config, true);
    EXPECT_EQ(r->latest_version, std::optional<std::string>("1.4.0"));
    EXPECT_FALSE(r->update_available);
    EXPECT_FALSE(r->notes);
    EXPECT_FALSE(fs::exists(f.updates() / "notes-1.4.0.txt"));
    // Kept for comparison with the next check. The clock is moved 100 s before that one, since two
    // checks at the same instant would carry the same time.
    const auto checked = f.shared->snapshot().checked_at;

    // A background check that cannot reach the server records when it ran and what went wrong;
    // what was known of versions stays.
    f.clock->advance(std::chrono::seconds(100));
    f.set_manifest_text("", 503);
    r = background_update_check(config, true);
    EXPECT_TRUE(r->error);
    auto s = f.shared->snapshot();
    EXPECT_EQ(s.error, r->error);
    EXPECT_EQ(s.checked_at, std::optional<std::string>(r->checked_at));
    EXPECT_NE(s.checked_at, checked);
    // Still the version learned in the first step; the failed check brought none of its own.
    EXPECT_EQ(s.latest_version, std::optional<std::string>("1.4.0"));

    // So does a manual one.
    f.clock->advance(std::chrono::seconds(100));
    background_update_check(config, false);
    EXPECT_TRUE(f.shared->snapshot().error);
    // `s` is the snapshot from before the manual check, so this shows that the time moved on
    // again.
    EXPECT_NE(f.shared->snapshot().checked_at, s.checked_at);

    // A newer release: notes written, available.
    f.serve_release("1.5.0", "/tvano/updates/paket.deb", "Yeni sürüm notları");
    r = background_update_check(config, true);
    EXPECT_TRUE(r->update_available);
    // The notes go to a file named after the version as well as into the shared state.
    EXPECT_EQ(read_text(f.updates() / "notes-1.5.0.txt"), "Yeni sürüm notları");
    s = f.shared->snapshot();
    // A successful check also removes the error left by the two failed ones.
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.available_version, std::optional<std::string>("1.5.0"));
    EXPECT_EQ(s.notes, std::optional<std::string>("Yeni sürüm notları"));

    // No version: everything known about versions is cleared, no error.
    f.set_manifest_text("{}");
    background_update_check(config, true);
    s = f.shared->snapshot();
    EXPECT_FALSE(s.latest_version);
    EXPECT_FALSE(s.available_version);
    EXPECT_FALSE(s.notes);

    // The start-up error survives background checks, not a manual one.
    f.shared->with([](UpdaterShared::Fields& x) {
        // The flag is what protects the text set next to it; a check that goes well would
        // otherwise clear the error.
        x.keep_startup_error = true;
        x.state.error = "başlangıç";
    });
    // The server still answers "{}", so this check succeeds and yet leaves the start-up error in
    // place.
    background_update_check(config, true);
    EXPECT_EQ(f.shared->snapshot().error, std::optional<std::string>("başlangıç"));
    // A failed background check as well, though its time is shown.
    f.clock->advance(std::chrono::seconds(100));
    f.set_manifest_text("", 503);
    // Read after the clock has moved but before the check, so it still holds the previous check's
    // time.
    const auto before_failure = f.shared->snapshot().checked_at;
    background_update_check(config, true);
    EXPECT_EQ(f.shared->snapshot().error, std::optional<std::string>("başlangıç"));
    EXPECT_NE(f.shared->snapshot().checked_at, before_failure);
    f.set_manifest_text("{}");
    // The same "{}" that left the error alone in an automatic check clears it in a manual one.
    background_update_check(config, false);
    EXPECT_FALSE(f.shared->snapshot().error);
}

// A check that finds another status than bosta returns no reply, writes no log line and sets no
// check time; it publishes the current state once more. The caller can then build its answer with
// update_check_busy_reply.
TEST(BackgroundCheck, DoesNotRunWhileBusy) {
    UpdateFixture f;
    f.set_manifest_text("{\"version\":\"1.4.0\"}");
    for (auto status : {UpdateStatus::hazir, UpdateStatus::indiriliyor, UpdateStatus::kuruluyor, UpdateStatus::denetleniyor}) {
        f.shared->with([&](UpdaterShared::Fields& x) { x.state.status = status; });
        // Counted before the call, because setting the status may itself have published a state.
        const std::size_t before = f.states().size();
        const std::size_t mark = log_size();
        EXPECT_FALSE(background_update_check(f.config(), true));
        EXPECT_EQ(f.states().size(), before + 1);  // the unchanged state, published
        EXPECT_EQ(f.states().back().status, status);
        EXPECT_FALSE(f.shared->snapshot().checked_at);
        EXPECT_EQ(log_since(mark), "");
        auto busy = update_check_busy_reply(f.config());
        // The two flags exclude each other: hazir gives ready, while the other three statuses give
        // in_progress.
        EXPECT_EQ(busy.ready, status == UpdateStatus::hazir);
        EXPECT_EQ(busy.in_progress, status != UpdateStatus::hazir);
        EXPECT_EQ(busy.checked_at, "2023-11-14T22:13:20Z");  // no check yet: the current time
    }
    // Checked after the loop, so it covers all four statuses.
    EXPECT_EQ(f.server.hits(kManifestPath), 0);
}

TEST(UpdateCheckReplyJson, Form) {
    UpdateCheckReply r;
    r.current_version = "1.4.0";
    r.checked_at = "2024-01-01T00:00:00Z";
    // The text is compared whole, which fixes the order of the keys too. Fields that were not set
    // are written as null or false, not left out.
    EXPECT_EQ(write_update_check_reply_json(r),
              "{\"current_version\":\"1.4.0\",\"latest_version\":null,\"update_available\":false,\"ready\":false,"
              "\"notes\":null,\"checked_at\":\"2024-01-01T00:00:00Z\",\"error\":null,\"in_progress\":false}");
}

}  // namespace
