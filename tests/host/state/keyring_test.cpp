// fw::secret against real and fake Secret Service peers: the key lookup runs
// once per process on a worker, and a caller waits for it at most
// Options::wait. Each test runs in its own process (see CMakeLists.txt), on a
// private bus with a real gnome-keyring (unlocked or locked), a peer that never
// answers or answers slowly (fake_secret_service), or no bus at all.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fw/log.hpp"
#include "fw/secret.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The tests drive fw::secret through protect, unprotect, prefetch and ready, then check the
// outcome by routes that do not go through it. TestKey opens and seals values with libsodium
// directly, keyring_key asks secret-tool, and the key file is read from disk. SecretsMonitor
// counts the calls this process sends and FakeService those a fake peer receives, which shows
// whether a result came from the cache or a new lookup. The suites share the KeyringTest fixture
// and differ in the bus they expect around them.
constexpr const char* kService = "ivlo.keyring-test";  // with_locked_keyring.sh gets it as LOCKED_SCHEMA
constexpr const char* kSecretsName = "org.freedesktop.secrets";
const std::string kPlain = "eyJhbGciOiJIUzI1NiJ9.the-refresh-token";

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Collects standard output and drops trailing newlines, so the result can be compared directly
// with a base64 key. A command that cannot start gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get())) out += buf;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A missing file reads as empty, which TestKey::from_file then turns into nullopt because no key
// has length 0.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Permission bits only; 0 for a file that cannot be examined, which never equals the 0600 the
// tests expect.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A key as the tests hold it, to seal and open values the way fw::secret does
// (base64 of nonce, MAC and ciphertext) without going through it.
struct TestKey {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};

    static TestKey random() {
        TestKey k;
        randombytes_buf(k.bytes.data(), k.bytes.size());
        return k;
    }
    // Line ends are skipped because the key file closes with one. Text that decodes to too many
    // bytes fails in the decoder, and too few are caught by the length check.
    static std::optional<TestKey> from_b64(const std::string& text) {
        TestKey k;
        size_t len = 0;
        if (sodium_base642bin(k.bytes.data(), k.bytes.size(), text.data(), text.size(), "\n", &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0 ||
            len != k.bytes.size())
            return std::nullopt;
        return k;
    }
    static std::optional<TestKey> from_file(const std::string& path) { return from_b64(slurp(path)); }

    std::string b64() const { return encode(bytes.data(), bytes.size()); }

    // The nonce comes first, then what crypto_secretbox_easy writes: the MAC and the ciphertext.
    // kPlain has 38 bytes, so 24 + 16 + 38 = 78 bytes become 104 base64 characters. The nonce is
    // random, so sealing the same text twice gives different values.
    std::string seal(const std::string& plain) const {
        std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
        randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out.data(),
                              bytes.data());
        return encode(out.data(), out.size());
    }
    std::optional<std::string> open(const std::string& sealed) const {
        // Base64 turns four characters into at most three bytes, so the length of the text is
        // always room enough.
        std::vector<unsigned char> bin(sealed.size());
        size_t len = 0;
        // The minimum of 40 bytes is checked before the subtraction below, which would wrap around
        // for anything shorter. Exactly 40 is a sealed empty string.
        if (sodium_base642bin(bin.data(), bin.size(), sealed.data(), sealed.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0 ||
            len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return std::nullopt;
        std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
        // The MAC is verified first, so a wrong key or a changed byte gives nullopt rather than
        // garbage.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                       bin.data() + crypto_secretbox_NONCEBYTES, len - crypto_secretbox_NONCEBYTES,
                                       bin.data(), bytes.data()) != 0)
            return std::nullopt;
        return plain;
    }

    // sodium's length counts the closing NUL, which the resize drops: a 32-byte key needs 45 and
    // leaves 44 characters.
    static std::string encode(const unsigned char* p, size_t n) {
        std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    }
};

void put_key_file(const std::string& path, const TestKey& k) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before chmod and any reader.
    std::ofstream(path) << k.b64() << "\n";
    chmod(path.c_str(), 0600);
}

// ---- the session bus ----

