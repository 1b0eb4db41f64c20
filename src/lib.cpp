// Start-up: the logger, facilities, states and hooks, the context thread, the
// event loop, and the setup hook that wires the desktop around the main page.
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "context/context.hpp"
#include "deep_link.hpp"
#include "dispatcher.hpp"
#include "fw/dialogs.hpp"
#include "fw/facilities.hpp"
#include "fw/log.hpp"
#include "fw/notifications.hpp"
#include "fw/opener.hpp"
#include "fw/runtime.hpp"
#include "fw/session.hpp"
#include "fw/tray.hpp"
#include "fw/updater.hpp"
#include "host.hpp"
#include "log_targets.hpp"
#include "main_window.hpp"
#include "shortcuts.hpp"
#include "splash.hpp"
#include "state.hpp"
#include "states.hpp"
#include "substack.hpp"
#include "substack_subscriber_import.hpp"
#include "substack_subscriber_sync.hpp"
#include "tray.hpp"
#include "updater.hpp"

namespace ivlo {

Json SplashStatusValue::to_json() const {
    Json j{{"phase", phase}};
    if (version) j["version"] = *version;
    if (downloaded) j["downloaded"] = *downloaded;
    if (total) j["total"] = *total;
    return j;
}

fw::Status emit_to_all(const fw::App& app, const std::string& event, const Json& payload) {
    return app.emit_to_all(event, payload);
}

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kJustInstalledMs = 120'000;

// The marker decides the splash's first status, so it is read here, before the
// splash exists; clearing it is a write and goes to a worker.
void step_post_update_marker(fw::App& app) {
    auto loaded = load_desktop_state(app);
    if (!loaded.ok()) return;
    const DesktopState& st = *loaded;
    if (!st.update_relaunch_version) return;
    if (st.update_relaunch_at) {
        auto since = fw::clock().system_now();
        bool before_1970 = since.count() < 0;
        uint64_t now = fw::now_unix_ms();
        uint64_t elapsed = now > *st.update_relaunch_at ? now - *st.update_relaunch_at : 0;
        if (before_1970 || elapsed < kJustInstalledMs) {
            auto& splash = app.state<SplashStatus>();
            std::lock_guard sl(splash.mu);
            splash.value =
                SplashStatusValue{"finishing-update", st.update_relaunch_version, std::nullopt, std::nullopt};
        }
    }
    update_desktop_state_later(
        app,
        [](DesktopState& now) {
            if (!now.update_relaunch_version) return false;
            now.update_relaunch_version.reset();
            now.update_relaunch_at.reset();
            return true;
        },
        "clear post-update marker", kLog);
}

void step_main_window(fw::App& app, bool splash_built) {
    auto main = app.get_window(kMainLabel);
    if (!main) return;
    (void)main->set_decorations(false);
    (void)main->set_shadow(true);
    restore_main_window_geometry(app, *main);
    if (splash_built) {
        listen_main_ready(app);
        return;
    }
    (void)main->show();
    (void)main->set_focus();
    spawn_post_reveal_tasks(app);
}

// Enabling writes the autostart entry, then the flag goes to the state file: both on a worker.
void step_launch_at_login(const fw::App& app) {
    auto initialized = autostart_initialized(app);
    if (initialized.ok() && *initialized) return;
    fw::spawn([app] {
        auto* autostart = app.facility<fw::Autostart>();
        FW_MUST(autostart ? autostart->enable() : fw::Status(not_built("launch at login")), kLog,
                "enable launch-at-login failed");
        if (auto s = persist_autostart_initialized(app); !s.ok())
            FW_WARN(kLog, "persist autostart-initialized flag failed: {}", s.error().text);
    });
}

// Registering the scheme writes desktop entries (on a worker); the listener and
// the launch link are memory only.
void step_deep_links(fw::App& app) {
    fw::spawn([app] {
        auto* links = app.facility<fw::DeepLinks>();
        fw::Status reg = links ? links->register_scheme("ivlo") : fw::Status(not_built("the deep-link facility"));
        if (!reg.ok()) FW_WARN(kLog, "ivlo:// scheme registration failed: {}", reg.error().text);
    });
    auto* links = app.facility<fw::DeepLinks>();
    app.listen_from("deep-link://new-url", {}, [app](const std::string& payload) { on_deep_link(app, payload); });
    if (!links) return;
    auto current = links->current();
    if (!current.ok() || current->empty()) return;
    auto& pending = app.state<PendingDeepLink>();
    std::lock_guard lk(pending.mu);
    pending.url = current->back();
}

// IVLO_MAIN_WATCHDOG set (tests, diagnosis): a worker posts a tick to the main
// thread every 10 ms and logs "main-thread watchdog: longest gap <n> ms" when the
// longest wait for one has grown, at most every 250 ms. A tick still waiting
// counts with its age, so a main thread that never comes back is reported too.
void start_main_thread_watchdog(const fw::App& app) {
    if (!std::getenv("IVLO_MAIN_WATCHDOG")) return;
    struct Watch {
        std::mutex mu;
        std::optional<fw::Duration> posted;
        fw::Duration longest{0}, logged{0}, logged_at{0};
    };
    auto w = std::make_shared<Watch>();
    auto record = [](Watch& w, fw::Duration gap) { w.longest = std::max(w.longest, gap); };
    fw::spawn_every(10ms, 10ms, [app, w, record] {
        auto now = fw::clock().steady_now();
        bool post = false;
        std::optional<uint64_t> report;
        {
            std::lock_guard lk(w->mu);
            if (w->posted) record(*w, now - *w->posted);
            else w->posted = now, post = true;
            if (w->longest > w->logged && now - w->logged_at >= 250ms) {
                w->logged = w->longest;
                w->logged_at = now;
                report = std::chrono::duration_cast<std::chrono::milliseconds>(w->longest).count();
            }
        }
        if (report) FW_INFO(kLog, "main-thread watchdog: longest gap {} ms", *report);
        if (post)
            app.post([w, record] {
                std::lock_guard lk(w->mu);
                if (w->posted) record(*w, fw::clock().steady_now() - *w->posted);
                w->posted.reset();
            });
    });
}

}  // namespace

