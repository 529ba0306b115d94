/*
 * Creates, stores and reopens an Ed25519 device key, and converts it to and from PKCS#8. Start-up
 * enters at open_device_identity, which loads an existing key file or has create_device_identity
 * make one. Storing runs from a random seed through the PKCS#8 encoder and the protector to a
 * durable write; loading runs the same path backwards and derives the key pair again from the
 * seed. The error kind steers the flow: Corrupt lets start-up move the file aside and begin anew,
 * while Io stops it with the file left in place.
 */
#include "identity/device_identity.hpp"

#include "identity/sodium_ready.hpp"

#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "identity/der.hpp"
#include "identity/key_file_sync.hpp"
#include "platform/protect/private_files.hpp"
#include "base/durable_write.hpp"
#include "base/system_error_text.hpp"
#include "base/wipe.hpp"

namespace ryn::identity {

namespace {

// A key file bigger than this is not one of ours; reading it whole would only waste memory.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;

// Takes errno as a value, so callers must read it before another system call can change it.
IdentityError io_error(int err) {
    std::error_code ec(err, std::generic_category());
    return IdentityError{IdentityErrorKind::Io, base::system_error_text(ec), ec};
}

IdentityError corrupt(std::string text) { return IdentityError{IdentityErrorKind::Corrupt, std::move(text), {}}; }

// Keeps an I/O failure of the protector as Io, because open_device_identity replaces a key file
// only on Corrupt. Other protector failures become Corrupt, with the name of the call and its code
// as the text.
IdentityError from_protect_error(const platform::protect::ProtectError& e, const char* call) {
    if (e.kind == platform::protect::ProtectErrorKind::Io) {
        return IdentityError{IdentityErrorKind::Io, e.message, e.os_error};
    }
    return corrupt(std::string(call) + " hata " + std::to_string(e.code));
}

// Fixed head of the 83-byte PKCS#8 v1 form up to the seed, and the bytes between seed and key.
constexpr std::uint8_t kPkcs8Head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                       0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kPkcs8KeyHead[] = {0x81, 0x21, 0x00};
constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};

}  // namespace

// ---- the key ---------------------------------------------------------------------------------

DeviceIdentity DeviceIdentity::from_seed(std::span<const std::uint8_t, 32> seed) {
    // libsodium has to be initialised before its other functions are used, so both factories begin
    // here.
    sodium_ready();
    DeviceIdentity id;
    // libsodium writes the 64-byte secret as the seed followed by the public key; seed() depends
    // on that layout.
    crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.data(), seed.data());
    return id;
}

DeviceIdentity DeviceIdentity::generate() {
    sodium_ready();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    DeviceIdentity id = from_seed(seed);
    // from_seed has taken what it needs, so the local copy goes before the function returns.
    base::wipe(seed.data(), seed.size());
    return id;
}

DeviceIdentity::DeviceIdentity(const DeviceIdentity& other) = default;
DeviceIdentity& DeviceIdentity::operator=(const DeviceIdentity& other) = default;
// An array has nothing to hand over, so a move copies the bytes and then wipes the source's
// secret. The source keeps its public key but can no longer sign for it; use it only to assign to
// or destroy.
DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_) {
    base::wipe(other.secret_.data(), other.secret_.size());
}
DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
    // Without this test a self-move would wipe the object's own secret.
    if (this != &other) {
        secret_ = other.secret_;
        public_key_ = other.public_key_;
        base::wipe(other.secret_.data(), other.secret_.size());
    }
    return *this;
}
// Each object wipes its own copy of the secret, so a copied identity stays usable after the one it
// came from is gone.
DeviceIdentity::~DeviceIdentity() { base::wipe(secret_.data(), secret_.size()); }

Signature DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
    Signature sig{};
    // The length pointer may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes. The secret must be the full 64-byte form, not the seed alone.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

SecretBytes DeviceIdentity::seed() const { return SecretBytes(std::span<const std::uint8_t>(secret_.data(), 32)); }

// ---- texts -----------------------------------------------------------------------------------