GDBusConnection* session_bus() {
    static GDBusConnection* bus = [] {
        GDBusConnection* b = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // By default GDBus ends the process when the bus goes away; a test should get to report
        // its result instead.
        if (b) g_dbus_connection_set_exit_on_close(b, FALSE);
        return b;
    }();
    return bus;
}

// Gives null on an error or after 5 seconds. A floating `args` is taken over by the call, while
// the result belongs to the caller.
GVariant* bus_call(const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
}

// A failed query counts as no owner.
bool name_has_owner(const char* name) {
    GVariant* r = bus_call("NameHasOwner", g_variant_new("(s)", name));
    gboolean owned = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    return owned;
}

// Ends whoever owns the Secret Service name and waits for the name to go.
bool stop_secret_service() {
    // The bus knows which process holds the name, so the test needs no pid from the script that
    // started the service. Null here means nobody owns it.
    GVariant* r = bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", kSecretsName));
    if (!r) return false;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    if (pid == 0 || kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
    // Up to about 10 seconds. The wait matters because a FakeService started next must find the
    // name free.
    for (int i = 0; i < 100 && name_has_owner(kSecretsName); ++i) std::this_thread::sleep_for(100ms);
    return !name_has_owner(kSecretsName);
}

// Sees the Secret Service calls this process sends (not those of secret-tool),
// from a monitor connection of its own.
class SecretsMonitor {
  public:
    // Each early return leaves active_ false. Tests assert active() first, since a monitor that
    // never started would also count zero calls.
    SecretsMonitor() {
        if (!session_bus()) return;
        // GDBus shares one session connection within a process, so its unique name marks the calls
        // sent from here.
        self_ = g_dbus_connection_get_unique_name(session_bus());
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address) return;
        // A connection that becomes a monitor can no longer send calls, so the shared one must not
        // be used for this.
        conn_ =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!conn_) return;
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        // Installed before BecomeMonitor, so that no call slips by between the two.
        g_dbus_connection_add_filter(conn_, &SecretsMonitor::on_message, this, nullptr);
        // Not by destination: proxies send to the owner's unique name.
        const char* rules[] = {"type='method_call'", nullptr};
        GVariant* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
            g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        active_ = r != nullptr;
        if (r) g_variant_unref(r);
    }
    // The connection is closed while the list and its mutex still exist, since on_message reaches
    // them through a bare pointer.
    ~SecretsMonitor() {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    bool active() const { return active_; }
    // For failure messages: the members in order of arrival, separated by spaces.
    std::string seen() {
        std::lock_guard lk(mu_);
        std::string all;
        for (const auto& m : seen_) all += m + " ";
        return all;
    }
    size_t count(const std::string& member) {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (const auto& m : seen_) n += m == member;
        return n;
    }

  private:
    // Runs on GDBus's worker thread while the test reads the list, hence mu_. Replies and signals
    // are passed on untouched.
    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self) {
        auto* me = static_cast<SecretsMonitor*>(self);
        if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
        const char* iface = g_dbus_message_get_interface(msg);
        // secret-tool has a connection with another unique name, so comparing the sender leaves
        // its lookups out of the counts.
        if (iface && g_str_has_prefix(iface, "org.freedesktop.Secret.") &&
            g_strcmp0(g_dbus_message_get_sender(msg), me->self_.c_str()) == 0) {
            std::lock_guard lk(me->mu_);
            me->seen_.emplace_back(g_dbus_message_get_member(msg));
        }
        g_object_unref(msg);  // a monitor only looks: no call it sees is for it to answer
        return nullptr;
    }

    // Set before conn_ exists and not changed later, so the filter reads it without the lock.
    std::string self_;
    GDBusConnection* conn_ = nullptr;
    bool active_ = false;
    std::mutex mu_;
    std::vector<std::string> seen_;
};

