// t-vano-yayinla: the publisher's side of updates.
//
//   t-vano-yayinla anahtar-olustur GIZLI_ANAHTAR
//       makes a new signing key (0600 file, never overwritten) and prints its public key
//   t-vano-yayinla acik-anahtar GIZLI_ANAHTAR
//       prints the public key: the value for -DRYN_UPDATE_SIGNING_KEYS
//   t-vano-yayinla manifest --anahtar GIZLI_ANAHTAR --paket PAKET.deb --adres ADRES [--notlar DOSYA]
//       prints the signed manifest of the package (the version is the package's own)
//
// The private key stays with the publisher; a build only ever gets the public key.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/deb_package.hpp"
#include "updater/digests.hpp"
#include "updater/signature.hpp"
#include "updater/versions.hpp"
#include "base/durable_write.hpp"
#include "base/secret_bytes.hpp"

namespace {

using ryn::base::SecretBytes;

// Returns the exit status so that a caller can report and leave in one statement. 1 means the work
// failed; usage answers 2 for a malformed command line.
int fail(const std::string& text) {
    std::cerr << "t-vano-yayinla: " << text << "\n";
    return 1;
}

int usage() {
    std::cerr << "Kullanım:\n"
                 "  t-vano-yayinla anahtar-olustur GIZLI_ANAHTAR\n"
                 "  t-vano-yayinla acik-anahtar GIZLI_ANAHTAR\n"
                 "  t-vano-yayinla manifest --anahtar GIZLI_ANAHTAR --paket PAKET.deb --adres ADRES [--notlar DOSYA]\n";
    return 2;
}

// Gives 0 to 15, or -1 for anything that is not a hexadecimal digit, so callers must test the sign
// before combining two results.
int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key file holds the 32-byte seed as 64 hexadecimal digits; read and decoded only into wiped buffers.
std::optional<SecretBytes> read_seed(const std::string& path, std::string& error) {
    // O_NOFOLLOW refuses a key path whose last component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + " okunamadı: " + std::strerror(errno);
        return std::nullopt;
    }
    // Room for the 64 digits and some trailing line ends or spaces. The fixed size also bounds how
    // much of a wrong, much larger file is read.
    SecretBytes text(130);
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == text.size()) break;
    }
    ::close(fd);
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\r' || text[got - 1] == ' ')) --got;
    // Only trailing blanks were trimmed, so a leading space or a second line of text makes the
    // length differ from 64 and the file is refused.
    if (got != 64) {
        error = path + ": anahtar dosyası 64 onaltılık rakam içermeli";
        return std::nullopt;
    }
    SecretBytes seed(32);
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            error = path + ": anahtar dosyası 64 onaltılık rakam içermeli";
            return std::nullopt;
        }
        // Two digits make one byte, high half first: "3f" gives 3 * 16 + 15 = 63.
        seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return seed;
}

struct KeyPair {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    SecretBytes secret_key{crypto_sign_SECRETKEYBYTES};
};

// Derives both halves from the stored seed. The derivation is deterministic, so one key file gives
// the same public key each time and nothing but the seed has to be stored.
std::optional<KeyPair> key_pair(const std::string& path, std::string& error) {
    auto seed = read_seed(path, error);
    if (!seed) return std::nullopt;
    KeyPair pair;
    crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed->data());
    return pair;
}

// Draws a random seed, stores it as text, then reads the file back through key_pair. The printed
// public key therefore belongs to what the file really holds, not just to the seed in memory.
int create_key(const std::string& path) {
    SecretBytes seed(32);
    randombytes_buf(seed.data(), seed.size());
    // 64 digits and a line feed, which read_seed trims again.
    SecretBytes text(65);
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 32; ++i) {
        // The high half of the byte comes first, matching read_seed: 0xa7 is written as "a7".
        text[2 * i] = static_cast<std::uint8_t>(digits[seed[i] >> 4]);
        text[2 * i + 1] = static_cast<std::uint8_t>(digits[seed[i] & 15]);
    }
    text[64] = '\n';
    // Whole and on the disk, name included, before its public half is shown (and published);
    // never over an existing key.
    if (auto written = ryn::base::write_file_durably(path, text.span(), {0600, false, nullptr}); !written) {
        return fail(path + " oluşturulamadı: " + written.error().message());
    }
    std::string error;
    auto pair = key_pair(path, error);
    if (!pair) return fail(error);
    std::cout << ryn::updater::hex_lower(pair->public_key) << "\n";
    return 0;
}

