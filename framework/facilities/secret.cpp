// Per-user key in the Secret Service (or a 0600 fallback file), values sealed
// with libsodium's secretbox: base64(nonce || MAC || ciphertext).
//
// Failure modes: the one lookup per process runs on a worker and may hang (a
// keyring that never answers, an unlock prompt nobody answers); callers wait
// for it at most Options::wait and then go on without the Secret Service for
// this start. A Secret Service that does not answer sends the key to the
// fallback file; a key file is created through a sibling and hard-linked into
// place, so an existing key is never overwritten (that would orphan every value
// sealed with it), and only to seal, never to try to open; a locked keyring
// hides the key it holds from the search, so a new key is stored only once the
// default collection is unlocked (else it could replace the hidden one); a
// value sealed under a key that is gone does not open and the caller decides
// what that means.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/secret.hpp"

namespace fw::secret {
namespace {

constexpr const char* kLog = "fw::secret";
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
// A lookup still running after this is cancelled, which dismisses a pending
// unlock prompt and releases the worker.
constexpr auto kLookupLimit = std::chrono::seconds(60);

// A key on its way in or out of the cache; zeroed when dropped.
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
Status session_bus_usable(GCancellable* cancel) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
    if (!bus) return Error(take_error(err));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool closed = g_dbus_connection_is_closed(bus);
    g_object_unref(bus);
    if (closed) return Error("the session bus connection is closed");
    return ok();
}

// Found key, none stored (nullopt), or an error: no Secret Service answered.
Result<std::optional<Key>> service_lookup(const Schema& sc, GCancellable* cancel) {
    FW_TRY(session_bus_usable(cancel));
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_nonpageable_sync(&sc.s, cancel, &err, "purpose", kPurpose, nullptr);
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

Status service_store(const Schema& sc, const Key& k, GCancellable* cancel) {
    std::string text = b64_encode(k.bytes.data(), k.bytes.size());
    GError* err = nullptr;
    std::string label = sc.name + " token key";
    gboolean stored = secret_password_store_sync(&sc.s, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), cancel,
                                                 &err, "purpose", kPurpose, nullptr);
    sodium_memzero(text.data(), text.size());
    if (!stored || err) return Error(take_error(err));
    return ok();
}

// A locked collection hides our item from the search (gnome-keyring matches
// the schema name only once unlocked), and a store would then replace the key
// it holds. So before a new key is stored the default collection is unlocked,
// which may prompt the user. True when it was locked and now is not.
Result<bool> unlock_default(GCancellable* cancel) {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &err);
    if (!svc) return Error(take_error(err));
    SecretCollection* col =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err);
    Result<bool> opened = false;
    if (!col) {
        if (err) opened = Error(take_error(err));
    } else if (secret_collection_get_locked(col)) {
        GList* objects = g_list_append(nullptr, col);
        GList* unlocked = nullptr;
        gint n = secret_service_unlock_sync(svc, objects, cancel, &unlocked, &err);
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        if (err) opened = Error(take_error(err));
        else if (n < 1) opened = Error("the keyring was not unlocked");
        else opened = true;
    }
    if (col) g_object_unref(col);
    g_object_unref(svc);
    return opened;
}

// ---- fallback file ----

bool has_key_folder(const std::string& file) { return !file.empty() && file[0] == '/'; }

// The key in the file, none when there is no file, or an error.
Result<std::optional<Key>> file_read(const std::string& path) {
    if (!has_key_folder(path)) return std::optional<Key>();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<Key>();
        return Error(fmt::format("reading {} failed: {}", path, errno_text(errno)));
    }
    char buf[128];
    ssize_t n;
    do { n = read(fd, buf, sizeof buf); } while (n < 0 && errno == EINTR);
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
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
        FW_TRY(fs::make_dirs(path.substr(0, slash), 0700));
    Key k;
    randombytes_buf(k.bytes.data(), k.bytes.size());
    std::string text = b64_encode(k.bytes.data(), k.bytes.size()) + "\n";
    // Never over an existing key: that would orphan every value sealed with it.
    Status created = fs::create_durable(path, text, 0600);
    sodium_memzero(text.data(), text.size());
    if (!created.ok()) {
        if (created.error().is(ErrorKind::Exists)) {
            FW_TRY_ASSIGN(auto existing, file_read(path));
            if (existing) return *existing;
        }
        return Error(fmt::format("creating {} failed: {}", path, created.error().text));
    }
    return k;
}

