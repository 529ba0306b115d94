// The publisher's tool as the publisher runs it: a new key, then the manifest of a real package,
// which this build's own manifest reader and signature check accept with the printed public key
// and refuse once any signed field differs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "updater/manifest.hpp"
#include "updater/signature.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update/update_fixtures.hpp"

namespace ryn::updater {
namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun run(const std::string& command) {
    ToolRun r;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Publisher, KeyAndSignedManifestOfAPackage) {
    ryn::testing::TempDir dir;
    const std::string tool = RYN_PUBLISHER_BIN;
    const auto key = dir.path() / "yayin.key";
    const ToolRun made = run(tool + " anahtar-olustur '" + key.string() + "'");
    ASSERT_EQ(made.status, 0);
    ASSERT_EQ(made.out.size(), 65u) << made.out;
    const std::string public_hex = made.out.substr(0, 64);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same key again, and never a second key over the first.
    EXPECT_EQ(run(tool + " acik-anahtar '" + key.string() + "'").out, made.out);
    EXPECT_NE(run(tool + " anahtar-olustur '" + key.string() + "'").status, 0);
    EXPECT_EQ(run(tool + " acik-anahtar '" + key.string() + "'").out, made.out);

    const std::string deb = ryn::testing::build_deb(dir.path(), "t-vano", "2.0.0");
    const auto package = dir.path() / "T-VANO-Kurulum-2.0.0.deb";
    std::ofstream(package, std::ios::binary) << deb;
    const ToolRun manifest = run(tool + " manifest --anahtar '" + key.string() + "' --paket '" + package.string() +
                             "' --adres https://ornek.com.tr/tvano/T-VANO-Kurulum-2.0.0.deb");
    ASSERT_EQ(manifest.status, 0);
    auto read = read_manifest_body(manifest.out);
    ASSERT_TRUE(read && read->has_value()) << manifest.out;
    const UpdateManifest m = **read;
    EXPECT_EQ(m.version, "2.0.0");
    EXPECT_EQ(m.size, std::optional<std::uint64_t>(deb.size()));
    EXPECT_EQ(m.location, std::optional<std::string>("https://ornek.com.tr/tvano/T-VANO-Kurulum-2.0.0.deb"));
    EXPECT_EQ(m.sha256, std::optional<std::string>(hex_lower(ryn::testing::sha256_of(deb))));
    EXPECT_EQ(m.sha512, std::optional<std::string>(hex_lower(ryn::testing::sha512_of(deb))));

    const auto keys = parse_signing_keys(public_hex);
    ASSERT_TRUE(keys && keys->size() == 1u);
    EXPECT_EQ(verify_update_signature(*keys, m), std::nullopt);
    // Another key, or any signed field changed: refused.
    ryn::testing::TestSigner other;
    EXPECT_NE(verify_update_signature(std::vector<SigningKey>{other.public_key()}, m), std::nullopt);
    UpdateManifest changed = m;
    changed.version = "2.0.1";
    EXPECT_NE(verify_update_signature(*keys, changed), std::nullopt);
    changed = m;
    changed.size = *m.size + 1;
    EXPECT_NE(verify_update_signature(*keys, changed), std::nullopt);

    // Not this program's package, or not a package at all: no manifest.
    std::ofstream(dir.path() / "baska.deb", std::ios::binary) << ryn::testing::build_deb(dir.path(), "baska", "2.0.0");
    std::ofstream(dir.path() / "metin.deb", std::ios::binary) << "!<arch>\nyalnızca metin";
    for (const char* name : {"baska.deb", "metin.deb", "yok.deb"}) {
        const ToolRun refused = run(tool + " manifest --anahtar '" + key.string() + "' --paket '" +
                                (dir.path() / name).string() + "' --adres https://ornek.com.tr/x.deb");
        EXPECT_NE(refused.status, 0) << name;
        EXPECT_EQ(refused.out, "") << name;
    }
}

}  // namespace
}  // namespace ryn::updater