std::string describe_identity_error(const IdentityError& error) {
    // The switch returns for each enumerator; the line after it serves only a kind value outside
    // the enumeration.
    switch (error.kind) {
        case IdentityErrorKind::Io:
            return "kimlik dosyası okunamadı: " + error.detail;
        case IdentityErrorKind::Corrupt:
            return "kimlik çözülemiyor (DPAPI/anahtar bozuk olabilir): " + error.detail;
        case IdentityErrorKind::Key:
            return "anahtar üretilmedi/içe aktarılamadı: " + error.detail;
    }
    return error.detail;
}

// ---- PKCS#8 ----------------------------------------------------------------------------------

SecretBytes encode_identity_pkcs8(const DeviceIdentity& identity) {
    // The four pieces must fill the buffer exactly: 16 head bytes + 32 seed + 3 between + 32
    // public key = 83. A change to either constant array needs kPkcs8Size changed with it.
    SecretBytes out(kPkcs8Size);
    std::uint8_t* p = out.data();
    std::memcpy(p, kPkcs8Head, sizeof kPkcs8Head);
    p += sizeof kPkcs8Head;
    SecretBytes seed = identity.seed();
    std::memcpy(p, seed.data(), 32);
    p += 32;
    std::memcpy(p, kPkcs8KeyHead, sizeof kPkcs8KeyHead);
    p += sizeof kPkcs8KeyHead;
    std::memcpy(p, identity.public_key().data(), 32);
    return out;
}

SecretBytes encode_identity_pkcs8_v0(const DeviceIdentity& identity) {
    static constexpr std::uint8_t kHead[] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                             0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    // 16 head bytes and the 32-byte seed give the 48-byte form.
    SecretBytes out(sizeof kHead + 32);
    std::memcpy(out.data(), kHead, sizeof kHead);
    SecretBytes seed = identity.seed();
    std::memcpy(out.data() + sizeof kHead, seed.data(), 32);
    return out;
}

// Walks the structure strictly from the outside in. Each read takes one item off the front of the
// span it is given, so a span that is not empty after its last expected item means extra data.
// Failures come back as text, which load_device_identity turns into a Corrupt error.
base::Result<DeviceIdentity, std::string> decode_identity_pkcs8(std::span<const std::uint8_t> in) {
    auto outer = identity::read(in);
    if (!outer || outer->tag != identity::kSequence) return base::Err{std::string("PKCS#8: dış SEQUENCE okunamadı")};
    if (!in.empty()) return base::Err{std::string("PKCS#8: yapının ardında fazla bayt var")};
    auto body = outer->content;

    auto version = identity::read(body);
    // The size is tested before the byte is looked at, so an empty INTEGER is refused without an
    // access outside it.
    if (!version || version->tag != identity::kInteger || version->content.size() != 1 || version->content[0] > 1) {
        return base::Err{std::string("PKCS#8: sürüm alanı 0 ya da 1 değil")};
    }
    const bool v1 = version->content[0] == 1;

    auto alg = identity::read(body);
    if (!alg || alg->tag != identity::kSequence) return base::Err{std::string("PKCS#8: algoritma alanı okunamadı")};
    auto alg_body = alg->content;
    auto oid = identity::read(alg_body);
    // The four-iterator form of std::equal compares lengths too, so an identifier that merely
    // starts with these three bytes does not match.
    if (!oid || oid->tag != identity::kOid || !std::equal(oid->content.begin(), oid->content.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid))) {
        return base::Err{std::string("PKCS#8: algoritma Ed25519 değil")};
    }
    if (!alg_body.empty()) return base::Err{std::string("PKCS#8: Ed25519 algoritmasında parametre olmamalı")};

    auto priv = identity::read(body);
    if (!priv || priv->tag != identity::kOctetString) return base::Err{std::string("PKCS#8: özel anahtar alanı okunamadı")};
    auto priv_body = priv->content;
    auto curve_key = identity::read(priv_body);
    // The private key field wraps a second OCTET STRING, which holds the seed. It must be exactly
    // 32 bytes and fill the outer one, which also makes the fixed-size copy below valid.
    if (!curve_key || curve_key->tag != identity::kOctetString || curve_key->content.size() != 32 || !priv_body.empty()) {
        return base::Err{std::string("PKCS#8: özel anahtar 32 baytlık bir OCTET STRING değil")};
    }

    // Optional attributes [0], then the optional public key [1].
    std::optional<identity::Item> attrs, public_key;
    // Attributes are only stepped over; their content is not used. The two tests run in this
    // order, so a public key followed by attributes leaves bytes in body and is refused below.
    if (!body.empty() && body[0] == 0xA0) attrs = identity::read(body);
    if (!body.empty() && body[0] == 0x81) {
        public_key = identity::read(body);
        if (!public_key) return base::Err{std::string("PKCS#8: açık anahtar alanı okunamadı")};
    }
    if (!body.empty()) return base::Err{std::string("PKCS#8: beklenmeyen alan")};
    // The rule works one way only: version 1 without a public key is accepted.
    if (public_key && !v1) return base::Err{std::string("PKCS#8: sürüm 0 açık anahtar taşıyamaz")};

    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), curve_key->content.data(), 32);
    // The key pair comes from the seed alone. A public key in the input is only compared with the
    // derived one and never copied into the result.
    DeviceIdentity id = DeviceIdentity::from_seed(seed);
    // Wiped ahead of the public key checks, so their early returns leave no seed behind in this
    // array.
    base::wipe(seed.data(), seed.size());

    if (public_key) {
        auto bits = public_key->content;
        // A BIT STRING starts with a count of unused bits, which must be 0 for whole bytes: 1 + 32
        // = 33.
        if (bits.size() != 33 || bits[0] != 0) return base::Err{std::string("PKCS#8: açık anahtar 32 bayt değil")};
        auto key = bits.subspan(1);
        // Gives bytes that are no valid point their own message, apart from a valid key that
        // belongs to another seed.
        if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
            return base::Err{std::string("PKCS#8: açık anahtar geçerli bir Ed25519 noktası değil")};
        }
        if (sodium_memcmp(key.data(), id.public_key().data(), 32) != 0) {
            return base::Err{std::string("PKCS#8: açık anahtar özel anahtarla uyuşmuyor")};
        }
    }
    return id;
}

