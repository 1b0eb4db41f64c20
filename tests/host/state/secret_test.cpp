// The token's key against a real Secret Service (gnome-keyring on a private
// session bus, see with_keyring.sh) and with none answering; the badge signal
// on that real bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "harness.hpp"
#include "state_support.hpp"
#include "capture_state.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/secret.hpp"
#include "state.hpp"
#include "support/shell.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;
namespace fs = std::filesystem;

// Checks what the sign-in token's sealing leaves behind in three places: the state files on disk,
// the keyring and the log. Tests seal a token, save it in the desktop or capture state, then
// compare the raw file with what the loaders and open_token give back. With a Secret Service the
// key must end up there and no key file may remain; without one, a private key file takes its
// place. Most tests start by clearing the service's key or planting a file, because state outside
// the process decides which path runs. The badge test stands apart and listens on the session bus.
const fw::App kNoApp;
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.the-refresh-token";

using support::run;

// Reads the field from the raw JSON rather than through the loaders, so a test sees what is really
// on disk. The file must exist and hold refreshToken.
std::string stored_token(const char* file) {
    return parse_json_value(*slurp(state_path(file)))->at("refreshToken").get<std::string>();
}

// A missing token or a failed open comes back as text in parentheses, so it can't equal kToken and
// the failed comparison prints the reason.
std::string opened(const std::optional<StoredToken>& stored) {
    if (!stored) return "(no token)";
    auto plain = open_token(kNoApp, *stored);
    return plain.ok() ? *plain : "(" + plain.error().text + ")";
}

std::string self_exe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

void expect_no_token_in(const fw::log::CaptureSink& sink) {
    for (const auto& r : sink.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
}

TEST(WithSecretService, TheKeyLivesInTheServiceAndTheFilesHoldOnlySealedTokens) {
    // Starts from a service without a key, so the key looked up at the end is one stored during
    // this test.
    run("secret-tool clear purpose token-key");
    fw::log::CaptureSink sink;
    auto sealed = seal_token(kNoApp, kToken);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    DesktopState st;
    st.refresh_token = *sealed;
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
    ASSERT_TRUE(save_capture_config(kNoApp, {*sealed, std::nullopt, "", "text"}).ok());
    for (const char* f : {kDesktopStateFile, kCaptureStateFile}) {
        EXPECT_EQ(slurp(state_path(f))->find(kToken), std::string::npos);
        EXPECT_TRUE(is_protected_token(stored_token(f)));
    }
    EXPECT_EQ(opened(load_desktop_state(kNoApp)->refresh_token), kToken);
    EXPECT_EQ(opened(load_capture_config(kNoApp)->refresh_token), kToken);

    // 32 bytes make 11 groups of three with the last one padded, and 11 * 4 = 44 characters, so
    // the size also shows that no newline comes along.
    std::string key = run("secret-tool lookup purpose token-key");
    EXPECT_EQ(key.size(), 44u) << key;  // 32 bytes in base64
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(sink.contains_text("no secret service answered"));
    expect_no_token_in(sink);
}

TEST(WithSecretService, APlainTokenIsSealedAtTheNextSave) {
    run("secret-tool clear purpose token-key");
    // Written by hand, without seal_token, to put an unsealed token in the file beside another
    // setting.
    put(state_path(kDesktopStateFile), "{\"refreshToken\":\"" + kToken + "\",\"chatShortcut\":\"Alt+Shift+C\"}");
    // A bounds save carries the token as it is; the prepared key seals it.
    ASSERT_TRUE(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).ok());
    // Still plain here, which pins the sealing checked below on prepare_token_key and not on the
    // bounds save.
    EXPECT_EQ(stored_token(kDesktopStateFile), kToken);
    prepare_token_key(kNoApp);
    // The sealing may still be running when prepare_token_key returns, so the file is read only
    // once the runtime is idle.
    ASSERT_TRUE(fw::wait_idle(std::chrono::seconds(30)));
    EXPECT_TRUE(is_protected_token(stored_token(kDesktopStateFile)));
    EXPECT_EQ(slurp(state_path(kDesktopStateFile))->find(kToken), std::string::npos);
    auto st = load_desktop_state(kNoApp);
    EXPECT_EQ(opened(st->refresh_token), kToken);
    // The rewrite that seals the token must keep the other fields: the shortcut from the planted
    // file and the bounds saved after it.
    EXPECT_EQ(st->chat_shortcut, std::optional<std::string>("Alt+Shift+C"));
    EXPECT_EQ(st->floating_bounds->at("chat"), (FloatingBounds{1, 2, 3, 4}));
    EXPECT_EQ(run("secret-tool lookup purpose token-key").size(), 44u);
    EXPECT_FALSE(fs::exists(key_file()));
}