fw::Result<bool> autostart_initialized(const fw::App& app) {
    auto st = load_desktop_state(app);
    if (!st.ok()) return std::move(st).error();
    return st->autostart_initialized.value_or(false);
}

fw::Status persist_autostart_initialized(const fw::App& app) {
    return update_desktop_state(app, [](DesktopState& st) {
        if (st.autostart_initialized == true) return false;
        st.autostart_initialized = true;
        return true;
    });
}

fw::Status setup_app(fw::App& app) {
    start_main_thread_watchdog(app);
    // The key lookup may wait on the keyring: it starts now, on a worker.
    prepare_token_key(app);

    FW_INFO(kLog, "setup: registering global shortcuts");
    if (auto s = register_global_shortcuts(app); !s.ok())
        FW_WARN(kLog, "capture shortcut registration failed: {}", s.error().text);

    step_post_update_marker(app);

    FW_INFO(kLog, "setup: creating the splash window");
    auto splash = create_splash_window(app);
    if (!splash.ok()) FW_WARN(kLog, "splash window failed: {}", splash.error().text);

    FW_INFO(kLog, "setup: preparing the main window");
    step_main_window(app, splash.ok());

    if (std::getenv("IVLO_SUBSTACK_DEBUG")) {
        if (auto s = ensure_substack_webview(app); !s.ok())
            FW_WARN(kLog, "substack session webview init failed: {}", s.error().text);
    }

    step_launch_at_login(app);

    FW_INFO(kLog, "setup: creating the tray");
    if (auto s = create_tray(app); !s.ok()) FW_WARN(kLog, "tray init failed: {}", s.error().text);

    step_deep_links(app);

    FW_INFO(kLog, "setup: starting the boot update check");
    fw::spawn([app] { run_boot_update_check(app); });
    return fw::ok();
}

// Single instance, opener, dialogs, global shortcuts, deep links, notifications,
// launch at login, then the updater (initialised after the states exist); those
// not built yet are left out. The dialogs and the tray are the platform's own.
std::vector<std::shared_ptr<fw::Facility>> platform_facilities() {
    PlatformFacilities native = make_platform_facilities();
    std::vector<std::shared_ptr<fw::Facility>> all{
        std::make_shared<fw::SingleInstance>(on_second_instance),
        fw::make_system_opener(),
        native.dialogs,
        native.shortcuts,
        std::make_shared<fw::XdgDeepLinks>(std::vector<std::string>{"ivlo"}),
        std::make_shared<fw::Notifications>(),
        std::make_shared<fw::XdgAutostart>(),
        native.tray,
        std::make_shared<fw::HttpUpdater>(updater_options()),
    };
    std::erase(all, nullptr);
    return all;
}

void register_states(fw::Builder& b) {
    b.manage<SubstackRuntime>();
    b.manage<SubstackResultSlot>();
    b.manage<InstagramRuntime>();
    b.manage<InstagramResultSlot>();
    b.manage<PublishInFlight>();
    b.manage<MainHideRecycle>();
    b.manage<MainWindowSizePersist>();
    b.manage<SplashHandoff>();
    b.manage<SplashStatus>();
    b.manage<PendingUpdate>();
    b.manage<PendingDeepLink>();
    b.manage<BootUpdateGate>();
    b.manage<SubstackPublicationHosts>();
    b.manage<ServiceViewLoads>();
    b.manage<SubstackImportCounter>();
    b.manage<SubscriberSyncGate>();
    b.manage<XArticleFillGeneration>();
}

void configure(fw::Builder& b, const std::vector<std::shared_ptr<fw::Facility>>& facilities) {
    for (auto& f : facilities) b.plugin(f);
    register_states(b);
    b.setup(setup_app);
    b.invoke_handler(invoke_dispatcher);
    b.on_window_event(window_event_handler);
}

namespace {

struct ContextJob {
    fw::Context ctx;
    std::string panic;
    bool panicked = false;
};

void* build_context(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->ctx = generated_context();
    } catch (const std::exception& e) {
        job->panicked = true;
        job->panic = e.what();
    } catch (...) { job->panicked = true; }
    return nullptr;
}

}  // namespace

int run() {
    fw::log::init_from_env("IVLO_LOG", "IVLO_LOG_STYLE", "info");
    FW_DEBUG(kLog, "start: run");
    fw::Builder builder;
    builder.backend(make_platform_backend());
    configure(builder, platform_facilities());

    // The context tables are large: they are built on a thread with a big stack.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t th;
    if (pthread_create(&th, &attr, build_context, &job) != 0) fw::fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(th, nullptr);
    FW_DEBUG(kLog, "start: context built");
    if (job.panicked) {
        std::fprintf(stderr, "creating the generated application context panicked%s%s\n", job.panic.empty() ? "" : ": ",
                     job.panic.c_str());
        std::exit(101);
    }

    auto app = builder.build(std::move(job.ctx));
    FW_DEBUG(kLog, "start: app built");
    if (!app.ok()) {
        std::fprintf(stderr, "error while building ombrel desktop: %s\n", app.error().text.c_str());
        std::exit(101);
    }
    return app->run();
}

}  // namespace ivlo
