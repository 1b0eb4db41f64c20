/*
 * Runs the real host inside the test process, with the test body on a second thread playing the
 * user. run_sandboxed must come first: it sets the folders and environment that openbox and the
 * host pick up, then runs the tests. run_with builds a host, blocks in its loop and ends once the
 * body has returned. Within the body, page reads go through probe, which evaluates script in a
 * window and waits for the answer as an event.
 */
#include "in_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "context/context.hpp"
#include "fw/gtk.hpp"
#include "lib.hpp"
#include "src/host.hpp"
#include "support/shell.hpp"

extern char** environ;

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() { return fw::gtk::make_backend(); }
ivlo::PlatformFacilities ivlo::make_platform_facilities() {
    return {fw::gtk::make_dialogs(), fw::gtk::make_tray(), fw::gtk::make_global_shortcuts()};
}

namespace inprocess {

namespace {
fs::path g_sandbox;
}

const fs::path& sandbox() { return g_sandbox; }

std::string shot(const std::string& name) {
    const char* d = std::getenv("IVLO_TEST_SHOTS");
    fs::path dir = d ? d : ".";
    fs::create_directories(dir);
    fs::path p = dir / name;
    run(fmt::format("import -window root '{}'", p.string()));
    return p.string();
}

void Host::run_with(const std::function<void(Host&)>& body) {
    auto ctx = ivlo::generated_context();
    // No update feed answers here.
    ctx.config.facilities["updater"]["endpoints"] = {"https://127.0.0.1:9/latest.json"};
    fw::Builder b;
    b.backend(fw::gtk::make_backend());
    ivlo::configure(b, ivlo::platform_facilities());
    std::thread driver;
    b.setup([&, body](fw::App& a) {
        app = a;
        auto st = ivlo::setup_app(a);
        // app must be set before this thread starts, since the body uses it. A failed ASSERT in
        // the body just returns from it, so the exit is still posted and run() ends.
        driver = std::thread([this, body] {
            body(*this);
            app.post([a = app]() mutable { a.exit(0); });
        });
        return st;
    });
    auto built = b.build(std::move(ctx));
    ASSERT_TRUE(built.ok()) << built.error().text;
    built->run();
    if (driver.joinable()) driver.join();
}

bool Host::visible(const std::string& label) {
    auto w = app.get_window(label);
    if (!w) return false;
    auto v = w->is_visible();
    return v.ok() && *v;
}

// Wraps expr in a promise chain that emits its outcome as an event: undefined comes back as null,
// and a throw or rejection as an object with an error field. Nothing is returned when the window
// is missing or no answer comes in time. expr is placed inside parentheses, so it must be a single
// expression.
std::optional<fw::Json> Host::probe(const std::string& label, const std::string& expr,
                                    std::chrono::milliseconds timeout) {
    // Gives each probe a fresh event name, so a late answer to a timed-out one can't be taken for
    // the next.
    static std::atomic<int> n{0};
    std::string event = fmt::format("probe-{}", ++n);
    // Shared with the listener, which may still hold it after a timeout has ended this call. The
    // once flag is there because a second set_value would throw.
    auto got = std::make_shared<std::promise<fw::Json>>();
    auto fut = got->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Listening starts before the eval, or a quick answer could be lost.
    uint64_t id = app.listen(event, [got, once](const std::string& payload) {
        if (!once->exchange(true)) got->set_value(fw::Json::parse(payload));
    });
    auto w = app.get_window(label);
    if (!w) {
        app.unlisten(id);
        return std::nullopt;
    }
    (void)w->eval(fmt::format(
        "Promise.resolve().then(() => ({})).then((v) => window.__DESKTOP__.event.emit({}, v === undefined ? null : v),"
        " (e) => window.__DESKTOP__.event.emit({}, {{ error: String(e) }}));",
        expr, fw::Json(event).dump(), fw::Json(event).dump()));
    bool ok = fut.wait_for(timeout) == std::future_status::ready;
    app.unlisten(id);
    if (!ok) return std::nullopt;
    return fut.get();
}

bool Host::page_holds(const std::string& label, const std::string& expr) {
    auto r = probe(label, expr);
    // Just a real JSON true counts: 1, a string or an error object does not.
    return r && *r == fw::Json(true);
}

std::pair<int, int> Host::origin(const std::string& label) {
    auto p = app.get_window(label)->outer_position();
    return p.ok() ? std::pair{p->x, p->y} : std::pair{0, 0};
}

void Host::click(const std::string& label, const std::string& selector) {
    // An element at x 100, 50 wide, in a window at x 300 is clicked at 300 + 125 = 425, which
    // takes the page to start at the window's outer corner. A selector with no match makes the
    // script throw, so the result is no array and the assert fails.
    auto r = probe(label, fmt::format("(() => {{ const b = document.querySelector({}).getBoundingClientRect();"
                                      " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]; }})()",
                                      fw::Json(selector).dump()));
    ASSERT_TRUE(r && r->is_array()) << selector;
    auto [x, y] = origin(label);
    run(fmt::format("xdotool mousemove --sync {} {} sleep 0.1 click 1", x + (*r)[0].get<int>(),
                    y + (*r)[1].get<int>()));
}

void Host::press(const std::string& label, const std::string& selector) {
    ASSERT_TRUE(probe(label, fmt::format("(document.querySelector({}).click(), true)", fw::Json(selector).dump())))
        << selector;
}

void Host::sign_in() {
    ASSERT_TRUE(wait_for([&] { return visible("main"); }, 30s)) << "main was never revealed";
    ASSERT_TRUE(wait_for([&] { return page_holds("main", "document.readyState === 'complete'"); }));
    // The result is not checked, as the reload may replace the page before it answers.
    probe("main",
          "(localStorage.setItem('ivlo.accounts.v1', JSON.stringify({ active: 'acct-1', accounts: "
          "[{ id: 'acct-1', refreshToken: 'fake-token' }] })), location.reload())");
    ASSERT_TRUE(wait_for(
        [&] {
            // Read afresh each round; while the file does not exist the text is empty and the wait
            // goes on.
            std::ifstream in(g_sandbox / "config" / "Ombrel" / "desktop-state.json");
            std::stringstream s;
            s << in.rdbuf();
            return s.str().find("\"refreshToken\"") != std::string::npos;
        },
        30s))
        << "the main page never handed over the token";
}

int run_sandboxed(int argc, char** argv, const char* name, const std::function<void(const fs::path&)>& prepare) {
    testing::InitGoogleTest(&argc, argv);
    std::string tmpl = fmt::format("/tmp/ivlo-{}-XXXXXX", name);
    if (!mkdtemp(tmpl.data())) return 2;
    g_sandbox = tmpl;
    for (auto [var, sub] : {std::pair{"HOME", "home"},
                            {"XDG_CONFIG_HOME", "config"},
                            {"XDG_DATA_HOME", "data"},
                            {"XDG_CACHE_HOME", "cache"},
                            {"XDG_RUNTIME_DIR", "run"}}) {
        fs::create_directories(g_sandbox / sub);
        fs::permissions(g_sandbox / sub, fs::perms::owner_all);
        setenv(var, (g_sandbox / sub).c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (prepare) prepare(g_sandbox);
    pid_t wm = 0;
    const char* wm_argv[] = {"openbox", "--sm-disable", nullptr};
    if (posix_spawnp(&wm, "openbox", nullptr, nullptr, const_cast<char**>(wm_argv), environ) != 0) {
        std::fprintf(stderr, "openbox could not start\n");
        return 2;
    }
    // Gives the manager time to announce itself before the first test. The result is ignored, so
    // after 15 s without one the tests run anyway.
    wait_for(
        [] { return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; });
    int rc = RUN_ALL_TESTS();
    kill(wm, SIGTERM);
    waitpid(wm, nullptr, 0);
    // WebKit's storage process may still write page storage into the sandbox as it goes.
    wait_for(
        [] {
            std::error_code ignored;
            fs::remove_all(g_sandbox, ignored);
            return !fs::exists(g_sandbox);
        },
        3s);
    return rc;
}

}  // namespace inprocess
