/*
 * Seals small secrets with libsodium's secretbox under a master key kept by one of two stores.
 * Sealing takes the first store that reports itself reachable, gets or creates its key and writes
 * the store's tag into the blob; opening reads that tag back and asks the matching store alone,
 * without creating a key. Failures travel as ProtectError values, where Io leaves the blob's state
 * open and Damaged gives it up. Each store serialises its work with its own mutex, while races
 * between processes are settled by whichever key the file system or the Secret Service kept.
 */
#include "platform/protect/protect.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/system_error_text.hpp"
#include "base/wipe.hpp"
#include "platform/protect/private_files.hpp"

namespace ryn::platform::protect {

namespace {

// Takes errno as a parameter so that callers can save it before a cleanup call such as close
// overwrites it. The same number goes into both code and os_error.
ProtectError os_error(int err, const std::string& what) {
    std::error_code ec(err, std::generic_category());
    return ProtectError{ProtectErrorKind::Io, static_cast<std::uint32_t>(err), what + ": " + base::system_error_text(ec), ec};
}

// The empty os_error marks a failure found by this code and not by the operating system. Oversized
// input passes kCodeInvalidParameter in place of the default.
ProtectError damaged(std::string message, std::uint32_t code = kCodeInvalidData) {
    return ProtectError{ProtectErrorKind::Damaged, code, std::move(message), {}};
}

// For failures that come with a text but no errno, hence code 0 and an empty os_error.
ProtectError store_io(std::string message) {
    return ProtectError{ProtectErrorKind::Io, 0, std::move(message), {}};
}

// The function-local static makes sodium_init run once, even with several threads arriving
// together. It returns 1 when the library was already initialised, so 0 and 1 both count as
// success.
bool init_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Reads a small file whole. ENOENT is reported as an absent value.
base::Result<std::optional<base::SecretBytes>, ProtectError> read_small_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component; that surfaces as an Io error,
    // not as a missing key.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<base::SecretBytes>{};
        return base::Err{os_error(errno, "koruma anahtarı okunamadı")};
    }
    // The buffer holds 33 bytes: a 32-byte file stops at got == 32, while a 40-byte file fills it
    // to 33 and fails the size check without being read to its end.
    base::SecretBytes buf(kMasterKeySize + 1);  // one byte more to notice a longer file
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; got is unchanged, so the
            // same request is repeated.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return base::Err{os_error(err, "koruma anahtarı okunamadı")};
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // An empty or shortened file lands here too and is Damaged, which is the one kind that lets
    // load_or_create replace it.
    if (got != kMasterKeySize) return base::Err{damaged("koruma anahtarı dosyası bozuk")};
    base::SecretBytes key(std::span<const std::uint8_t>(buf.data(), kMasterKeySize));
    return std::optional<base::SecretBytes>{std::move(key)};
}

// Keeps a damaged key file for inspection under a name that never replaces another. Another
// process that moved it first is as good.
base::Status<ProtectError> move_aside(const std::filesystem::path& path) {
    // The name carries the time in seconds, so two moves within one second collide and need the
    // counter below.
    const std::string base = path.string() + ".bozuk-" + std::to_string(static_cast<long long>(::time(nullptr)));
    std::string aside = base;
    // RENAME_NOREPLACE makes the check for a free name and the move one atomic step. After the
    // plain name the suffixes run from -2 to -100; if that last one is taken as well, n is 101 and
    // the EEXIST is returned as an error.
    for (int n = 2; ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0; ++n) {
        if (errno == ENOENT) return base::ok;
        if (errno != EEXIST || n > 100) return base::Err{os_error(errno, "bozuk koruma anahtarı kenara taşınamadı")};
        aside = base + "-" + std::to_string(n);
    }
    // Without the sync a crash could bring the damaged file back under its old name.
    if (auto ec = sync_dir(path.parent_path())) return base::Err{os_error(ec.value(), "koruma anahtarı klasörü eşitlenemedi")};
    return base::ok;
}

base::SecretBytes random_key() {
    init_sodium();
    base::SecretBytes key(kMasterKeySize);
    randombytes_buf(key.data(), key.size());
    return key;
}

}  // namespace

// ---- key file ------------------------------------------------------------------------------

KeyFileStore::KeyFileStore(std::filesystem::path path) : path_(std::move(path)) {}

// Never creates or moves anything: a wrong-sized file is only reported as Damaged, and an absent
// one as an empty optional.
base::Result<std::optional<base::SecretBytes>, ProtectError> KeyFileStore::load() {
    std::lock_guard lock(mutex_);
    return read_small_file(path_);
}