// ---- protection ------------------------------------------------------------------------------

base::Result<std::vector<std::uint8_t>, std::string> dpapi_protect(platform::protect::DataProtector& protector,
                                                             std::span<const std::uint8_t> plain) {
    // Same split as from_protect_error, but the result is plain text: an I/O failure passes its
    // message on, anything else is reported by code.
    auto blob = protector.protect(plain);
    if (!blob) {
        const auto& e = blob.error();
        if (e.kind == platform::protect::ProtectErrorKind::Io) return base::Err{e.message};
        return base::Err{"CryptProtectData hata " + std::to_string(e.code)};
    }
    return std::move(*blob);
}

// ---- the key file ----------------------------------------------------------------------------

namespace {

// Returns the raw protected bytes. System call failures are Io, while an oversized file is Corrupt
// and so can be moved aside at start-up.
base::Result<std::vector<std::uint8_t>, IdentityError> read_key_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Err{io_error(errno)};
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::Err{io_error(err)};
    }
    // Opening a directory read-only succeeds, so it has to be caught here. As an Io error it is
    // never renamed as a damaged key.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return base::Err{io_error(EISDIR)};
    }
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; try again.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return base::Err{io_error(err)};
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
        // Checked after each block, so a file that never ends is stopped at most 4096 bytes past
        // the limit. A file of exactly 1048576 bytes still passes.
        if (out.size() > kMaxKeyFileSize) {
            ::close(fd);
            return base::Err{corrupt("kimlik dosyası çok büyük")};
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

base::Result<DeviceIdentity, IdentityError> create_device_identity(platform::protect::DataProtector& protector,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& key_file,
                                                             const base::DiskCalls& disk) {
    DeviceIdentity id = DeviceIdentity::generate();
    std::vector<std::uint8_t> blob;
    {
        // The inner scope ends the life of the unprotected PKCS#8 bytes before any disk work
        // starts.
        SecretBytes pkcs8 = encode_identity_pkcs8(id);
        auto sealed = protector.protect(pkcs8.span());
        // Sealing comes before the folder and file are touched, so a failing protector leaves the
        // disk as it was.
        if (!sealed) return base::Err{from_protect_error(sealed.error(), "CryptProtectData")};
        blob = std::move(*sealed);
    }

    if (auto ec = platform::protect::make_private_dirs(data_dir)) return base::Err{io_error(ec.value())};

    // The new key is on the disk before it takes the name and the name after it: a crash must
    // not bring the device back without a key, or with a torn one.
    if (auto written = base::write_file_durably(key_file, blob, {0600, true, &disk}); !written)
        return base::Err{io_error(written.error().value())};
    // Reached only once the key is stored; on a failed write the caller gets an error and never an
    // identity that would be lost at the next start.
    return id;
}

base::Result<DeviceIdentity, IdentityError> create_device_identity(platform::protect::DataProtector& protector,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& key_file) {
    // Default-constructed DiskCalls select the system's own calls.
    return create_device_identity(protector, data_dir, key_file, base::DiskCalls{});
}

base::Result<DeviceIdentity, IdentityError> load_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& key_file) {
    auto blob = read_key_file(key_file);
    if (!blob) return base::Err{std::move(blob).error()};
    // Caught before the protector sees it, so an empty file is always Corrupt, whatever unprotect
    // would make of it.
    if (blob->empty()) return base::Err{corrupt("kimlik dosyası boş")};
    auto plain = protector.unprotect(*blob);
    if (!plain) return base::Err{from_protect_error(plain.error(), "CryptUnprotectData")};
    auto id = decode_identity_pkcs8(plain->span());  // `plain` wipes itself on every path
    if (!id) return base::Err{corrupt(std::move(id).error())};
    return std::move(*id);
}

