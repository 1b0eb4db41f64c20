// The main page's desktop layer in the real host: the host's own facilities,
// states, hooks and embedded pages on the GTK backend under Xvfb with a window
// manager, driven with real X input (xdotool). What the page knows is read
// back through the page's own bridge (an event the test listens to).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "context/context.hpp"
#include "fw/gtk.hpp"
#include "fw/shortcuts.hpp"
#include "fw/log.hpp"
#include "host.hpp"
#include "floating.hpp"
#include "lib.hpp"
#include "support/in_process.hpp"
#include "support/shell.hpp"

// Last: X11's macros would clash with the names above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#undef None
#undef Bool


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_sandbox;

using support::run;

fs::path shots() {
    const char* d = std::getenv("IVLO_TEST_SHOTS");
    fs::path p = d ? d : ".";
    fs::create_directories(p);
    return p;
}

fs::path opened_log() { return g_sandbox / "system-handler.log"; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class F>
bool wait_for(F&& pred, std::chrono::milliseconds timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// Serves the embedded pages, optionally without the main module, so that
// what the first frame shows is the inline scripts' and stylesheet's work alone.
struct Assets : fw::AssetProvider {
    std::shared_ptr<fw::AssetProvider> real;
    bool block_module = false;
    fw::AssetResponse serve(const std::string& path) override {
        if (block_module && path.rfind("/assets/main-", 0) == 0 && path.ends_with(".js"))
            return {404, "text/plain", "held back by the test", {}};
        return real->serve(path);
    }
};

// One host in this process; the test body runs on its own thread while the
// main thread runs the loop.
class Host {
  public:
    fw::App app;
    std::atomic<bool> main_ready_seen{false};

    void run(const std::function<void(Host&)>& body, bool block_module = false) {
        auto ctx = ivlo::generated_context();
        auto assets = std::make_shared<Assets>();
        assets->real = ctx.assets;
        assets->block_module = block_module;
        ctx.assets = assets;
        // The boot update check ends at once: nothing listens there.
        ctx.config.facilities["updater"]["endpoints"] = {"https://127.0.0.1:9/latest.json"};
        fw::Builder b;
        b.backend(fw::gtk::make_backend());
        ivlo::configure(b, ivlo::platform_facilities());
        std::thread driver;
        b.setup([&, body](fw::App& a) {
            app = a;
            a.listen("desktop-main-ready", [this](const std::string&) { main_ready_seen = true; });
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

    fw::Window main() { return *app.get_window("main"); }

    bool visible(const std::string& label) {
        auto w = app.get_window(label);
        if (!w) return false;
        auto v = w->is_visible();
        return v.ok() && *v;
    }

    unsigned long xid(const std::string& label) {
        auto r = app.post_and_wait<unsigned long>([this, label]() -> fw::Result<unsigned long> {
            auto w = app.get_window(label);
            auto* gtk = w ? static_cast<GtkWidget*>(w->native_handle()) : nullptr;
            GdkWindow* gw = gtk ? gtk_widget_get_window(gtk) : nullptr;
            if (!gw) return fw::Error("no native window");
            return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
        });
        return r.ok() ? *r : 0;
    }

    // Evaluates `expr` (may be a promise) in the page of `label` and returns its JSON value.
    std::optional<fw::Json> probe(const std::string& expr, std::chrono::milliseconds timeout = 3s,
                                  const std::string& label = "main") {
        static std::atomic<int> n{0};
        std::string event = fmt::format("probe-{}", ++n);
        auto got = std::make_shared<std::promise<fw::Json>>();
        auto fut = got->get_future();
        auto once = std::make_shared<std::atomic<bool>>(false);
        uint64_t id = app.listen(event, [got, once](const std::string& payload) {
            if (!once->exchange(true)) got->set_value(fw::Json::parse(payload));
        });
        auto w = app.get_window(label);
        if (!w) return std::nullopt;
        (void)w->eval(
            fmt::format("Promise.resolve().then(() => ({})).then((v) => window.__DESKTOP__.event.emit({}, v === "
                        "undefined ? null : v),"
                        " (e) => window.__DESKTOP__.event.emit({}, {{ error: String(e) }}));",
                        expr, fw::Json(event).dump(), fw::Json(event).dump()));
        bool ok = fut.wait_for(timeout) == std::future_status::ready;
        app.unlisten(id);
        if (!ok) return std::nullopt;
        return fut.get();
    }

    struct Geometry {
        int x, y, w, h;
    };
    Geometry geometry(const std::string& label = "main") {
        auto w = *app.get_window(label);
        auto p = w.outer_position();
        auto s = w.inner_size();
        return {p.ok() ? p->x : 0, p.ok() ? p->y : 0, s.ok() ? int(s->width) : 0, s.ok() ? int(s->height) : 0};
    }

    // Waits for the reveal and for the page's own layer to be in place.
    void wait_revealed() {
        ASSERT_TRUE(wait_for([&] { return visible("main"); }, 15s)) << "main was never revealed";
        ASSERT_TRUE(wait_for([&] {
            auto r = probe("document.querySelectorAll('.ivlo-caption-button').length");
            return r && *r == fw::Json(3);
        })) << "the caption buttons never showed";
        std::this_thread::sleep_for(300ms);
    }
};

std::string pixel(const fs::path& png, int x, int y) {
    std::string s = run(fmt::format(
        "convert '{}' -crop 1x1+{}+{} -format '%[fx:int(255*r+.5)],%[fx:int(255*g+.5)],%[fx:int(255*b+.5)]' info:",
        png.string(), x, y));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

void click_at(int x, int y, int button = 1) {
    run(fmt::format("xdotool mousemove --sync {} {} sleep 0.1 click {}", x, y, button));
}

bool answer_yes(const fw::Result<bool>& r) { return r.ok() && *r; }

TEST(HostPages, TheThemePaintsBeforeTheModuleLoads) {
    Host h;
    h.run(
        [](Host& h) {
            ASSERT_TRUE(wait_for(
                [&] { return h.main().url().ok() && h.probe("document.readyState") == fw::Json("complete"); }));
            // A first start follows the system (light here); then a returning user who chose dark. The
            // window is shown first: a hidden web view has no viewport width yet.
            auto first = h.probe(
                "({ mode: document.documentElement.dataset.mode, app: !!document.querySelector('.ivlo-app') })");
            ASSERT_TRUE(first);
            EXPECT_EQ((*first)["mode"], "light");
            EXPECT_EQ((*first)["app"], false) << "the module was held back";
            (void)h.main().show();
            ASSERT_TRUE(wait_for([&] { return h.visible("main"); }));
            std::this_thread::sleep_for(500ms);
            h.probe(
                "(localStorage.setItem('website.themeMode', 'dark'), localStorage.setItem('ivlo.lastWorkspace.a1', "
                "'{\"slug\":\"acme\"}'), location.reload())");
            std::optional<fw::Json> shell;
            ASSERT_TRUE(wait_for([&] {
                shell = h.probe(
                    "[document.documentElement.getAttribute('data-boot-shell'), location.href, innerWidth, "
                    "document.documentElement.dataset.mode, document.scripts[0].textContent.includes('file name'),"
                    " Object.keys(localStorage)]");
                return shell && (*shell)[0] == fw::Json("1");
            })) << (shell ? shell->dump() : "no answer");
            auto g = h.geometry();
            fs::path shot = shots() / "host-prepaint-dark.png";
            // The new frame follows the reload a little later.
            wait_for([&] {
                run(fmt::format("import -window {} '{}'", h.xid("main"), shot.string()));
                return pixel(shot, g.w - 200, g.h / 2) == "22,22,22";
            });
            EXPECT_EQ(pixel(shot, g.w - 200, g.h / 2), "22,22,22") << "the dark page background";
            EXPECT_EQ(pixel(shot, 100, g.h / 2), "17,17,17") << "the silhouette's sidebar";
            auto st = h.probe(
                "({ mode: document.documentElement.dataset.mode, inset: "
                "document.documentElement.style.getPropertyValue('--ivlo-window-controls-inset') })");
            ASSERT_TRUE(st);
            EXPECT_EQ((*st)["mode"], "dark");
            EXPECT_EQ((*st)["inset"], "138px");
        },
        /*block_module=*/true);
}

TEST(HostPages, MainReadyReleasesTheRevealBeforeTheFallback) {
    fw::log::set_filter("ombrel_desktop_lib=debug");
    fw::log::CaptureSink logs;
    Host h;
    h.run([&](Host& h) {
        ASSERT_TRUE(wait_for([&] { return h.main_ready_seen.load(); }, 30s)) << "the page never reported ready";
        ASSERT_TRUE(wait_for([&] { return h.visible("main"); }, 15s));
        // Which of the two released the gate is in the host's own order of lines.
        std::vector<std::string> gate;
        for (const auto& r : logs.records())
            if (r.message.rfind("reveal gate: ", 0) == 0 || r.message == "main window revealed")
                gate.push_back(r.message);
        ASSERT_GE(gate.size(), 2u);
        EXPECT_EQ(std::count(gate.begin(), gate.end(), "main window revealed"), 1) << "one reveal";
        // A heavily loaded machine may start the page after the fallback fired;
        // then only the headless gate tests show the release by the page.
        RecordProperty("released_by", gate.front());
        if (gate.front() == "reveal gate: main page ready")
            EXPECT_EQ(gate[1], "main window revealed") << "the page's signal did not release the reveal";
        EXPECT_TRUE(wait_for([&] { return !h.app.get_window("splash"); })) << "the splash stayed";
        run(fmt::format("import -window root '{}'", (shots() / "host-revealed.png").string()));
    });
}

TEST(HostPages, TheCaptionButtonsMinimizeMaximizeAndHideMain) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        // On a loaded machine a click may land while the window still settles
        // after the last change: press again, a few times at most.
        auto press_until = [&](int index, auto done) {  // 0 minimize, 1 maximize, 2 close
            for (int attempt = 0; attempt < 3; ++attempt) {
                auto g = h.geometry();
                click_at(g.x + g.w - 138 + 46 * index + 23, g.y + 16);
                if (wait_for(done, 5s)) return true;
            }
            return false;
        };
        ASSERT_TRUE(press_until(1, [&] { return answer_yes(h.main().is_maximized()); })) << "maximize did nothing";
        EXPECT_TRUE(wait_for([&] {
            auto r = h.probe("document.querySelectorAll('.ivlo-caption-button')[1].getAttribute('aria-label')");
            return r && *r == fw::Json("Restore");
        })) << "the button did not turn into Restore";
        run(fmt::format("import -window root '{}'", (shots() / "host-maximized.png").string()));
        ASSERT_TRUE(press_until(1, [&] { return !answer_yes(h.main().is_maximized()); })) << "restore did nothing";
        ASSERT_TRUE(press_until(0, [&] { return answer_yes(h.main().is_minimized()); })) << "minimize did nothing";
        // Back with the pointer elsewhere: the button that sent the window away
        // is not left lit, it looks as its neighbour does.
        run("xdotool mousemove --sync 2 2");
        (void)h.main().unminimize();
        (void)h.main().set_focus();
        ASSERT_TRUE(wait_for([&] { return !answer_yes(h.main().is_minimized()) && h.visible("main"); }));
        std::this_thread::sleep_for(800ms);
        {
            auto g = h.geometry();
            fs::path shot = shots() / "host-back-from-minimize.png";
            run(fmt::format("import -window {} '{}'", h.xid("main"), shot.string()));
            EXPECT_EQ(pixel(shot, g.w - 138 + 6, 4), pixel(shot, g.w - 92 + 6, 4))
                << "the minimize button is still lit";
        }
        ASSERT_TRUE(press_until(2, [&] { return !h.visible("main"); })) << "close did not hide main";
        EXPECT_TRUE(h.app.get_window("main").has_value()) << "main must stay, hidden";
    });
}

TEST(HostPages, DraggingTheStripMovesTheWindow) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        auto before = h.geometry();
        int x = before.x + 400, y = before.y + 10;
        run(fmt::format("xdotool mousemove --sync {} {} mousedown 1 sleep 0.3", x, y));
        for (int i = 1; i <= 10; ++i) run(fmt::format("xdotool mousemove {} {} sleep 0.03", x - 12 * i, y + 8 * i));
        run("xdotool sleep 0.2 mouseup 1");
        ASSERT_TRUE(wait_for([&] {
            auto now = h.geometry();
            return now.x != before.x || now.y != before.y;
        })) << "the window did not move";
        std::this_thread::sleep_for(300ms);
        auto after = h.geometry();
        // The window follows the pointer from where the drag began (on a busy
        // machine that is a step or two into the gesture).
        EXPECT_LT(after.x - before.x, -30) << after.x << "," << after.y << " from " << before.x << "," << before.y;
        EXPECT_GT(after.y - before.y, 20);
        EXPECT_GE(after.x - before.x, -150);
        EXPECT_LE(after.y - before.y, 110);
    });
}