// fake_secret_service as the owner of the Secret Service name; every call it
// receives goes to a log so a test can count lookups.
class FakeService {
  public:
    // The arguments go between the program and the log path: {"never"} becomes the three-word
    // form, {"slow", "400", key} the five-word one. The constructor returns once the peer owns the
    // name or has failed to, so tests check ready() before relying on it.
    explicit FakeService(std::vector<std::string> args) {
        char tmpl[] = "/tmp/ivlo-fake-secrets-XXXXXX";
        // mkstemp creates the file and so reserves the name; the peer opens it again by path.
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        log_ = tmpl;
        std::vector<std::string> all{IVLO_FAKE_SECRET_SERVICE};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(log_);
        std::vector<char*> argv;
        // These pointers lead into `all`, which must not change until the process is started.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out = -1;
        GError* err = nullptr;
        // Without this flag GLib would reap the child itself and the waitpid in the destructor
        // would have nothing to collect.
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                      nullptr, &out, nullptr, &err)) {
            ADD_FAILURE() << "fake_secret_service did not start: " << err->message;
            g_error_free(err);
            return;
        }
        // It prints "ready" once it owns the name.
        pollfd p{out, POLLIN, 0};
        std::string said;
        char buf[64];
        // The word may arrive in pieces, so the reads are joined before the search. Each wait
        // lasts at most 10 seconds, and a peer that exits early closes the pipe and ends the loop.
        while (said.find("ready") == std::string::npos && poll(&p, 1, 10000) > 0) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        close(out);
        ready_ = said.find("ready") != std::string::npos;
    }
    ~FakeService() {
        // pid_ stays 0 when the start failed, and kill with 0 would signal the whole process group
        // of the test.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(log_.c_str());
    }
    bool ready() const { return ready_; }
    // Calls received whose member is `member`, or all of them for "".
    size_t calls(const std::string& member = "") const {
        // The log is read afresh on each call, so the count is of this moment.
        std::istringstream in(slurp(log_));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            // From "org.freedesktop.Secret.Service.SearchItems" this keeps "SearchItems". A line
            // without a dot is kept whole, because npos + 1 is 0.
            std::string m = line.substr(line.rfind('.') + 1);
            n += member.empty() || m == member;
        }
        return n;
    }

  private:
    GPid pid_ = 0;
    std::string log_;
    bool ready_ = false;
};

// A fresh folder for the key files of each test.
class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // sodium_init gives 1 when it has already run, which is fine too; only a negative result
        // is a failure.
        ASSERT_GE(sodium_init(), 0);
        char tmpl[] = "/tmp/ivlo-keyring-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error code keeps a failed removal from throwing during teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The key file sits in a subfolder that does not exist yet, so making a key file includes
    // making its folder.
    fw::secret::Options options(const std::string& name, std::chrono::milliseconds wait) const {
        return {kService, dir_ + "/" + name + "/token.key", wait};
    }
    // Unavailable means the right key cannot be reached now and the value may open later; a value
    // that is plainly wrong gives Other. The ASSERT leaves only this helper, not the test that
    // calls it.
    static void expect_unavailable(const fw::Result<std::string>& r) {
        ASSERT_FALSE(r.ok()) << "opened: " << r.value();
        EXPECT_TRUE(r.error().is(fw::ErrorKind::Unavailable)) << r.error().text;
    }
    static bool wait_ready(const fw::secret::Options& o, std::chrono::seconds limit) {
        for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(50ms))
            if (fw::secret::ready(o)) return true;
        // One last look, in case the lookup finished during the final sleep.
        return fw::secret::ready(o);
    }
    std::string dir_;
};

// Asks from a separate process, so the answer owes nothing to fw::secret's cache. Empty when the
// keyring has no such item.
std::string keyring_key() {
    return run(std::string("secret-tool lookup xdg:schema ") + kService + " purpose token-key");
}

// ---- an unlocked gnome-keyring (with_keyring.sh) ----

using UnlockedKeyring = KeyringTest;