// Returns the existing key or publishes a new one through a temporary file. It calls
// read_small_file and not load(), because the mutex is already held here and std::mutex must not
// be locked twice by one thread. The mutex covers this object only; other processes are handled by
// the rename.
base::Result<base::SecretBytes, ProtectError> KeyFileStore::load_or_create() {
    std::lock_guard lock(mutex_);
    auto existing = read_small_file(path_);
    if (!existing) {
        // Only a file known to have the wrong size may be moved. After an Io error the file may
        // still hold the good key, and replacing it would leave every blob sealed with it
        // unopenable.
        if (existing.error().kind != ProtectErrorKind::Damaged) return base::Err{std::move(existing).error()};
        // A key of the wrong size opens nothing sealed with it, and left in place it would also
        // refuse every new key: whatever was sealed with it is renewed on every start, forever.
        if (auto moved = move_aside(path_); !moved) return base::Err{std::move(moved).error()};
    } else if (existing->has_value()) {
        return std::move(**existing);
    }

    auto dir = path_.parent_path();
    if (auto ec = make_private_dirs(dir)) return base::Err{os_error(ec.value(), "koruma anahtarı klasörü oluşturulamadı")};

    // A private temporary name, then a rename that never replaces: when another process made the
    // key first, its key wins and ours is dropped.
    auto tmp = path_;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(randombytes_random());
    // O_EXCL guarantees that the file is newly created by this call, and mode 0600 applies from
    // the start, so the key is at no time readable by other users.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Err{os_error(errno, "koruma anahtarı yazılamadı")};
    base::SecretBytes key = random_key();
    std::size_t put = 0;
    int err = 0;
    while (put < key.size()) {
        // A write may take fewer bytes than asked; put records how far it got and the loop sends
        // the rest.
        ssize_t n = ::write(fd, key.data() + put, key.size() - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the name appears. In the other order a crash could leave
    // the final name on an empty or partial file, which the next start would treat as damaged.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err == 0 && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        // A failed open has already returned, so EEXIST here means that the rename found another
        // process's key. That key is read and returned, since ours was never visible to anyone.
        if (err != EEXIST) return base::Err{os_error(err, "koruma anahtarı yazılamadı")};
        auto winner = read_small_file(path_);
        if (!winner) return base::Err{std::move(winner).error()};
        if (!winner->has_value()) return base::Err{os_error(ENOENT, "koruma anahtarı okunamadı")};
        return std::move(**winner);
    }
    // The key already has its final name at this point. If the sync fails the caller gets an
    // error, but a later call finds and returns this same key.
    if (auto ec = sync_dir(dir)) return base::Err{os_error(ec.value(), "koruma anahtarı klasörü eşitlenemedi")};
    return key;
}

// ---- Secret Service ------------------------------------------------------------------------

namespace {

const SecretSchema* key_schema() {
    // The attribute name must equal kAttrName, which the lookup, search and store calls pass. With
    // SECRET_SCHEMA_NONE the schema name takes part in matching, so changing either string would
    // hide keys already stored. The null entry ends the attribute list.
    static const SecretSchema schema = {
        "tvano.koruma.AnaAnahtar",
        SECRET_SCHEMA_NONE,
        {{"amac", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* kAttrName = "amac";
constexpr const char* kAttrValue = "ana-anahtar";

// Without a session bus libsecret would try to start one; a program without a desktop session
// has no Secret Service, so do not even try.
bool session_bus_known() {
    // A variable that is set but empty counts as unset, and the check moves on to the socket path,
    // for example /run/user/1000/bus.
    if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        struct stat st{};
        return ::stat((std::filesystem::path(run) / "bus").c_str(), &st) == 0;
    }
    return false;
}

// Three outcomes share this type: ok false means the store could not answer and error says why; ok
// with malformed means an item exists but is no valid key; ok with neither malformed nor key means
// the store holds none. Callers must test them in that order.
struct Lookup {
    bool ok = false;
    std::string error;
    std::optional<base::SecretBytes> key;
    bool malformed = false;
};

// Takes no lock itself; the store's methods call it with their mutex held, load_or_create even
// twice.
Lookup lookup_key() {
    Lookup out;
    if (!session_bus_known()) {
        out.error = "Secret Service yok: oturum veri yolu bulunamadı";
        return out;
    }
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, kAttrName, kAttrValue, nullptr);
    if (error != nullptr) {
        out.error = std::string("Secret Service: ") + (error->message ? error->message : "bilinmeyen hata");
        g_error_free(error);
        if (text) secret_password_free(text);
        return out;
    }
    out.ok = true;
    if (text == nullptr) {
        // No readable item. If one exists but is locked (or its unlock prompt was dismissed), the
        // key is there but unavailable: that must not read as "no key", or the caller would seal
        // with, or give up on, a key that is merely locked away.
        GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &error, kAttrName,
                                                   kAttrValue, nullptr);
        // error is still null from the first call, as GLib requires before it is passed again. A
        // failed search also clears ok, because it cannot show that no key exists.
        if (error != nullptr) {
            out.ok = false;
            out.error = std::string("Secret Service: ") + (error->message ? error->message : "bilinmeyen hata");
            g_error_free(error);
        } else if (items != nullptr) {
            out.ok = false;
            out.error = "Secret Service: koruma anahtarı kilitli ya da okunamıyor";
        }
        // Frees the list and drops the reference on each item; a null list is accepted.
        g_list_free_full(items, g_object_unref);
        return out;
    }
    base::SecretBytes key(kMasterKeySize);
    std::size_t len = 0;
    // The output limit is 32 bytes, so a longer key makes the call fail. With a null end pointer,
    // trailing characters that are not Base64 fail as well. A shorter key decodes without error,
    // which is why len is compared too.
    int rc = sodium_base642bin(key.data(), key.size(), text, std::strlen(text), nullptr, &len, nullptr,
                               sodium_base64_VARIANT_ORIGINAL);
    secret_password_free(text);  // wipes the text
    if (rc != 0 || len != kMasterKeySize) {
        out.malformed = true;
        return out;
    }
    out.key = std::move(key);
    return out;
}

}  // namespace

SecretServiceStore::SecretServiceStore() { init_sodium(); }

// Performs a full lookup, so a locked item makes the store unreachable and new blobs go to the
// next store. A store without a key is reachable, since load_or_create can add one.
bool SecretServiceStore::reachable() {
    std::lock_guard lock(mutex_);
    return lookup_key().ok;
}

base::Result<std::optional<base::SecretBytes>, ProtectError> SecretServiceStore::load() {
    std::lock_guard lock(mutex_);
    auto found = lookup_key();
    if (!found.ok) return base::Err{store_io(found.error)};
    if (found.malformed) return base::Err{damaged("Secret Service anahtarı bozuk")};
    return std::move(found.key);
}

// Creates a key only when the lookup proved that none exists; an unreachable store or an
// undecodable item returns an error and leaves the stored item as it is.
base::Result<base::SecretBytes, ProtectError> SecretServiceStore::load_or_create() {
    std::lock_guard lock(mutex_);
    auto found = lookup_key();
    if (!found.ok) return base::Err{store_io(found.error)};
    if (found.malformed) return base::Err{damaged("Secret Service anahtarı bozuk")};
    if (found.key) return std::move(*found.key);

    base::SecretBytes key = random_key();
    // The length includes the terminating zero that libsecret needs: 32 key bytes give 44
    // characters, so 45 bytes are reserved.
    std::vector<char> text(sodium_base64_encoded_len(key.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 "T-VANO koruma anahtarı", text.data(), nullptr, &error,
                                                 kAttrName, kAttrValue, nullptr);
    // Wiped before the result is examined, so that the encoded key is cleared on the error path as
    // well.
    base::wipe(text.data(), text.size());
    if (error != nullptr || !stored) {
        std::string msg = std::string("Secret Service: ") +
                          (error && error->message ? error->message : "anahtar kaydedilemedi");
        if (error) g_error_free(error);
        return base::Err{store_io(msg)};
    }
    // Read back what is stored now: if another process stored its key at the same moment, both
    // must seal with the one the store kept.
    auto again = lookup_key();
    if (!again.ok) return base::Err{store_io(again.error)};
    if (!again.key) return base::Err{store_io("Secret Service: kaydedilen anahtar okunamadı")};
    return std::move(*again.key);
}

// ---- secretbox -----------------------------------------------------------------------------

namespace {
// 2 + 24 = 26 bytes: version, store tag and nonce. The sealed data starts at this offset in both
// directions.
constexpr std::size_t kHeader = 2 + crypto_secretbox_NONCEBYTES;
}

SecretboxProtector::SecretboxProtector(std::vector<std::shared_ptr<MasterKeyStore>> stores)
    : stores_(std::move(stores)) {
    init_sodium();
}

// Once a store is chosen there is no falling back: if its load_or_create fails, that error is
// returned and the later stores are not tried.
base::Result<std::vector<std::uint8_t>, ProtectError> SecretboxProtector::protect(std::span<const std::uint8_t> plain) {
    // The shift is done in 64 bits so that it cannot overflow; 4294967295 bytes pass this check
    // and 4294967296 do not.
    if (plain.size() >= (std::uint64_t{1} << 32)) return base::Err{damaged("girdi çok büyük", kCodeInvalidParameter)};
    MasterKeyStore* chosen = nullptr;
    for (auto& store : stores_) {
        if (store && store->reachable()) {
            chosen = store.get();
            break;
        }
    }
    if (chosen == nullptr) return base::Err{store_io("erişilebilir anahtar deposu yok")};
    auto key = chosen->load_or_create();
    if (!key) return base::Err{std::move(key).error()};
    if (key->size() != crypto_secretbox_KEYBYTES) return base::Err{damaged("koruma anahtarı bozuk")};

    // A 5-byte secret gives 26 + 16 + 5 = 47 bytes.
    std::vector<std::uint8_t> out(kHeader + crypto_secretbox_MACBYTES + plain.size());
    out[0] = kBlobVersion;
    out[1] = chosen->tag();
    // A nonce must not repeat under one key. 24 random bytes make a repeat negligible without
    // keeping a counter, and sealing the same secret twice gives different blobs.
    randombytes_buf(out.data() + 2, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + kHeader, plain.data(), plain.size(), out.data() + 2, key->data());
    return out;
}

base::Result<base::SecretBytes, ProtectError> SecretboxProtector::unprotect(std::span<const std::uint8_t> blob) {
    if (blob.size() >= (std::uint64_t{1} << 32)) return base::Err{damaged("girdi çok büyük", kCodeInvalidParameter)};
    // The shortest valid blob is 42 bytes, an empty secret. This check also keeps the subtractions
    // below from wrapping around.
    if (blob.size() < kHeader + crypto_secretbox_MACBYTES) return base::Err{damaged("korumalı veri kısa")};
    if (blob[0] != kBlobVersion) return base::Err{damaged("korumalı verinin sürümü bilinmiyor")};
    MasterKeyStore* store = nullptr;
    for (auto& s : stores_) {
        if (s && s->tag() == blob[1]) {
            store = s.get();
            break;
        }
    }
    if (store == nullptr) return base::Err{damaged("korumalı verinin anahtar deposu bilinmiyor")};
    // The blob names its store: only that store's key can open it. If the store cannot be
    // reached now, that is an I/O failure and says nothing about the blob.
    auto key = store->load();
    if (!key) return base::Err{std::move(key).error()};
    // The store answered and has no key, so waiting would not help; this is Damaged, unlike the Io
    // error passed on above.
    if (!key->has_value()) return base::Err{damaged("koruma anahtarı bulunamadı")};
    const base::SecretBytes& k = **key;
    if (k.size() != crypto_secretbox_KEYBYTES) return base::Err{damaged("koruma anahtarı bozuk")};

    const std::size_t sealed = blob.size() - kHeader;
    // For a 47-byte blob sealed is 21 and the plain text 5 bytes.
    base::SecretBytes plain(sealed - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), blob.data() + kHeader, sealed, blob.data() + 2, k.data()) != 0) {
        return base::Err{damaged("korumalı veri doğrulanamadı")};
    }
    return plain;
}

// ---- defaults ------------------------------------------------------------------------------

std::filesystem::path default_key_file_path() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the key's place would otherwise depend on the
    // working directory.
    if (const char* cfg = std::getenv("XDG_CONFIG_HOME"); cfg && *cfg && cfg[0] == '/') {
        base = cfg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        base = std::filesystem::path(pw->pw_dir) / ".config";
    }
    return base / "T-VANO-koruma" / "ana-anahtar";
}

// The order decides only where new blobs go. Both stores must stay in the list, because unprotect
// finds a blob's store by its tag and rejects a tag that no listed store has.
std::shared_ptr<DataProtector> make_user_protector() {
    std::vector<std::shared_ptr<MasterKeyStore>> stores{
        std::make_shared<SecretServiceStore>(),
        std::make_shared<KeyFileStore>(default_key_file_path()),
    };
    return std::make_shared<SecretboxProtector>(std::move(stores));
}

}  // namespace ryn::platform::protect