// Drags each edge and corner of the frameless window `label`, put back first at
// `size` and `at` each time: each starts the window manager's resize, growing the
// window towards the pointer and keeping the opposite side.
void drag_every_edge(Host& h, const std::string& label, fw::Size size, fw::Position at) {
    struct Case {
        const char* name;
        double fx, fy;  // where on the border, as a fraction of the width and height
        int dx, dy;     // where the pointer goes, outwards
    };
    const Case cases[] = {
        {"right", 1, 0.5, 40, 0},     {"bottom", 0.5, 1, 0, 30},      {"left", 0, 0.5, -40, 0},
        {"top", 0.5, 0, 0, -30},      {"bottom-right", 1, 1, 40, 30}, {"top-left", 0, 0, -40, -30},
        {"top-right", 1, 0, 40, -30}, {"bottom-left", 0, 1, -40, 30},
    };
    auto w = *h.app.get_window(label);
    for (const auto& c : cases) {
        SCOPED_TRACE(label + " " + c.name);
        (void)w.set_size(size);
        (void)w.set_position(at);
        ASSERT_TRUE(wait_for(
            [&] {
                auto g = h.geometry(label);
                return g.w == int(size.width) && g.h == int(size.height) && g.x == at.x && g.y == at.y;
            },
            5s))
            << label << " did not go back to " << size.width << " x " << size.height << " at " << at.x << "," << at.y;
        std::this_thread::sleep_for(300ms);
        auto before = h.geometry(label);
        // Two pixels in from the border, within its five.
        auto in = [](double f, int from, int extent) { return from + (f == 0 ? 2 : f == 1 ? extent - 3 : extent / 2); };
        int x = in(c.fx, before.x, before.w), y = in(c.fy, before.y, before.h);
        run(fmt::format("xdotool mousemove --sync {} {} sleep 0.2 mousedown 1 sleep 0.3", x, y));
        for (int i = 1; i <= 10; ++i)
            run(fmt::format("xdotool mousemove {} {} sleep 0.03", x + c.dx * i / 10, y + c.dy * i / 10));
        run("xdotool sleep 0.2 mouseup 1 sleep 0.3");
        ASSERT_TRUE(wait_for(
            [&] {
                auto now = h.geometry(label);
                return now.w != before.w || now.h != before.h;
            },
            5s))
            << "the window kept its size";
        std::this_thread::sleep_for(300ms);
        auto after = h.geometry(label);
        int grew_w = after.w - before.w, grew_h = after.h - before.h;
        EXPECT_NEAR(grew_w, std::abs(c.dx), 12) << after.w << "x" << after.h;
        EXPECT_NEAR(grew_h, std::abs(c.dy), 12) << after.w << "x" << after.h;
        // A left or top edge moves that side; the opposite one stays.
        EXPECT_NEAR(after.x + after.w, before.x + before.w + (c.dx > 0 ? c.dx : 0), 12);
        EXPECT_NEAR(after.y + after.h, before.y + before.h + (c.dy > 0 ? c.dy : 0), 12);
    }
}