void warn_fallback(const std::string& why, const std::string& path) {
    if (!g_warned.exchange(true))
        FW_WARN(kLog, "no secret service answered ({}); the token key is kept in {}", why, path);
}

// ---- the per-process cache ----

// A key in guarded memory, read-only once filled. Cached keys live as long as
// the process, so they are never freed.
const unsigned char* guard(const Key& k) {
    void* p = sodium_malloc(kKeyBytes);
    if (!p) fatal("no guarded memory for the token key");
    std::memcpy(p, k.bytes.data(), kKeyBytes);
    sodium_mprotect_readonly(p);
    return static_cast<const unsigned char*>(p);
}

struct Known {
    std::vector<const unsigned char*> keys;  // keys[0] seals; the others may have sealed older values
    bool answered = false;                   // the Secret Service said which key it holds
    std::string why;                         // why not, while !answered
    std::optional<Error> file_error;         // a key file that cannot be used
};

struct Cache {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};  // the lookup finished
    std::mutex mu;
    std::condition_variable cv;
    bool fallback = false;  // a caller's wait ran out and the key file was read for this start
    Known known;

    // Under mu. `k` joins the list once; `first` puts it in front, where it seals.
    void add(const Key& k, bool first) {
        auto& ks = known.keys;
        const unsigned char* g = nullptr;
        for (auto it = ks.begin(); it != ks.end(); ++it)
            if (sodium_memcmp(*it, k.bytes.data(), kKeyBytes) == 0) {
                if (!first) return;
                g = *it;
                ks.erase(it);
                break;
            }
        if (!g) g = guard(k);
        if (first) ks.insert(ks.begin(), g);
        else ks.push_back(g);
    }
};

std::mutex g_caches_mu;  // held only to find or make an entry: the main thread takes it

Cache& cache_for(const Options& o) {
    static auto* caches = new std::map<std::string, Cache*>();  // outlives workers still running at exit
    std::lock_guard lk(g_caches_mu);
    Cache*& c = (*caches)[o.service + '\n' + o.key_file];
    if (!c) c = new Cache();
    return *c;
}

struct Found {
    std::vector<Key> keys;  // the service's key first
    bool answered = false;
    std::string why;
    std::optional<Error> file_error;
};

// The key new values are sealed with, plus any other key that may have sealed
// older values (a fallback file left from a start without a Secret Service).
// Runs on a worker: any call here may wait for the user to unlock the keyring.
Found look_up(const Options& o, GCancellable* cancel) {
    Found f;
    Schema sc(o.service);
    auto found = service_lookup(sc, cancel);
    if (found.ok() && !*found) {
        // Never a store over a key we could not see: without the unlock, no service.
        auto opened = unlock_default(cancel);
        if (!opened.ok()) found = Error(opened.error().text);
        else if (*opened) found = service_lookup(sc, cancel);
    }
    auto file = file_read(o.key_file);
    if (found.ok()) {
        if (*found) {
            f.keys.push_back(**found);
            if (file.ok() && *file && !(**file == **found)) f.keys.push_back(**file);
            f.answered = true;
            return f;
        }
        // The Secret Service answers but holds no key yet: adopt the file's key
        // so values sealed without the service still open, else make one.
        Key k;
        bool from_file = file.ok() && *file;
        if (from_file) k = **file;
        else randombytes_buf(k.bytes.data(), k.bytes.size());
        if (auto s = service_store(sc, k, cancel); s.ok()) {
            if (from_file) unlink(o.key_file.c_str());
            f.keys.push_back(k);
            f.answered = true;
            return f;
        } else if (from_file) {
            warn_fallback(s.error().text, o.key_file);
            f.keys.push_back(k);
            f.answered = true;
            return f;
        } else {
            found = Error(s.error().text);
        }
    }
    f.why = found.error().text;
    if (!file.ok()) f.file_error = file.error();
    else if (*file) f.keys.push_back(**file);
    return f;
}