// Reads the whole file unchanged. None means it could not be opened; an empty file gives an empty
// string.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The package's own "Version" field, read by dpkg-deb.
std::optional<std::string> package_version(const std::string& package) {
    // The single quotes make the shell take the path literally. Only an apostrophe could end the
    // quoting, so a path with one is refused on the next line, before the command runs.
    const std::string command = std::string(ryn::updater::kDpkgDeb) + " -f '" + package + "' Version 2>/dev/null";
    if (package.find('\'') != std::string::npos) return std::nullopt;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit of the command discards its output, so a partial answer is not taken for a
    // version.
    if (::pclose(p) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Loads the key, checks the package, hashes it, signs and prints. Every failure it reports returns
// before anything goes to standard output, so a redirected manifest is not left half written in
// those cases.
int make_manifest(const std::string& key_path, const std::string& package, const std::string& address,
                  const std::optional<std::string>& notes_path) {
    using namespace ryn::updater;
    std::string error;
    auto pair = key_pair(key_path, error);
    if (!pair) return fail(error);
    auto version = package_version(package);
    if (!version || !is_valid_version(*version)) return fail(package + ": paketin sürümü okunamadı");
    // The downloader applies the same check to the finished file, so a package with fields it
    // would refuse gets no manifest.
    if (auto wrong = check_deb_fields(package, *version)) return fail(package + ": " + *wrong);

    std::ifstream in(package, std::ios::binary);
    if (!in) return fail(package + " okunamadı");
    crypto_hash_sha256_state sha256;
    crypto_hash_sha512_state sha512;
    crypto_hash_sha256_init(&sha256);
    crypto_hash_sha512_init(&sha512);
    std::vector<char> buf(65536);
    std::uint64_t size = 0;
    // The last read usually comes up short and fails, yet still delivers bytes, hence the gcount
    // test. A package of 150000 bytes passes as 65536, 65536 and 18928.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        crypto_hash_sha256_update(&sha256, reinterpret_cast<const unsigned char*>(buf.data()), n);
        crypto_hash_sha512_update(&sha512, reinterpret_cast<const unsigned char*>(buf.data()), n);
        size += n;
    }
    std::array<std::uint8_t, 32> d256{};
    std::array<std::uint8_t, 64> d512{};
    crypto_hash_sha256_final(&sha256, d256.data());
    crypto_hash_sha512_final(&sha512, d512.data());

    // The signature covers the text built from version, size and SHA-256, the same three values
    // the root installer hands to signature_matches. Changing what goes into this text here alone
    // would make verification fail.
    const std::string text = signed_text(*version, size, d256);
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         pair->secret_key.data());
    // The encoded length includes the terminating zero: a 64-byte signature takes 88 characters
    // plus one. The resize below cuts the string back to the 88 that belong in the manifest.
    std::string sig64(sodium_base64_ENCODED_LEN(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(sig64.data(), sig64.size(), sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
    sig64.resize(std::strlen(sig64.c_str()));

    // The ordered variant keeps the fields in the order they are added, so the printed manifest
    // has a steady layout.
    nlohmann::ordered_json manifest;
    manifest["version"] = *version;
    manifest["url"] = address;
    manifest["size"] = size;
    manifest["sha256"] = hex_lower(d256);
    manifest["sha512"] = hex_lower(d512);
    if (notes_path) {
        auto notes = read_text(*notes_path);
        if (!notes) return fail(*notes_path + " okunamadı");
        manifest["notes"] = *notes;
    }
    manifest["sig"] = sig64;
    std::cout << manifest.dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium has to be initialised before its random, hashing and signing functions are used,
    // so this precedes every command.
    if (sodium_init() < 0) return fail("libsodium başlatılamadı");
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "anahtar-olustur") return create_key(args[1]);
    if (args.size() == 2 && args[0] == "acik-anahtar") {
        std::string error;
        auto pair = key_pair(args[1], error);
        if (!pair) return fail(error);
        std::cout << ryn::updater::hex_lower(pair->public_key) << "\n";
        return 0;
    }
    if (!args.empty() && args[0] == "manifest") {
        std::optional<std::string> key, package, address, notes;
        // Walks flag and value pairs. The bound i + 1 guarantees that a value exists; a lone flag
        // at the end is left for the parity test below.
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            std::optional<std::string>* slot = args[i] == "--anahtar" ? &key
                                               : args[i] == "--paket" ? &package
                                               : args[i] == "--adres" ? &address
                                               : args[i] == "--notlar" ? &notes
                                                                        : nullptr;
            // An unknown flag and a flag given twice both end in the usage text; a repeated value
            // never replaces the first.
            if (slot == nullptr || *slot) return usage();
            *slot = args[i + 1];
        }
        // The command word counts too, so complete pairs give an odd number: 7 without notes, 9
        // with them. An even number means a flag without its value.
        if (args.size() % 2 == 0 || !key || !package || !address) return usage();
        return make_manifest(*key, *package, *address, notes);
    }
    return usage();
}