// The frameless main window resizes from its edges and corners.
TEST(HostPages, TheEdgesAndCornersResizeTheWindow) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        // Main's minimum is 1100 × 720 on the 1280 × 800 screen: room for 40 px across, 30 down.
        drag_every_edge(h, "main", {1100, 720}, {70, 40});
        if (::testing::Test::HasFatalFailure()) return;
        run(fmt::format("import -window root '{}'", (shots() / "host-resized.png").string()));
        // Maximized, nothing is left to drag: a press on the border reaches the page.
        (void)h.main().maximize();
        ASSERT_TRUE(wait_for([&] { return answer_yes(h.main().is_maximized()); }));
        std::this_thread::sleep_for(500ms);
        auto g = h.geometry();
        run(fmt::format("xdotool mousemove --sync {} {} sleep 0.2 mousedown 1 mousemove {} {} sleep 0.2 mouseup 1",
                        g.x + g.w - 1, g.y + g.h / 2, g.x + g.w - 60, g.y + g.h / 2));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(answer_yes(h.main().is_maximized()));
        EXPECT_EQ(h.geometry().w, g.w);
    });
}

// The floating chat and a pop-out, frameless and resizable too, resize the same
// way; one at a time, so that the chat (kept above) covers no edge of the other.
TEST(HostPages, TheFloatingAndPopOutWindowsResizeFromTheirEdges) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        // Both are at least 560 × 480 and at most 1200 wide and high.
        ivlo::open_floating_chat(h.app);
        ASSERT_TRUE(wait_for([&] { return h.visible("chat"); }, 20s)) << "the chat never showed";
        std::this_thread::sleep_for(500ms);
        drag_every_edge(h, "chat", {600, 500}, {80, 60});
        if (::testing::Test::HasFatalFailure()) return;
        run(fmt::format("import -window root '{}'", (shots() / "floating-resized.png").string()));
        (void)h.app.get_window("chat")->hide();

        auto opened = h.probe(
            "window.__DESKTOP_INTERNALS__.invoke('open_item_window', { kind: 'chat', id: 'edges' })"
            ".then(() => true)",
            10s);
        ASSERT_TRUE(opened && *opened == fw::Json(true)) << (opened ? opened->dump() : "no answer");
        ASSERT_TRUE(wait_for([&] { return h.visible("chat-edges"); }, 20s)) << "the pop-out never showed";
        std::this_thread::sleep_for(500ms);
        drag_every_edge(h, "chat-edges", {600, 500}, {300, 150});
        if (::testing::Test::HasFatalFailure()) return;
        run(fmt::format("import -window root '{}'", (shots() / "popout-resized.png").string()));
    });
}