void run_lookup(const Options& o, Cache& c) {
    Found f;
    if (auto s = sodium_ready(); !s.ok()) {
        f.why = s.error().text;
    } else {
        std::shared_ptr<GCancellable> cancel(g_cancellable_new(), g_object_unref);
        TimerHandle limit = spawn_after(kLookupLimit, [cancel] { g_cancellable_cancel(cancel.get()); });
        f = look_up(o, cancel.get());
        limit.cancel();
    }
    if (!f.answered && has_key_folder(o.key_file)) warn_fallback(f.why, o.key_file);
    {
        std::lock_guard lk(c.mu);
        // Keys a caller used meanwhile (a file key made while the service was
        // late) stay behind the service's, so what they sealed keeps opening.
        for (size_t i = f.keys.size(); i-- > 0;) c.add(f.keys[i], true);
        c.known.answered = f.answered;
        c.known.why = f.why;
        if (c.known.keys.empty()) c.known.file_error = f.file_error;
        c.done = true;
    }
    c.cv.notify_all();
    if (f.answered) FW_DEBUG(kLog, "the token key for {} came from the secret service", o.service);
}

void start(const Options& o, Cache& c) {
    if (c.started.exchange(true)) return;
    spawn([o, &c] { run_lookup(o, c); });
}

// What the cache holds for `o`, after waiting at most o.wait for the lookup.
Result<Known> known_keys(const Options& o) {
    FW_TRY(sodium_ready());
    Cache& c = cache_for(o);
    start(o, c);
    std::unique_lock lk(c.mu);
    if (c.cv.wait_for(lk, o.wait, [&] { return c.done || c.fallback; })) return c.known;
    // No Secret Service for this start. The file is read outside the lock; a
    // second caller that ran out at the same time reads it too.
    lk.unlock();
    std::string why = fmt::format("it did not answer within {} ms", o.wait.count());
    auto file = file_read(o.key_file);
    lk.lock();
    bool gave_up = !c.done;
    if (gave_up) {
        c.known.why = why;
        if (!file.ok()) c.known.file_error = file.error();
        else if (*file) c.add(**file, false);
        c.fallback = true;
    }
    Known known = c.known;
    lk.unlock();
    if (gave_up && has_key_folder(o.key_file)) warn_fallback(why, o.key_file);
    return known;
}

Error no_key(const Known& k, const std::string& key_file) {
    if (k.file_error) return Error(ErrorKind::Unavailable, k.file_error->text);
    if (!has_key_folder(key_file))
        return Error(ErrorKind::Unavailable,
                     fmt::format("no secret service answered ({}) and there is no folder for a key file", k.why));
    return Error(ErrorKind::Unavailable, fmt::format("no secret service answered ({}) and no key file is kept", k.why));
}

}  // namespace

void prefetch(const Options& o) { start(o, cache_for(o)); }

bool ready(const Options& o) { return cache_for(o).done; }

Result<std::string> protect(const Options& o, std::string_view plain) {
    FW_TRY_ASSIGN(Known known, known_keys(o));
    const unsigned char* key = known.keys.empty() ? nullptr : known.keys.front();
    Key made;
    if (!key) {
        // No service this start and no key file yet: make one, as the fallback always did.
        if (known.file_error) return *known.file_error;
        if (!has_key_folder(o.key_file))
            return Error(
                ErrorKind::Unavailable,
                fmt::format("no secret service answered ({}) and there is no folder for a key file", known.why));
        warn_fallback(known.why, o.key_file);
        FW_TRY_ASSIGN(made, file_create(o.key_file));
        Cache& c = cache_for(o);
        std::lock_guard lk(c.mu);
        c.add(made, false);
        key = made.bytes.data();
    }
    std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out.data(), key);
    return b64_encode(out.data(), out.size());
}

Result<std::string> unprotect(const Options& o, std::string_view sealed) {
    auto bin = b64_decode(sealed);
    if (!bin || bin->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return Error("not a sealed value");
    FW_TRY_ASSIGN(Known known, known_keys(o));
    if (known.keys.empty()) return no_key(known, o.key_file);
    const unsigned char* nonce = bin->data();
    const unsigned char* box = bin->data() + crypto_secretbox_NONCEBYTES;
    size_t box_len = bin->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    for (const unsigned char* k : known.keys) {
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce, k) == 0)
            return plain;
    }
    // Without the service's answer its key is unknown, not wrong.
    if (!known.answered)
        return Error(ErrorKind::Unavailable,
                     fmt::format("the sealed value does not open with the key file and no secret service answered ({})",
                                 known.why));
    return Error("the sealed value does not open with this user's key");
}

}  // namespace fw::secret
