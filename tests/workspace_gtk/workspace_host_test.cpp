// The main window's workspace shell in the real host under Xvfb with a window
// manager, against the loopback fakes serving the demo data set: real clicks
// on the sidebar and the panes open the board, product, chat and document
// windows, and the community view shows the unread count in the title. The
// host runs in this process; what a page shows is read back through the
// page's own bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "capture_fakes_process.hpp"
#include "context/context.hpp"
#include "fw/gtk.hpp"
#include "fw/shortcuts.hpp"
#include "host.hpp"

extern char** environ;

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() { return fw::gtk::make_backend(); }
ivlo::PlatformFacilities ivlo::make_platform_facilities() {
    return {fw::gtk::make_dialogs(), fw::gtk::make_tray(), fw::gtk::make_global_shortcuts()};
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_sandbox;
constexpr const char* kLaunchPlan = "0f8fad5b-d9cb-469f-a165-70867728950e";  // a document of the demo data set

std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
}

fs::path shots() {
    const char* d = std::getenv("IVLO_TEST_SHOTS");
    fs::path p = d ? d : ".";
    fs::create_directories(p);
    return p;
}

template <class F>
bool wait_for(F&& pred, std::chrono::milliseconds timeout = 15s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

using hosttest::env_or_empty;
using hosttest::Fakes;

class Host {
public:
    fw::App app;

    void run_with(const std::function<void(Host&)>& body) {
        auto ctx = ivlo::generated_context();
        ctx.config.facilities["updater"]["endpoints"] = {"https://127.0.0.1:9/latest.json"};
        fw::Builder b;
        b.backend(fw::gtk::make_backend());
        ivlo::configure(b, ivlo::platform_facilities());
        std::thread driver;
        b.setup([&, body](fw::App& a) {
            app = a;
            auto st = ivlo::setup_app(a);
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

    bool visible(const std::string& label) {
        auto w = app.get_window(label);
        if (!w) return false;
        auto v = w->is_visible();
        return v.ok() && *v;
    }

    // Evaluates `expr` (may be a promise) in the page of `label`; its JSON value.
    std::optional<fw::Json> probe(const std::string& label, const std::string& expr, std::chrono::milliseconds timeout = 3s) {
        static std::atomic<int> n{0};
        std::string event = fmt::format("probe-{}", ++n);
        auto got = std::make_shared<std::promise<fw::Json>>();
        auto fut = got->get_future();
        auto once = std::make_shared<std::atomic<bool>>(false);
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

    bool page_holds(const std::string& label, const std::string& expr) {
        auto r = probe(label, expr);
        return r && *r == fw::Json(true);
    }

    // The window's outer position on the screen, for real clicks into it.
    std::pair<int, int> origin(const std::string& label) {
        auto p = app.get_window(label)->outer_position();
        return p.ok() ? std::pair{p->x, p->y} : std::pair{0, 0};
    }

    // A real click at the centre of the page element `selector`.
    void click(const std::string& label, const std::string& selector) {
        auto r = probe(label, fmt::format("(() => {{ const b = document.querySelector({}).getBoundingClientRect();"
                                          " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]; }})()",
                                          fw::Json(selector).dump()));
        ASSERT_TRUE(r && r->is_array()) << selector;
        auto [x, y] = origin(label);
        run(fmt::format("xdotool mousemove --sync {} {} sleep 0.1 click 1", x + (*r)[0].get<int>(), y + (*r)[1].get<int>()));
    }

    // The main page signs in as a user would have: its sync hands the host the token.
    void sign_in() {
        ASSERT_TRUE(wait_for([&] { return visible("main"); }, 30s)) << "main was never revealed";
        ASSERT_TRUE(wait_for([&] { return page_holds("main", "document.readyState === 'complete'"); }));
        probe("main", "(localStorage.setItem('ivlo.accounts.v1', JSON.stringify({ active: 'acct-1', accounts: "
                      "[{ id: 'acct-1', refreshToken: 'fake-token' }] })), location.reload())");
        ASSERT_TRUE(wait_for([&] {
            std::ifstream in(g_sandbox / "config" / "Ombrel" / "desktop-state.json");
            std::stringstream s;
            s << in.rdbuf();
            return s.str().find("\"refreshToken\"") != std::string::npos;
        }, 30s)) << "the main page never handed over the token";
    }
};

std::string shot(const std::string& name) {
    fs::path p = shots() / name;
    run(fmt::format("import -window root '{}'", p.string()));
    return p.string();
}

class WorkspaceHost : public ::testing::Test {
protected:
    void SetUp() override {
        fakes = std::make_unique<Fakes>(g_sandbox, fw::Json{{"collabPort", std::stoi(env_or_empty("IVLO_FAKE_COLLAB_PORT"))}});
        ASSERT_TRUE(fakes->started()) << "the fakes did not start";
    }
    std::unique_ptr<Fakes> fakes;
};

// The selector of the sidebar row of `kind` whose text is `text`, and of a control in it.
std::string row(const std::string& kind, const std::string& text, const std::string& inner = "") {
    return fmt::format("[...document.querySelectorAll('.ivlo-sidebar-row[data-kind=\"{}\"]')].find((r) => r.textContent.includes({}))"
                       "{}", kind, fw::Json(text).dump(), inner.empty() ? "" : fmt::format(".querySelector({})", fw::Json(inner).dump()));
}

// A click through the page's own event, for controls that a window opened
// before may now cover on the screen.
void press(Host& h, const std::string& label, const std::string& selector) {
    ASSERT_TRUE(h.probe(label, fmt::format("(document.querySelector({}).click(), true)", fw::Json(selector).dump()))) << selector;
}

TEST_F(WorkspaceHost, TheSidebarAndPanesOpenEveryKindOfWindow) {
    Host h;
    h.run_with([&](Host& h) {
        h.sign_in();
        // The reload after the sign-in stays on the sign-in page; the workspace is at the root.
        ASSERT_TRUE(h.probe("main", "(setTimeout(() => location.assign('/'), 0), true)"));
        ASSERT_TRUE(wait_for([&] { return h.page_holds("main", "!!document.querySelector('.ivlo-sidebar-nav')"); }, 30s))
            << h.probe("main", "[location.href, document.body.innerText]").value_or(fw::Json()).dump() << "\n" << fakes->log();
        EXPECT_EQ(h.probe("main", "location.pathname"), fw::Json("/w/acme"));
        // Marks each row's element, so that a real click can find it by selector.
        ASSERT_TRUE(h.probe("main", "(" + row("board", "Ideas", ".ivlo-row-action") + ".id = 't-board', " +
                                        row("chat", "Plan for May", "button") + ".id = 't-chat', " +
                                        row("document", "Launch plan", "button") + ".id = 't-doc', " +
                                        row("product", "Brand kit guide", "a") + ".id = 't-product', " +
                                        row("community", "Acme Creators Club", "a") + ".id = 't-community', true)"));
        shot("workspace-main.png");

        // The first window opens from a real click; later ones may cover the main window.
        h.click("main", "#t-board");
        ASSERT_TRUE(wait_for([&] { return h.visible("board-board-1"); }, 20s)) << "the board window never showed";
        ASSERT_TRUE(wait_for([&] { return h.page_holds("board-board-1", "document.querySelector('.ivlo-pane-title')?.textContent === 'Ideas'"); }, 20s));
        EXPECT_EQ(h.probe("board-board-1", "!!document.querySelector('.ivlo-sidebar')"), fw::Json(false));
        // The main window announced its workspace; the board window records none.
        EXPECT_EQ(fakes->requests("api", "PUT", "/me/last-active-workspace").size(), 1u);

        press(h, "main", "#t-chat");
        ASSERT_TRUE(wait_for([&] { return h.visible("chat-chat-plan"); }, 20s)) << "the chat pop-out never showed";
        press(h, "main", "#t-doc");
        std::string doc = std::string("document-") + kLaunchPlan;
        ASSERT_TRUE(wait_for([&] { return h.visible(doc); }, 20s)) << "the document pop-out never showed";

        // A product shows in place; its pop-out button opens its own window.
        press(h, "main", "#t-product");
        ASSERT_TRUE(wait_for([&] { return h.page_holds("main", "location.pathname === '/w/acme/download/prod-guide'"); }));
        ASSERT_TRUE(wait_for([&] { return h.page_holds("main", "!!document.querySelector('.ivlo-pane .ivlo-popout-button')"); }));
        press(h, "main", ".ivlo-pane .ivlo-popout-button");
        ASSERT_TRUE(wait_for([&] { return h.visible("product-prod-guide"); }, 20s)) << "the product window never showed";
        ASSERT_TRUE(wait_for([&] {
            return h.page_holds("product-prod-guide", "document.querySelector('.ivlo-pane-title')?.textContent === 'Brand kit guide'");
        }, 20s));

        // The community view carries the unread count in the main window's title.
        press(h, "main", "#t-community");
        ASSERT_TRUE(wait_for([&] { return h.page_holds("main", "document.title.startsWith('(7) ')"); }, 20s))
            << fakes->log();
        std::this_thread::sleep_for(1s);
        shot("workspace-windows.png");
        EXPECT_FALSE(fakes->requests("api", "GET", "/communities/unread").empty());
    });
}

}  // namespace

// A private home for the host (state files, page storage, the instance socket) and a window manager.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/ivlo-workspace-host-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    g_sandbox = tmpl;
    for (auto [var, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                            {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
        fs::create_directories(g_sandbox / sub);
        fs::permissions(g_sandbox / sub, fs::perms::owner_all);
        setenv(var, (g_sandbox / sub).c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    pid_t wm = 0;
    const char* wm_argv[] = {"openbox", "--sm-disable", nullptr};
    if (posix_spawnp(&wm, "openbox", nullptr, nullptr, const_cast<char**>(wm_argv), environ) != 0) return 2;
    wait_for([] { return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; });
    int rc = RUN_ALL_TESTS();
    kill(wm, SIGTERM);
    waitpid(wm, nullptr, 0);
    fs::remove_all(g_sandbox);
    return rc;
}