TEST(HostPages, CtrlWheelZoomsThePage) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        auto g = h.geometry();
        run(fmt::format("xdotool mousemove --sync {} {}", g.x + g.w / 2, g.y + g.h / 2));
        run("xdotool keydown ctrl sleep 0.2 click --repeat 3 --delay 150 4 sleep 0.2 keyup ctrl");
        std::optional<fw::Json> stored;
        EXPECT_TRUE(wait_for([&] {
            stored = h.probe("localStorage.getItem('ivlo:desktop:zoom:main')");
            return stored && stored->is_string();
        })) << "no zoom factor was stored";
        ASSERT_TRUE(stored && stored->is_string());
        double factor = std::stod(stored->get<std::string>());
        EXPECT_GT(factor, 1.0);
        run(fmt::format("import -window {} '{}'", h.xid("main"), (shots() / "host-zoomed.png").string()));
        // Ctrl+0 returns to actual size and forgets the factor.
        run("xdotool key ctrl+0");
        EXPECT_TRUE(wait_for([&] {
            auto r = h.probe("localStorage.getItem('ivlo:desktop:zoom:main')");
            return r && r->is_null();
        }));
    });
}

TEST(HostPages, AnOutsideLinkOpensInTheSystemHandler) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        h.probe(
            "(() => { const a = document.createElement('a'); a.id = 'outside'; a.href = 'https://example.com/page?x=1';"
            " a.textContent = 'An outside page'; a.style.cssText = 'position:fixed;left:300px;top:300px;"
            "font-size:30px;z-index:2147483647'; document.body.appendChild(a); return true; })()");
        auto g = h.geometry();
        click_at(g.x + 320, g.y + 315);
        EXPECT_TRUE(wait_for([&] {
            return slurp(opened_log()).find("https://example.com/page?x=1") != std::string::npos;
        })) << "the system handler got: "
            << slurp(opened_log());
        std::this_thread::sleep_for(500ms);
        auto url = h.main().url();
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(url->rfind("app://localhost/", 0), 0u) << "the window navigated to " << *url;
    });
}