TEST_F(UnlockedKeyring, OneLookupServesEveryLaterCall) {
    // Must be listening before the first protect, which is what sets off the lookup.
    SecretsMonitor monitor;
    ASSERT_TRUE(monitor.active());
    auto o = options("one", 10s);
    auto sealed = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    EXPECT_TRUE(fw::secret::ready(o));
    auto key = TestKey::from_b64(keyring_key());
    ASSERT_TRUE(key) << "no key in the keyring";
    // A key fetched by secret-tool opens the value, so it was sealed with the key in the keyring;
    // the missing key file confirms that the fallback was not used.
    EXPECT_EQ(key->open(*sealed), kPlain);
    EXPECT_FALSE(fs::exists(o.key_file));

    // The service answered, so a value under another key is wrong, not unavailable.
    auto foreign = fw::secret::unprotect(o, TestKey::random().seal(kPlain));
    ASSERT_FALSE(foreign.ok());
    EXPECT_TRUE(foreign.error().is(fw::ErrorKind::Other)) << foreign.error().text;

    // An ASSERT in here ends only the lambda; the test itself goes on.
    auto round_trips = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::string plain = kPlain + std::to_string(i);
            auto s = fw::secret::protect(o, plain);
            ASSERT_TRUE(s.ok()) << s.error().text;
            EXPECT_EQ(key->open(*s), plain);
            auto back = fw::secret::unprotect(o, *s);
            ASSERT_TRUE(back.ok()) << back.error().text;
            EXPECT_EQ(*back, plain);
        }
    };
    round_trips(50);
    // One search after 102 calls: a protect, an unprotect and 50 rounds of both.
    EXPECT_EQ(monitor.count("SearchItems"), 1u) << monitor.seen();

    // Without the keyring (a peer that never answers holds its name) the cached key still serves.
    ASSERT_TRUE(stop_secret_service());
    // A silent owner is a stricter trial than an empty name: a new lookup would hang instead of
    // failing quickly, and would show up in the log.
    FakeService silent({"never"});
    ASSERT_TRUE(silent.ready());
    auto start = Steady::now();
    round_trips(50);
    EXPECT_EQ(fw::secret::unprotect(o, *sealed).value_or(""), kPlain);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(silent.calls(), 0u);
    EXPECT_EQ(monitor.count("SearchItems"), 1u) << monitor.seen();
    EXPECT_FALSE(fs::exists(o.key_file));
}

TEST_F(UnlockedKeyring, AKeyFileFromAStartWithoutTheServiceMovesIntoIt) {
    auto o = options("moved", 10s);
    TestKey file = TestKey::random();
    // The file has to be there before the first call, because the lookup runs once per process.
    put_key_file(o.key_file, file);
    std::string old = file.seal(kPlain);

    EXPECT_EQ(fw::secret::unprotect(o, old).value_or(""), kPlain);
    EXPECT_FALSE(fs::exists(o.key_file));
    // The same key moved over rather than a new one being made, so values sealed earlier still
    // open.
    EXPECT_EQ(keyring_key(), file.b64());
    auto fresh = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text;
    EXPECT_EQ(file.open(*fresh), kPlain);
}

// ---- a Secret Service that never answers (with_bus.sh) ----

class SilentService : public KeyringTest {
  protected:
    // The peer is a member, so it owns the name before SetUp runs and lives until after TearDown.
    void SetUp() override {
        KeyringTest::SetUp();
        ASSERT_TRUE(peer_.ready());
    }
    FakeService peer_{{"never"}};
};

TEST_F(SilentService, WithoutAKeyFileOpeningIsUnavailableAndSealingMakesOne) {
    // In place before the first call, so that it catches the warning checked at the end.
    fw::log::CaptureSink sink;
    auto o = options("none", 1s);
    // A value sealed with the service's key at an earlier start.
    std::string under_service = TestKey::random().seal(kPlain);

    auto start = Steady::now();
    expect_unavailable(fw::secret::unprotect(o, under_service));
    // The wait is 1 second; the margin up to 5 allows for a loaded machine.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_FALSE(fs::exists(o.key_file)) << "a fresh key file can never open what the service's key sealed";
    EXPECT_FALSE(fw::secret::ready(o));
    EXPECT_GT(peer_.calls(), 0u);  // the lookup did reach the peer and hangs there

    start = Steady::now();
    // Sealing may not fail for want of the service: a new file key can open what it seals itself,
    // unlike the older value above.
    auto sealed = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(mode_of(o.key_file), 0600u);
    auto file = TestKey::from_file(o.key_file);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->open(*sealed), kPlain);
    EXPECT_EQ(fw::secret::unprotect(o, *sealed).value_or(""), kPlain);

    // The service's key is still unknown, not wrong; and nobody waits for it again.
    start = Steady::now();
    // Waiting 1 second in each of these 20 calls would take 20 seconds, so staying under 10 shows
    // that the wait is not repeated.
    for (int i = 0; i < 20; ++i) expect_unavailable(fw::secret::unprotect(o, under_service));
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_TRUE(sink.contains_text("no secret service answered"));
}