// A start of its own without a Secret Service, on the parent's folders: seals the token
// into the desktop state with a file key. Run by AKeyFileFromAStartWithoutTheServiceMovesIntoIt.
TEST(WithSecretService, StartWithoutTheService) {
    // The parent's folders arrive under names of their own; without both, as in an ordinary run of
    // the whole suite, the test skips.
    const char* config = std::getenv("IVLO_PARENT_CONFIG");
    const char* data = std::getenv("IVLO_PARENT_DATA");
    if (!config || !data) GTEST_SKIP() << "only run as the child of AKeyFileFromAStartWithoutTheServiceMovesIntoIt";
    // The last argument, 1, replaces values already set. Both folders must be in place before the
    // first seal, which writes the key file.
    setenv("XDG_CONFIG_HOME", config, 1);
    setenv("XDG_DATA_HOME", data, 1);
    auto sealed = seal_token(kNoApp, kToken);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    DesktopState st;
    st.refresh_token = *sealed;
    ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
}

TEST(WithSecretService, AKeyFileFromAStartWithoutTheServiceMovesIntoIt) {
    run("secret-tool clear purpose token-key");
    // The keys are looked up once per process: the start without the service is a process of its own.
    std::string out =
        run("env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent IVLO_PARENT_CONFIG='" +
            std::string(std::getenv("XDG_CONFIG_HOME")) + "' IVLO_PARENT_DATA='" + std::getenv("XDG_DATA_HOME") +
            "' '" + self_exe() + "' --gtest_filter=WithSecretService.StartWithoutTheService 2>&1");
    // Shows that the child really sealed with a file key; otherwise the later check that the file
    // is gone would prove nothing.
    ASSERT_TRUE(fs::exists(key_file())) << out;
    ASSERT_TRUE(is_protected_token(stored_token(kDesktopStateFile))) << out;
    // The token was sealed by another process, so opening it here needs the child's key.
    // Afterwards that key is in the service and its file is gone.
    EXPECT_EQ(opened(load_desktop_state(kNoApp)->refresh_token), kToken);
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(run("secret-tool lookup purpose token-key").size(), 44u);
}