base::Result<OpenedIdentity, IdentityError> open_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& data_dir,
                                                           std::chrono::system_clock::time_point now,
                                                           const base::DiskCalls& disk) {
    const auto key_file = data_dir / kKeyFileName;
    struct stat st{};
    // lstat does not follow links, so a link with a missing target counts as an existing key file.
    // Loading it then fails with Io, and no new key is made.
    if (::lstat(key_file.c_str(), &st) != 0) {
        // Only a name that is surely absent leads to a new key. With any other failure, such as a
        // denied folder, a good key may still be there.
        if (errno != ENOENT) return base::Err{io_error(errno)};
        auto made = create_device_identity(protector, data_dir, key_file, disk);
        if (!made) return base::Err{std::move(made).error()};
        return OpenedIdentity{std::move(*made), true, std::nullopt, std::nullopt};
    }

    auto loaded = load_device_identity(protector, key_file);
    if (loaded) return OpenedIdentity{std::move(*loaded), false, std::nullopt, std::nullopt};
    // After an Io error the key may be readable next time, so the file stays where it is and
    // start-up fails instead.
    if (loaded.error().kind != IdentityErrorKind::Corrupt) return base::Err{std::move(loaded).error()};

    // Keep the damaged file for inspection under a name that never replaces another.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto aside = data_dir / (std::string(kKeyFileName) + ".bozuk-" + std::to_string(secs));
    // Tries "kimlik.bin.bozuk-1700000000", then the same name with "-2", "-3" and so on up to
    // "-100". If all 100 names are taken, the EEXIST error is returned and the damaged file keeps
    // its name.
    for (int n = 2; ::renameat2(AT_FDCWD, key_file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0; ++n) {
        if (errno != EEXIST || n > 100) return base::Err{io_error(errno)};
        aside = data_dir / (std::string(kKeyFileName) + ".bozuk-" + std::to_string(secs) + "-" + std::to_string(n));
    }
    // If this or the creation below fails, the damaged file stays under its new name. The next
    // call then finds no key file and creates one without reporting any damage.
    if (auto ec = base::sync_folder(data_dir, &disk)) return base::Err{io_error(ec.value())};
    auto made = create_device_identity(protector, data_dir, key_file, disk);
    if (!made) return base::Err{std::move(made).error()};
    return OpenedIdentity{std::move(*made), true, aside, std::move(loaded).error()};
}

base::Result<OpenedIdentity, IdentityError> open_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& data_dir,
                                                           std::chrono::system_clock::time_point now) {
    return open_device_identity(protector, data_dir, now, base::DiskCalls{});
}

}  // namespace ryn::identity
