// Per-user key in the Secret Service (or a 0600 fallback file), values sealed
// with libsodium's secretbox: base64(nonce || MAC || ciphertext).
//
// Failure modes: a Secret Service that does not answer sends the key to the
// fallback file; a key file is created through a sibling and hard-linked into
// place, so an existing key is never overwritten (that would orphan every value
// sealed with it); a value sealed under a key that is gone does not open and
// the caller decides what that means.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "fw/log.hpp"
#include "fw/secret.hpp"

namespace fw::secret {
namespace {

constexpr const char* kLog = "fw::secret";
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;

struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key& o) : bytes(o.bytes) {}
    Key& operator=(const Key& o) {
        bytes = o.bytes;
        return *this;
    }
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
    bool operator==(const Key& o) const { return sodium_memcmp(bytes.data(), o.bytes.data(), kKeyBytes) == 0; }
};

std::mutex g_key_mu;  // one key creation at a time
std::atomic<bool> g_warned{false};

Status sodium_ready() {
    static const int rc = sodium_init();
    if (rc < 0) return Error("libsodium could not be initialised");
    return ok();
}

std::string b64_encode(const unsigned char* p, size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::vector<unsigned char>> b64_decode(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Key> key_from_text(std::string_view text) {
    auto bin = b64_decode(text);
    if (!bin || bin->size() != kKeyBytes) return std::nullopt;
    Key k;
    std::memcpy(k.bytes.data(), bin->data(), kKeyBytes);
    sodium_memzero(bin->data(), bin->size());
    return k;
}

std::string errno_text(int e) { return std::strerror(e); }

// ---- Secret Service ----

struct Schema {
    std::string name;
    SecretSchema s{};
    explicit Schema(const std::string& service) : name(service.empty() ? "fw.secret" : service) {
        s.name = name.c_str();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
};

constexpr const char* kPurpose = "token-key";

std::string take_error(GError* e) {
    std::string t = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return t;
}

// The shared session connection would end the process when the bus goes away;
// a lost bus only means the fallback file here.
Status session_bus_usable() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return Error(take_error(err));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool closed = g_dbus_connection_is_closed(bus);
    g_object_unref(bus);
    if (closed) return Error("the session bus connection is closed");
    return ok();
}

// Found key, none stored (nullopt), or an error: no Secret Service answered.
Result<std::optional<Key>> service_lookup(const Schema& sc) {
    FW_TRY(session_bus_usable());
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_nonpageable_sync(&sc.s, nullptr, &err, "purpose", kPurpose, nullptr);
    if (err) {
        if (pw) secret_password_free(pw);
        return Error(take_error(err));
    }
    if (!pw) return std::optional<Key>();
    auto k = key_from_text(pw);
    secret_password_free(pw);
    if (!k) return Error("the key held by the secret service is not a key");
    return std::optional<Key>(*k);
}

Status service_store(const Schema& sc, const Key& k) {
    std::string text = b64_encode(k.bytes.data(), k.bytes.size());
    GError* err = nullptr;
    std::string label = sc.name + " token key";
    gboolean stored = secret_password_store_sync(&sc.s, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                                 &err, "purpose", kPurpose, nullptr);
    sodium_memzero(text.data(), text.size());
    if (!stored || err) return Error(take_error(err));
    return ok();
}

// ---- fallback file ----

void make_private_dirs(const std::string& file) {
    for (size_t p = 1; p < file.size(); ++p)
        if (file[p] == '/') mkdir(file.substr(0, p).c_str(), 0700);
}

// The key in the file, none when there is no file, or an error.
Result<std::optional<Key>> file_read(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<Key>();
        return Error(fmt::format("reading {} failed: {}", path, errno_text(errno)));
    }
    char buf[128];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    int e = errno;
    close(fd);
    if (n < 0) return Error(fmt::format("reading {} failed: {}", path, errno_text(e)));
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto k = key_from_text(text);
    sodium_memzero(buf, sizeof buf);
    if (!k) return Error(fmt::format("{} does not hold a key", path));
    return std::optional<Key>(*k);
}

Result<Key> file_create(const std::string& path) {
    make_private_dirs(path);
    Key k;
    randombytes_buf(k.bytes.data(), k.bytes.size());
    std::string text = b64_encode(k.bytes.data(), k.bytes.size()) + "\n";
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(fmt::format("creating {} failed: {}", tmp, errno_text(errno)));
    bool good = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                fsync(fd) == 0;
    int e = errno;
    sodium_memzero(text.data(), text.size());
    if (close(fd) != 0 && good) {
        good = false;
        e = errno;
    }
    if (!good) {
        unlink(tmp.c_str());
        return Error(fmt::format("writing {} failed: {}", tmp, errno_text(e)));
    }
    // link, not rename: a key that appeared meanwhile wins and is kept.
    int rc = link(tmp.c_str(), path.c_str());
    e = errno;
    unlink(tmp.c_str());
    if (rc != 0) {
        if (e == EEXIST) {
            FW_TRY_ASSIGN(auto existing, file_read(path));
            if (existing) return *existing;
        }
        return Error(fmt::format("creating {} failed: {}", path, errno_text(e)));
    }
    return k;
}

void warn_fallback(const std::string& why, const std::string& path) {
    if (!g_warned.exchange(true))
        FW_WARN(kLog, "no secret service answered ({}); the token key is kept in {}", why, path);
}

// The key new values are sealed with, plus any other key that may have sealed
// older values (a fallback file left from a start without a Secret Service).
Result<std::vector<Key>> keys(const Options& o) {
    FW_TRY(sodium_ready());
    std::lock_guard lk(g_key_mu);
    Schema sc(o.service);
    auto found = service_lookup(sc);
    if (found.ok()) {
        auto file = file_read(o.key_file);
        if (*found) {
            std::vector<Key> ks{**found};
            if (file.ok() && *file && !(**file == **found)) ks.push_back(**file);
            return ks;
        }
        // The Secret Service answers but holds no key yet: adopt the file's key
        // so values sealed without the service still open, else make one.
        Key k;
        bool from_file = file.ok() && *file;
        if (from_file) k = **file;
        else randombytes_buf(k.bytes.data(), k.bytes.size());
        if (auto s = service_store(sc, k); s.ok()) {
            if (from_file) unlink(o.key_file.c_str());
            return std::vector<Key>{k};
        } else if (from_file) {
            warn_fallback(s.error().text, o.key_file);
            return std::vector<Key>{k};
        } else {
            found = Error(s.error().text);
        }
    }
    if (o.key_file.empty() || o.key_file[0] != '/')
        return Error(fmt::format("no secret service answered ({}) and there is no folder for a key file",
                                 found.error().text));
    warn_fallback(found.error().text, o.key_file);
    FW_TRY_ASSIGN(auto file, file_read(o.key_file));
    if (file) return std::vector<Key>{*file};
    FW_TRY_ASSIGN(Key created, file_create(o.key_file));
    return std::vector<Key>{created};
}

}  // namespace

Result<std::string> protect(const Options& o, std::string_view plain) {
    FW_TRY_ASSIGN(auto ks, keys(o));
    std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), out.data(), ks.front().bytes.data());
    return b64_encode(out.data(), out.size());
}

Result<std::string> unprotect(const Options& o, std::string_view sealed) {
    auto bin = b64_decode(sealed);
    if (!bin || bin->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return Error("not a sealed value");
    FW_TRY_ASSIGN(auto ks, keys(o));
    const unsigned char* nonce = bin->data();
    const unsigned char* box = bin->data() + crypto_secretbox_NONCEBYTES;
    size_t box_len = bin->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    for (const Key& k : ks) {
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce,
                                       k.bytes.data()) == 0)
            return plain;
    }
    return Error("the sealed value does not open with this user's key");
}

}  // namespace fw::secret