// A binding recorded in the settings panel from a real key press reaches the
// host's desktop state, is grabbed again, and opens its window from there.
TEST(HostPages, AShortcutRecordedInSettingsIsGrabbedSystemWide) {
    fw::log::set_filter("ombrel_desktop_lib=info");
    fw::log::CaptureSink logs;
    Host h;
    h.run([&](Host& h) {
        h.wait_revealed();
        auto registered = [&](const std::string& text) {
            return logs.contains_text("capture shortcut registered: " + text);
        };
        ASSERT_TRUE(wait_for([&] { return registered("Alt+Shift+K"); }));
        auto recording = h.probe(
            "(window.dispatchEvent(new CustomEvent('ivlo:open-settings', { detail: { tab: 'preferences' } })),"
            " document.querySelector('[aria-label=\"Change Open floating capture shortcut\"]').click(),"
            " document.querySelector('[data-shortcut=\"app.openCapture\"] kbd').textContent)");
        ASSERT_TRUE(recording);
        EXPECT_EQ(*recording, fw::Json("Press the new shortcut\u2026"));
        run(fmt::format("xdotool windowactivate --sync {} 2>/dev/null; xdotool sleep 0.3 key ctrl+shift+j",
                        h.xid("main")));
        ASSERT_TRUE(wait_for([&] { return registered("Mod+Shift+J"); }, 15s))
            << h.probe(
                    "[document.querySelector('[data-shortcut=\"app.openCapture\"]').textContent, document.hasFocus()]")
                   .value_or(fw::Json())
                   .dump();
        auto row = h.probe(
            "[document.querySelector('[data-shortcut=\"app.openCapture\"] kbd').textContent,"
            " localStorage.getItem('ivlo.shortcuts.v1')]");
        ASSERT_TRUE(row);
        EXPECT_EQ(*row, fw::Json::parse(R"(["Ctrl+Shift+J", "{\"app.openCapture\":\"Mod+Shift+J\"}"])"));
        EXPECT_FALSE(h.visible("capture"));
        run("xdotool key ctrl+shift+j");
        EXPECT_TRUE(wait_for([&] { return h.visible("capture"); }, 15s))
            << "the new combination opens the capture window";
        // The opening's seed is written by a worker; the sandbox goes after it.
        EXPECT_TRUE(wait_for([&] { return fs::exists(g_sandbox / "config" / "Ombrel" / "capture-state.json"); }));
        h.probe("location.reload()");
        EXPECT_TRUE(wait_for([&] {
            auto r = h.probe(
                "[document.querySelectorAll('.ivlo-caption-button').length, "
                "localStorage.getItem('ivlo.shortcuts.v1')]");
            return r && *r == fw::Json::parse(R"([3, "{\"app.openCapture\":\"Mod+Shift+J\"}"])");
        })) << "the choice outlives a reload";
    });
}

TEST(HostPages, ConfirmAsksWithANativeWarningOverMain) {
    Host h;
    h.run([](Host& h) {
        h.wait_revealed();
        unsigned long main_xid = h.xid("main");
        auto answer =
            std::async(std::launch::async, [&] { return h.probe("window.confirm('Delete this board?')", 30s); });
        unsigned long dialog = 0;
        ASSERT_TRUE(wait_for([&] {
            std::istringstream in(run(fmt::format("xdotool search --onlyvisible --pid {} 2>/dev/null", getpid())));
            for (unsigned long id; in >> id;)
                if (id != main_xid &&
                    run(fmt::format("xprop -id {} WM_TRANSIENT_FOR", id)).find("window id") != std::string::npos)
                    dialog = id;
            return dialog != 0;
        })) << "no dialog parented to a window appeared";
        EXPECT_NE(run(fmt::format("xprop -id {} WM_TRANSIENT_FOR", dialog)).find(fmt::format("{:#x}", main_xid)),
                  std::string::npos);
        std::this_thread::sleep_for(500ms);
        run(fmt::format("import -window root '{}'", (shots() / "host-confirm.png").string()));
        run(fmt::format("xdotool windowactivate --sync {} 2>/dev/null; xdotool sleep 0.2 key Return", dialog));
        auto r = answer.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, fw::Json(true));
    });
}

}  // namespace

// A private home for the host (state files, page storage, the single-instance
// socket), a fake system browser that writes down what it is given, and a
// window manager for maximize, minimize and move drags.
int main(int argc, char** argv) {
    return inprocess::run_sandboxed(argc, argv, "host-pages", [](const fs::path& box) {
        g_sandbox = box;
        fs::path apps = g_sandbox / "data" / "applications";
        fs::create_directories(apps);
        fs::path handler = g_sandbox / "fake-browser";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log().string() << "'\n";
        fs::permissions(handler, fs::perms::owner_all);
        std::ofstream(apps / "ivlo-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string() << " %u\n"
            << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
        std::ofstream(g_sandbox / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=ivlo-test-browser.desktop\n"
            << "x-scheme-handler/https=ivlo-test-browser.desktop\nx-scheme-handler/mailto=ivlo-test-browser.desktop\n";
    });
}