TEST_F(SilentService, AnExistingKeyFileStillOpensItsValues) {
    auto o = options("existing", 1s);
    TestKey file = TestKey::random();
    put_key_file(o.key_file, file);

    auto start = Steady::now();
    EXPECT_EQ(fw::secret::unprotect(o, file.seal(kPlain)).value_or(""), kPlain);
    EXPECT_LT(seconds_since(start), 5.0);
    // Neither the file's key nor anything else at hand opens this one. With the service's key
    // unknown, that is unavailable, not wrong.
    expect_unavailable(fw::secret::unprotect(o, TestKey::random().seal(kPlain)));
    auto sealed = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    EXPECT_EQ(file.open(*sealed), kPlain);
    // Sealing used the key that was there and left the file as it was, down to the line end.
    EXPECT_EQ(slurp(o.key_file), file.b64() + "\n");
}

// ---- a Secret Service that answers slowly (with_bus.sh) ----

using SlowService = KeyringTest;

TEST_F(SlowService, CallersWaitForTheOneLookupAndLaterCallsUseTheCache) {
    TestKey service = TestKey::random();
    // The delay applies to each answer, so a lookup that opens a session, searches and fetches
    // needs at least 1.2 seconds.
    FakeService peer({"slow", "400", service.b64()});
    ASSERT_TRUE(peer.ready());
    auto o = options("cache", 30s);

    auto start = Steady::now();
    // Only starts the worker; the time limit below shows that it does not wait for the answers.
    fw::secret::prefetch(o);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_FALSE(fw::secret::ready(o));  // the lookup takes several slow answers

    // Callers that come during the lookup wait for it and seal with the service's key.
    std::vector<fw::Result<std::string>> sealed(8, fw::Error("not run"));
    std::vector<std::thread> callers;
    // Each thread writes its own element and all are joined before the results are read, so no
    // lock is needed.
    for (auto& s : sealed) callers.emplace_back([&] { s = fw::secret::protect(o, kPlain); });
    for (auto& t : callers) t.join();
    for (auto& s : sealed) {
        ASSERT_TRUE(s.ok()) << s.error().text;
        EXPECT_EQ(service.open(*s), kPlain);
    }
    EXPECT_TRUE(fw::secret::ready(o));
    EXPECT_FALSE(fs::exists(o.key_file));
    // Eight callers at once, on top of the prefetch, still shared a single search.
    EXPECT_EQ(peer.calls("SearchItems"), 1u);

    // Every later lookup would take seconds; the cache answers them all.
    start = Steady::now();
    // 200 calls. A search and a fetch for each would cost at least 800 ms a call, 160 seconds in
    // all, against the limit of 30 below.
    for (int i = 0; i < 100; ++i) {
        auto s = fw::secret::protect(o, kPlain);
        ASSERT_TRUE(s.ok()) << s.error().text;
        EXPECT_EQ(fw::secret::unprotect(o, *s).value_or(""), kPlain);
    }
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(peer.calls("SearchItems"), 1u);
    EXPECT_EQ(peer.calls("GetSecrets"), 1u);
}