TEST(WithSessionBus, TheBadgeCountGoesOutAsALauncherEntrySignal) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(bus) << (err ? err->message : "");
    // GIO ends the process by default when the shared session bus connection closes; a test run
    // must outlive that.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    struct Seen {
        std::mutex mu;
        std::vector<std::pair<std::string, fw::Json>> updates;  // app URI, properties
    } seen;
    guint sub = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            const gchar* uri = nullptr;
            GVariantIter* it = nullptr;
            // The "&s" string is borrowed from params and is copied when stored; the iterator is
            // newly allocated and is freed after the loop.
            g_variant_get(params, "(&sa{sv})", &uri, &it);
            fw::Json props = fw::Json::object();
            const gchar* key;
            GVariant* v;
            // g_variant_iter_loop releases the value of each round itself, so the body must
            // neither unref it nor break out early.
            while (g_variant_iter_loop(it, "{&sv}", &key, &v)) {
                if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) props[key] = g_variant_get_int64(v);
                else if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) props[key] = bool(g_variant_get_boolean(v));
            }
            g_variant_iter_free(it);
            auto* s = static_cast<Seen*>(data);
            std::lock_guard lk(s->mu);
            s->updates.emplace_back(uri, props);
        },
        &seen, nullptr);
    // GDBus delivers signals on the context that was the thread's default at subscription, so this
    // same one must be iterated for the callback to run.
    GMainContext* ctx =
        g_main_context_get_thread_default() ? g_main_context_get_thread_default() : g_main_context_default();
    // Waits until n updates have come in total, not n more. It gives up after 500 rounds of 10 ms,
    // about 5 seconds.
    auto wait_for = [&](size_t n) {
        for (int i = 0; i < 500; ++i) {
            while (g_main_context_iteration(ctx, FALSE)) {}
            {
                std::lock_guard lk(seen.mu);
                if (seen.updates.size() >= n) return true;
            }
            g_usleep(10000);
        }
        return false;
    };

    Harness h;
    // Zero and negative counts both go out as 0 with the badge hidden: -4 gives count 0 and
    // count-visible false.
    for (auto [count, want] : std::vector<std::pair<int, fw::Json>>{{7, {{"count", 7}, {"count-visible", true}}},
                                                                    {1, {{"count", 1}, {"count-visible", true}}},
                                                                    {0, {{"count", 0}, {"count-visible", false}}},
                                                                    {-4, {{"count", 0}, {"count-visible", false}}}}) {
        SCOPED_TRACE(count);
        // Taken before the call, so the wait is for this count's own signal: with 2 updates seen,
        // it waits for a third.
        size_t before = seen.updates.size();
        auto a = h.call("set_badge_count", fw::Json{{"count", count}});
        ASSERT_TRUE(a->ok) << a->value.dump();
        ASSERT_TRUE(wait_for(before + 1));
        // Held only to the end of this round; wait_for takes the same mutex in the next one.
        std::lock_guard lk(seen.mu);
        EXPECT_EQ(seen.updates.back().first, "application://" + h.app.context().config.identifier + ".desktop");
        EXPECT_EQ(seen.updates.back().second, want);
    }
    // The callback writes through the address of seen, so the subscription ends while seen still
    // exists.
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_object_unref(bus);
}

TEST(WithoutSecretService, TheKeyFileIsPrivateAndSaidOnce) {
    // In place before the first seal, since the warning is said once and would otherwise be
    // missed.
    fw::log::CaptureSink sink;
    // Three rounds here and one more seal below give four chances to warn; exactly one warning is
    // expected.
    for (int i = 0; i < 3; ++i) {
        auto sealed = seal_token(kNoApp, kToken);
        ASSERT_TRUE(sealed.ok()) << sealed.error().text;
        DesktopState st;
        st.refresh_token = *sealed;
        ASSERT_TRUE(save_desktop_state(kNoApp, st).ok());
        EXPECT_EQ(opened(load_desktop_state(kNoApp)->refresh_token), kToken);
    }
    auto sealed = seal_token(kNoApp, kToken);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    ASSERT_TRUE(save_capture_config(kNoApp, {*sealed, std::nullopt, "", "text"}).ok());
    EXPECT_EQ(opened(load_capture_config(kNoApp)->refresh_token), kToken);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(fs::path(key_file()).parent_path()), 0700u);
    EXPECT_EQ(slurp(state_path(kDesktopStateFile))->find(kToken), std::string::npos);
    size_t warnings = 0;
    for (const auto& r : sink.records())
        if (r.message.find("no secret service answered") != std::string::npos) {
            ++warnings;
            EXPECT_EQ(r.level, fw::log::Level::Warn);
            EXPECT_NE(r.message.find(key_file()), std::string::npos) << r.message;
        }
    EXPECT_EQ(warnings, 1u);
    expect_no_token_in(sink);
}

// A key file that can't be read as a key makes sealing fail instead of being replaced by a new
// key, since tokens sealed with one key can't be opened with another.
TEST(WithoutSecretService, AKeyFileThatIsNotAKeyIsNeverOverwritten) {
    put(key_file(), "not a key\n");
    auto sealed = seal_token(kNoApp, kToken);
    ASSERT_FALSE(sealed.ok());
    // rfind with position 0 matches only at the start, so this checks the prefix of the message.
    EXPECT_EQ(sealed.error().text.rfind("protecting the sign-in token failed: ", 0), 0u) << sealed.error().text;
    EXPECT_NE(sealed.error().text.find("does not hold a key"), std::string::npos) << sealed.error().text;
    EXPECT_EQ(*slurp(key_file()), "not a key\n");
}

}  // namespace
}  // namespace ivlo