TEST_F(SlowService, ALateAnswerIsTakenAndTheFileKeyKeepsOpening) {
    TestKey service = TestKey::random();
    // Even the first answer takes 1000 ms and callers wait only 300, so the first protect is bound
    // to fall back to a key file.
    FakeService peer({"slow", "1000", service.b64()});
    ASSERT_TRUE(peer.ready());
    auto o = options("late", 300ms);
    std::string under_service = service.seal(kPlain);

    auto before = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(before.ok()) << before.error().text;
    auto file = TestKey::from_file(o.key_file);
    ASSERT_TRUE(file) << "sealed without a key file";
    EXPECT_EQ(file->open(*before), kPlain);
    // The lookup is still running, so the service's key counts as unknown for now.
    expect_unavailable(fw::secret::unprotect(o, under_service));

    ASSERT_TRUE(wait_ready(o, 60s));
    EXPECT_EQ(fw::secret::unprotect(o, under_service).value_or(""), kPlain);
    auto after = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(after.ok()) << after.error().text;
    EXPECT_EQ(service.open(*after), kPlain);  // the service's key seals from now on
    EXPECT_EQ(fw::secret::unprotect(o, *before).value_or(""), kPlain);
    // The service already had a key of its own, so the file's key is not moved into it. The file
    // stays because `before` can be opened with nothing else.
    EXPECT_TRUE(fs::exists(o.key_file));
}

// ---- a locked gnome-keyring whose unlock prompt nobody answers (with_locked_keyring.sh) ----

using LockedKeyring = KeyringTest;

TEST_F(LockedKeyring, NobodyWaitsForThePromptAndNoKeyIsStoredOverTheHiddenOne) {
    // The script passes in the key that the locked keyring hides, so the test can seal a value
    // which only that key opens.
    const char* held = std::getenv("LOCKED_SECRET");
    ASSERT_TRUE(held) << "run through with_locked_keyring.sh";
    auto service = TestKey::from_b64(held);
    ASSERT_TRUE(service);
    SecretsMonitor monitor;
    ASSERT_TRUE(monitor.active());
    auto o = options("locked", 1s);

    auto start = Steady::now();
    fw::secret::prefetch(o);
    EXPECT_LT(seconds_since(start), 2.0);

    start = Steady::now();
    // The value is good but its key is behind the prompt, so the answer has to be unavailable and
    // not wrong.
    expect_unavailable(fw::secret::unprotect(o, service->seal(kPlain)));
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_FALSE(fs::exists(o.key_file));

    start = Steady::now();
    auto sealed = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(fw::secret::unprotect(o, *sealed).value_or(""), kPlain);

    EXPECT_FALSE(fw::secret::ready(o)) << "the lookup should still wait at the unlock prompt";
    // The search does not show a locked item; storing a key now would replace it.
    EXPECT_EQ(monitor.count("CreateItem"), 0u) << monitor.seen();
    // Shows that the lookup got as far as asking for the unlock; without this, zero CreateItem
    // calls might only mean that nothing had happened yet.
    EXPECT_GE(monitor.count("Unlock"), 1u) << monitor.seen();
}

// ---- no session bus at all ----

using NoSecretService = KeyringTest;

TEST_F(NoSecretService, OpeningWithoutAnyKeyIsUnavailableAndMakesNoKeyFile) {
    fw::log::CaptureSink sink;
    auto o = options("nobus", 10s);
    std::string under_service = TestKey::random().seal(kPlain);

    expect_unavailable(fw::secret::unprotect(o, under_service));
    // Ready means that the lookup has ended, not that it found a key. Without a bus it fails
    // straight away, in contrast to the silent peer, where it stays open.
    EXPECT_TRUE(fw::secret::ready(o));
    EXPECT_FALSE(fs::exists(o.key_file));

    auto sealed = fw::secret::protect(o, kPlain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    EXPECT_EQ(mode_of(o.key_file), 0600u);
    EXPECT_EQ(fw::secret::unprotect(o, *sealed).value_or(""), kPlain);
    // The file key made in between does not turn this into a wrong value: the service was never
    // heard, so its key is still unknown.
    expect_unavailable(fw::secret::unprotect(o, under_service));

    size_t warnings = 0;
    for (const auto& r : sink.records()) warnings += r.message.find("no secret service answered") != std::string::npos;
    // One warning for the process, although four calls went without the service.
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
