// Pop-out windows: placement, the bounds store, the ready handshake and the
// two openers, on the headless backend with virtual time.
#include <algorithm>

#include "fw/runtime.hpp"
#include "harness.hpp"
#include "popout.hpp"
#include "tray.hpp"
#include "state_lock_held.hpp"
#include "state_support.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using fw::Monitor;
using testing::Harness;
using testing::inode_of;
using testing::put;
using testing::state_path;

constexpr const char* kTarget = "ombrel_desktop_lib::product_window";

Monitor monitor(int x, int y, uint32_t w, uint32_t h, double scale) {
    return Monitor{"m", {x, y}, {w, h}, {{x, y}, {w, h}}, scale};
}

// Virtual time is installed before the host starts any timer.
struct VirtualTime {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
};

struct Host : VirtualTime, Harness {
    explicit Host(std::vector<Monitor> monitors = {})
        : Harness(true, {}, std::nullopt, [monitors](fw::headless::Driver& d) {
              if (!monitors.empty()) d.set_monitors(monitors);
          }) {}
    // Events already sent are handled first, as the main loop would before time passes.
    void advance(fw::Duration d) {
        driver.pump();
        clock->advance(d);
        driver.settle();
    }
    fw::Window hidden(const std::string& label) {
        fw::WindowConfig cfg;
        cfg.label = label;
        cfg.url = "floating.html";
        cfg.visible = false;
        return app.create_window(cfg).value();
    }
    std::shared_ptr<fw::headless::Answer> item(const std::string& kind, const std::string& id, Json title = nullptr) {
        return call("open_item_window", {{"kind", kind}, {"id", id}, {"title", title}});
    }
    std::shared_ptr<fw::headless::Answer> product(Json args) { return call("open_product_window", std::move(args)); }
};

void save_bounds(const std::string& key, FloatingBounds b) {
    put(state_path("desktop-state.json"),
        Json{{"floatingBounds", {{key, {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}}}}}.dump());
}

size_t shown_lines(const fw::log::CaptureSink& sink) {
    auto r = sink.records();
    return std::count_if(r.begin(), r.end(), [](const auto& rec) {
        return rec.target == kTarget && rec.message.find(" shown via ") != std::string::npos;
    });
}

// ---- placement ----

TEST(PopoutPlacement, DefaultSizeFitsMainsWorkAreaButNeverGoesBelowTheMinimum) {
    const PopoutPreset product{"product-view-window", 1280, 840, 900, 560};
    struct Case {
        Monitor m;
        double w, h;
    } cases[] = {
        {monitor(0, 0, 2560, 1400, 2.0), 1248, 668},
        {monitor(0, 0, 1024, 600, 1.0), 992, 568},
        {monitor(0, 0, 800, 500, 1.0), 900, 560},
        {monitor(0, 0, 1920, 1040, 1.0), 1280, 840},
    };
    for (const auto& c : cases) {
        Host h({c.m});
        EXPECT_EQ(default_popout_size(h.app, product), std::make_pair(c.w, c.h)) << c.m.work_area.size.width;
    }
    Host h({monitor(0, 0, 800, 500, 1.0)});
    h.driver.fail_call("main", "current_monitor");
    EXPECT_EQ(default_popout_size(h.app, product), std::make_pair(1280.0, 840.0));
}

TEST(PopoutPlacement, SavedBoundsCountOnlyWhenTheirAnchorIsInsideAWorkArea) {
    // Second monitor: logical work area (2000, 0) 1920 x 1040.
    Host h({monitor(0, 0, 1920, 1040, 1.0), monitor(3000, 0, 2880, 1560, 1.5)});
    struct Case {
        FloatingBounds b;
        bool visible;
    } cases[] = {
        {{100, 100, 640, 720}, true},   {{1600, 100, 640, 720}, false},  // anchor x 1920: right edge excluded
        {{100, 1024, 640, 720}, false},                                  // anchor y 1040: bottom edge excluded
        {{-320, -16, 640, 720}, true},                                   // anchor (0, 0): left and top edges included
        {{2400, 100, 640, 720}, true},                                   // on the scaled monitor
        {{9000, 100, 640, 300}, false},                                  // a monitor since unplugged
    };
    for (const auto& c : cases) EXPECT_EQ(saved_bounds_visible(h.app, c.b), c.visible) << c.b.x << "," << c.b.y;
    h.driver.set_monitors({});
    EXPECT_TRUE(saved_bounds_visible(h.app, {9000, 9000, 10, 10}));
}

TEST(PopoutPlacement, SavedPositionUsesTheScaleOfTheMonitorItLiesOn) {
    Host h({monitor(0, 0, 1920, 1040, 1.0), monitor(3000, 0, 2880, 1560, 1.5)});
    auto w = h.hidden("chat-a");
    place_at_saved_position(h.app, w, 2400, 100, 640);
    EXPECT_EQ(h.driver.window("chat-a")->position, (fw::Position{3600, 150}));
    place_at_saved_position(h.app, w, 100, 50, 640);
    EXPECT_EQ(h.driver.window("chat-a")->position, (fw::Position{100, 50}));
    // Off every monitor, or no monitors at all: a logical point for the window's own scale.
    h.driver.set_scale("chat-a", 2.0);
    place_at_saved_position(h.app, w, 9000, 100, 640);
    EXPECT_EQ(h.driver.window("chat-a")->position, (fw::Position{18000, 200}));
    h.driver.set_monitors({});
    place_at_saved_position(h.app, w, 10, 20, 640);
    EXPECT_EQ(h.driver.window("chat-a")->position, (fw::Position{20, 40}));
}

TEST(PopoutPlacement, DockingPutsTheWindowAgainstTheRightEdgeOfMainsMonitor) {
    struct Case {
        Monitor m;
        double w, h;
        fw::Position at;
    } cases[] = {
        {monitor(0, 0, 1920, 1040, 1.0), 1280, 840, {624, 100}},
        {monitor(0, 0, 2880, 1560, 1.5), 1280, 840, {936, 150}},
        {monitor(0, 0, 1920, 1040, 1.0), 2000, 1200, {0, 0}},     // never left of the work area
        {monitor(0, 0, 1921, 1041, 1.0), 1280, 840, {625, 101}},  // halves round away from zero
    };
    for (const auto& c : cases) {
        Host h({c.m});
        auto w = h.hidden("product-p");
        EXPECT_TRUE(dock_right_on_main_monitor(h.app, w, c.w, c.h));
        EXPECT_EQ(h.driver.window("product-p")->position, c.at) << c.m.work_area.size.width << " " << c.w;
    }
}

TEST(PopoutPlacement, DockingFallsBackToThePrimaryMonitorThenGivesUp) {
    auto primary = monitor(1920, 0, 1000, 800, 1.0);
    primary.primary = true;
    Host h({monitor(0, 0, 1920, 1040, 1.0), primary});
    auto w = h.hidden("product-p");
    h.driver.fail_call("main", "current_monitor");
    EXPECT_TRUE(dock_right_on_main_monitor(h.app, w, 500, 400));
    EXPECT_EQ(h.driver.window("product-p")->position, (fw::Position{1920 + 484, 200}));
    h.driver.set_monitors({monitor(0, 0, 1920, 1040, 1.0)});
    (void)w.set_position({7, 7});
    EXPECT_FALSE(dock_right_on_main_monitor(h.app, w, 500, 400));
    EXPECT_EQ(h.driver.window("product-p")->position, (fw::Position{7, 7}));
}

TEST(PopoutPlacement, AVisiblePopoutStoresItsLogicalBoundsOnMoveAndResize) {
    Host h;
    auto w = h.hidden("chat-a");
    attach_bounds_persistence(h.app, w, "chat-popout");
    h.driver.set_scale("chat-a", 1.5);
    // Hidden: the placement before the first show is never stored.
    h.driver.user_move("chat-a", {30, 30});
    h.advance(1s);
    EXPECT_EQ(load_window_bounds(h.app, "chat-popout"), std::nullopt);
    (void)w.show();
    h.driver.user_move("chat-a", {300, 150});
    h.driver.user_resize("chat-a", {960, 1080});
    h.advance(400ms);
    EXPECT_EQ(load_window_bounds(h.app, "chat-popout"), (FloatingBounds{200, 100, 640, 720}));
    // An empty size (as a minimised window reports) stores nothing.
    h.driver.user_resize("chat-a", {0, 0});
    h.advance(1s);
    EXPECT_EQ(load_window_bounds(h.app, "chat-popout"), (FloatingBounds{200, 100, 640, 720}));
}

// A drag sends a move per frame; each one is in the file without waiting for
// the drag to stop, so a quit at any moment keeps where the window was.
TEST(PopoutBounds, ADragIsStoredAsItGoesAndAStillWindowWritesNothing) {
    Host h;
    auto w = h.hidden("chat-a");
    attach_bounds_persistence(h.app, w, "chat-popout");
    (void)w.show();
    h.driver.user_resize("chat-a", {640, 720});
    h.advance(1s);
    const std::string file = state_path(kDesktopStateFile);
    ino_t last = inode_of(file);
    ASSERT_NE(last, 0u);
    int writes = 0;
    auto count = [&] {
        if (ino_t now = inode_of(file); now != last) ++writes, last = now;
    };
    for (int i = 1; i <= 20; ++i) {
        h.driver.user_move("chat-a", {10 * i, 5 * i});
        h.driver.settle();  // no time passes
        count();
        ASSERT_EQ(load_window_bounds(h.app, "chat-popout"), (FloatingBounds{10.0 * i, 5.0 * i, 640, 720}))
            << "move " << i << " not in the file";
    }
    EXPECT_EQ(writes, 20);
    // The same bounds again (a move event with no move) leave the file alone.
    h.driver.user_move("chat-a", {200, 100});
    h.advance(2s);
    count();
    EXPECT_EQ(writes, 20) << "written again with nothing new";
}

TEST(PopoutBounds, AWindowBeingDraggedHoldsBackNoOtherWindowsBounds) {
    Host h;
    auto chat = h.hidden("chat-a");
    auto doc = h.hidden("document-a");
    attach_bounds_persistence(h.app, chat, "chat-popout");
    attach_bounds_persistence(h.app, doc, "document-popout");
    (void)chat.show();
    (void)doc.show();
    h.driver.user_resize("chat-a", {640, 720});
    h.driver.user_resize("document-a", {480, 700});
    h.advance(1s);
    const auto chat_before = load_window_bounds(h.app, "chat-popout");
    ASSERT_TRUE(chat_before);
    h.driver.user_move("document-a", {70, 80});
    for (int i = 1; i <= 25; ++i) {  // chat keeps moving for a second
        h.driver.user_move("chat-a", {i, i});
        h.advance(40ms);
        if (i == 12) {
            EXPECT_EQ(load_window_bounds(h.app, "document-popout"), (FloatingBounds{70, 80, 480, 700}))
                << "held back by the other window's drag";
            EXPECT_NE(load_window_bounds(h.app, "chat-popout"), chat_before);
        }
    }
    EXPECT_EQ(load_window_bounds(h.app, "chat-popout"), (FloatingBounds{25, 25, 640, 720}));
    EXPECT_EQ(load_window_bounds(h.app, "document-popout"), (FloatingBounds{70, 80, 480, 700}));
}

TEST(PopoutBounds, MovesNeverWaitForTheStateFile) {
    Host h;
    auto w = h.hidden("chat-a");
    attach_bounds_persistence(h.app, w, "chat-popout");
    (void)w.show();
    h.driver.user_resize("chat-a", {640, 720});
    h.advance(1s);
    const std::string file = state_path(kDesktopStateFile);
    const ino_t before = inode_of(file);
    {
        testing::StateLockHeld held;
        for (int i = 0; i < 10; ++i) h.driver.user_move("chat-a", {i, 2 * i});
        h.driver.pump();
        EXPECT_FALSE(held.timed_out()) << "a move waited for the state file's lock";
    }
    h.driver.settle();
    auto b = load_window_bounds(h.app, "chat-popout");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->x, 9);
    EXPECT_EQ(b->y, 18);
    EXPECT_NE(inode_of(file), before);
}

// A quit right after a move ends once the move's bounds are in the file, and
// a write stuck longer than the bound holds it up no further; the main thread
// serves meanwhile.
TEST(PopoutBounds, AQuitWaitsForTheBoundsOfTheLastMoveButNotForever) {
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "a write stuck past the bound" : "a write that ends");
        Host h;
        auto w = h.hidden("chat-a");
        attach_bounds_persistence(h.app, w, "chat-popout");
        (void)w.show();
        h.driver.user_resize("chat-a", {640, 720});
        h.advance(1s);
        fw::log::CaptureSink sink;
        {
            testing::StateLockHeld held;
            h.driver.user_move("chat-a", {123, 45});
            h.driver.pump();
            quit_application(h.app);
            // The main thread still serves while the quit waits.
            auto a = h.driver.invoke("main", "plugin:app|version");
            EXPECT_TRUE(h.driver.pump_until([&] { return a->done(); }, 1s));
            EXPECT_FALSE(h.driver.exit_code()) << "quit before the bounds were written";
            if (stuck) {
                EXPECT_TRUE(h.driver.pump_until([&] { return h.driver.exit_code().has_value(); }, 5s));
                EXPECT_TRUE(sink.contains_text("quitting with state writes still pending"));
            }
        }
        ASSERT_TRUE(h.driver.pump_until([&] { return h.driver.exit_code().has_value(); }, 5s));
        EXPECT_EQ(*h.driver.exit_code(), 0);
        h.driver.settle();
        EXPECT_EQ(load_window_bounds(h.app, "chat-popout"), (FloatingBounds{123, 45, 640, 720}));
    }
}

TEST(PopoutPlacement, AFailedBoundsWriteIsLoggedWithItsKey) {
    Host h;
    auto w = h.hidden("document-a");
    attach_bounds_persistence(h.app, w, "document-popout");
    (void)w.show();
    // The state folder's place is taken by a file: the read fails.
    put(std::string(std::getenv("XDG_CONFIG_HOME")) + "/x", "");
    setenv("XDG_CONFIG_HOME", (std::string(std::getenv("XDG_CONFIG_HOME")) + "/x").c_str(), 1);
    fw::log::CaptureSink sink;
    h.driver.user_move("document-a", {10, 10});
    h.advance(400ms);
    auto r = sink.records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, fw::log::Level::Warn);
    EXPECT_EQ(r[0].target, kTarget);
    EXPECT_EQ(r[0].message.rfind("document-popout bounds persist failed: ", 0), 0u) << r[0].message;
}

// ---- ready handshake ----

TEST(PopoutHandshake, ReadyShowsOnceAndTheFallbackThenDoesNothing) {
    Host h;
    fw::log::CaptureSink sink;
    ASSERT_TRUE(h.item("chat", "c1")->ok);
    EXPECT_FALSE(h.driver.window("chat-c1")->visible);
    h.advance(300ms);
    auto a = h.call("popout_window_ready", Json::object(), "chat-c1");
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, nullptr);
    EXPECT_TRUE(h.driver.window("chat-c1")->visible);
    EXPECT_TRUE(h.driver.window("chat-c1")->focused);
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, kTarget, "popout chat-c1 shown via ready after 300 ms"));
    h.advance(2s);
    EXPECT_EQ(shown_lines(sink), 1u);
}

TEST(PopoutHandshake, WithoutReadyTheFallbackShowsItAt1500Ms) {
    Host h;
    fw::log::CaptureSink sink;
    ASSERT_TRUE(h.product({{"path", "/w/acme/products/p1"}})->ok);
    h.advance(1499ms);
    EXPECT_FALSE(h.driver.window("product-p1")->visible);
    h.advance(1ms);
    EXPECT_TRUE(h.driver.window("product-p1")->visible);
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, kTarget, "popout product-p1 shown via fallback after 1500 ms"));
}

TEST(PopoutHandshake, ReadyAfterTheFallbackOnlyLogsAndDoesNotRefocus) {
    Host h;
    ASSERT_TRUE(h.item("document", "d1")->ok);
    h.advance(1600ms);
    (void)h.app.get_window("main")->show();
    h.driver.user_focus("main");
    fw::log::CaptureSink sink;
    h.call("popout_window_ready", Json::object(), "document-d1");
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, kTarget,
                              "popout document-d1: ready arrived after the window was already shown"));
    EXPECT_EQ(shown_lines(sink), 0u);
    EXPECT_FALSE(h.driver.window("document-d1")->focused);
    // Hidden later by other means: ready shows it again, with no "shown via" line.
    (void)h.app.get_window("document-d1")->hide();
    h.call("popout_window_ready", Json::object(), "document-d1");
    EXPECT_TRUE(h.driver.window("document-d1")->visible);
    EXPECT_EQ(shown_lines(sink), 0u);
}

TEST(PopoutHandshake, ReadyFromAWindowThatIsNoPopoutChangesNothing) {
    Host h;
    for (const char* label : {"chat", "document", "capture", "community-x", "table"}) h.hidden(label);
    (void)h.app.get_window("main")->hide();
    fw::log::CaptureSink sink;
    for (const char* label : {"main", "chat", "document", "capture", "community-x", "table"}) {
        auto a = h.call("popout_window_ready", Json::object(), label);
        EXPECT_TRUE(a->ok) << label;
        EXPECT_EQ(a->value, nullptr);
        EXPECT_FALSE(h.driver.window(label)->visible) << label;
    }
    EXPECT_TRUE(sink.records().empty());
}

TEST(PopoutHandshake, APopoutClosedBeforeTheFallbackIsLeftAlone) {
    Host h;
    ASSERT_TRUE(h.item("chat", "gone")->ok);
    h.driver.user_close("chat-gone");
    h.driver.settle();
    fw::log::CaptureSink sink;
    h.advance(2s);
    EXPECT_FALSE(h.driver.exists("chat-gone"));
    EXPECT_TRUE(sink.records().empty());
}

// ---- item pop-outs ----

TEST(ItemPopout, KindAndIdAreCheckedKindFirst) {
    Host h;
    struct Case {
        std::string kind, id;
        const char* error;  // null: accepted
    } cases[] = {
        {"Document", "d1", "unknown kind"},
        {"note", "bad id!", "unknown kind"},
        {"chat", std::string(81, 'a'), "bad id"},
        {"chat", "", "bad id"},
        {"chat", "a.b", "bad id"},
        {"chat", "a b", "bad id"},
        {"document", "caf\xc3\xa9", "bad id"},
        {"chat", std::string(80, 'a'), nullptr},
        {"document", "Az09-_", nullptr},
    };
    for (const auto& c : cases) {
        auto a = h.item(c.kind, c.id);
        if (c.error) {
            EXPECT_FALSE(a->ok) << c.kind << " " << c.id;
            EXPECT_EQ(a->value, c.error) << c.kind << " " << c.id;
        } else {
            EXPECT_TRUE(a->ok) << a->value;
            EXPECT_TRUE(h.driver.exists(c.kind + "-" + c.id));
        }
    }
}

TEST(ItemPopout, ANewPopoutIsBuiltHiddenFromThePreset) {
    Host h;
    ASSERT_TRUE(h.item("chat", "c1", "  Weekly plan \u3000")->ok);
    ASSERT_TRUE(h.item("document", "d1", " \t ")->ok);
    auto chat = *h.driver.window("chat-c1");
    EXPECT_EQ(chat.title, "Weekly plan");
    EXPECT_EQ(chat.url, "app://localhost/floating.html");
    EXPECT_EQ(chat.size, (fw::Size{640, 720}));
    EXPECT_EQ(chat.min_size, (fw::Size{560, 480}));
    EXPECT_FALSE(chat.visible);
    EXPECT_TRUE(chat.cfg.center);
    EXPECT_FALSE(chat.decorations);
    EXPECT_FALSE(chat.shadow);
    EXPECT_TRUE(chat.cfg.transparent);
    EXPECT_TRUE(chat.resizable);
    EXPECT_FALSE(chat.cfg.maximizable);
    EXPECT_FALSE(chat.always_on_top);
    EXPECT_FALSE(chat.skip_taskbar);
    auto doc = *h.driver.window("document-d1");
    EXPECT_EQ(doc.title, "Ivlo");
    EXPECT_EQ(doc.size, (fw::Size{560, 760}));
}

TEST(ItemPopout, SavedBoundsGiveTheSizeAndACascadedPlace) {
    Host h;
    save_bounds("document-popout", {100, 80, 300, 300});
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(h.item("document", id)->ok);
    ASSERT_TRUE(h.item("chat", "x")->ok);
    auto third = *h.driver.window("document-c");
    EXPECT_EQ(third.size, (fw::Size{380, 400}));  // the minimum wins
    EXPECT_FALSE(third.cfg.center);
    EXPECT_EQ(h.driver.window("document-a")->position, (fw::Position{100, 80}));
    EXPECT_EQ(third.position, (fw::Position{148, 128}));
    // Another kind is neither shifted by them nor given their bounds.
    EXPECT_TRUE(h.driver.window("chat-x")->cfg.center);
}

TEST(ItemPopout, SavedBoundsOffEveryMonitorKeepTheSizeButCentre) {
    Host h;
    save_bounds("chat-popout", {5000, 80, 700, 800});
    ASSERT_TRUE(h.item("chat", "x")->ok);
    auto w = *h.driver.window("chat-x");
    EXPECT_EQ(w.size, (fw::Size{700, 800}));
    EXPECT_TRUE(w.cfg.center);
}

TEST(ItemPopout, AnOpenItemIsOnlyBroughtForward) {
    Host h;
    ASSERT_TRUE(h.item("chat", "c1", "First")->ok);
    h.advance(1600ms);
    (void)h.app.get_window("chat-c1")->minimize();
    (void)h.app.get_window("main")->show();
    h.driver.user_focus("main");
    fw::log::CaptureSink sink;
    auto a = h.item("chat", "c1", "Second");
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, nullptr);
    auto w = *h.driver.window("chat-c1");
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);
    EXPECT_EQ(w.title, "First");
    h.advance(2s);
    EXPECT_EQ(shown_lines(sink), 0u);
}

TEST(ItemPopout, AFailedBuildRejectsWithTheFrameworksText) {
    Host h;
    h.driver.set_create_fails("chat-z", true);
    auto a = h.item("chat", "z");
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, "window creation failed");
    EXPECT_FALSE(h.driver.exists("chat-z"));
}

// ---- product pop-outs ----

TEST(ProductPopout, TheRouteGivesLabelPresetAndPage) {
    struct Case {
        Json args;
        const char* label;
        fw::Size size;
        const char* url;
    } cases[] = {
        {{{"path", "/w/acme/products/p1?tab=reviews#top"}},
         "product-p1",
         {1280, 840},
         "app://localhost/w/acme/products/p1"},
        {{{"path", "/w/acme/tables/t9"}}, "table-t9", {1180, 820}, "app://localhost/w/acme/all-items?item=t9"},
        {{{"path", "/w/acme/spaces/b3"}}, "board-b3", {1180, 820}, "app://localhost/w/acme/spaces/b3"},
        {{{"path", "/community/c1"}}, "product-community-c1", {960, 780}, "app://localhost/community/c1"},
        {{{"path", "/w/acme/community/c1"}}, "product-c1", {960, 780}, "app://localhost/w/acme/community/c1"},
        {{{"path", "//w/acme/products/p2"}}, "product-p2", {1280, 840}, "app://localhost/w/acme/products/p2"},
        {{{"path", "w/acme/products/p3"}}, "product-p3", {1280, 840}, "app://localhost/w/acme/products/p3"},
        {{{"path", "/w/acme/products/p4"}, {"kind", "community"}},
         "product-p4",
         {960, 780},
         "app://localhost/w/acme/products/p4"},
        {{{"path", "/community/c2"}, {"kind", "product"}},
         "product-community-c2",
         {1280, 840},
         "app://localhost/community/c2"},
        {{{"path", "/w/acme/tables/t8"}, {"kind", "product"}},
         "table-t8",
         {1180, 820},
         "app://localhost/w/acme/all-items?item=t8"},
        {{{"path", "/w/acme/products/p5"}, {"kind", "Community"}},
         "product-p5",
         {1280, 840},
         "app://localhost/w/acme/products/p5"},
    };
    Host h;
    for (const auto& c : cases) {
        auto a = h.product(c.args);
        ASSERT_TRUE(a->ok) << c.args << " " << a->value;
        auto w = h.driver.window(c.label);
        ASSERT_TRUE(w) << c.label;
        EXPECT_EQ(w->size, c.size) << c.label;
        EXPECT_EQ(w->url, c.url) << c.label;
        EXPECT_FALSE(w->visible);
        EXPECT_FALSE(w->decorations);
        EXPECT_TRUE(w->shadow);
        EXPECT_EQ(w->title, "Ivlo");
    }
}

TEST(ProductPopout, OtherRoutesAreNotAProductPath) {
    Host h;
    size_t before = h.app.windows().size();
    for (const char* path : {"/community/join", "/community/c1/x", "/w/acme/products/p1/", "/w/ac me/products/p1",
                             "/x/acme/products/p1", "/", "", "/w/acme/spaces/b.3", "/w//products/p1"}) {
        auto a = h.product({{"path", path}});
        EXPECT_FALSE(a->ok) << path;
        EXPECT_EQ(a->value, "not a product path") << path;
    }
    EXPECT_EQ(h.app.windows().size(), before);
}

TEST(ProductPopout, TitleAndBackgroundFallBackToTheirDefaults) {
    struct Case {
        Json title, background;
        const char* want_title;
        fw::Color want;
    } cases[] = {
        {" Course ", "#1a2b3c", "Course", {26, 43, 60, 255}}, {"   ", "#FFF", "Ivlo", {34, 34, 34, 255}},
        {nullptr, "1a2b3c", "Ivlo", {34, 34, 34, 255}},       {nullptr, "#1a2b3", "Ivlo", {34, 34, 34, 255}},
        {nullptr, "#1a2b3g", "Ivlo", {34, 34, 34, 255}},      {nullptr, nullptr, "Ivlo", {34, 34, 34, 255}},
    };
    int n = 0;
    Host h;
    for (const auto& c : cases) {
        std::string id = "p" + std::to_string(n++);
        ASSERT_TRUE(
            h.product({{"path", "/w/acme/products/" + id}, {"title", c.title}, {"background", c.background}})->ok);
        auto w = *h.driver.window("product-" + id);
        EXPECT_EQ(w.title, c.want_title);
        EXPECT_EQ(w.cfg.background_color, c.want) << c.background;
    }
}

TEST(ProductPopout, SavedBoundsAreRaisedToTheMinimumAndDockedWhenOffScreen) {
    struct Case {
        FloatingBounds saved;
        fw::Size size;
        fw::Position at;
    } cases[] = {
        {{100, 50, 700, 300}, {900, 560}, {100, 50}},
        {{10, 20, 2000, 1500}, {2000, 1500}, {10, 20}},
        {{5000, 20, 1280, 840}, {1280, 840}, {624, 100}},  // anchor on no monitor: docked
    };
    for (const auto& c : cases) {
        Host h;
        save_bounds("product-view-window", c.saved);
        ASSERT_TRUE(h.product({{"path", "/w/acme/products/p1"}})->ok);
        auto w = *h.driver.window("product-p1");
        EXPECT_EQ(w.size, c.size) << c.saved.width;
        EXPECT_EQ(w.position, c.at) << c.saved.x;
    }
}

TEST(ProductPopout, AnOpenLabelIsOnlyBroughtForward) {
    Host h;
    ASSERT_TRUE(h.product({{"path", "/w/acme/products/p1"}, {"title", "One"}})->ok);
    h.advance(1600ms);
    (void)h.app.get_window("product-p1")->minimize();
    auto a = h.product({{"path", "/w/other/products/p1"}, {"title", "Two"}});
    EXPECT_TRUE(a->ok);
    auto w = *h.driver.window("product-p1");
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.focused);
    EXPECT_EQ(w.title, "One");
    EXPECT_EQ(w.url, "app://localhost/w/acme/products/p1");
}

TEST(ProductPopout, WithoutMainOnTheAppOriginThePageIsAHashRoute) {
    Host h;
    (void)h.app.get_window("main")->navigate("about:blank");
    // The command still comes from a page of the app origin.
    auto a =
        h.driver.invoke("main", "open_product_window", {{"path", "/w/acme/tables/t9"}}, "app://localhost/index.html");
    h.driver.pump_until([&] { return a->done(); });
    ASSERT_TRUE(a->ok) << a->value;
    EXPECT_EQ(h.driver.window("table-t9")->url, "app://localhost/#/w/acme/all-items?item=t9");
}

TEST(ProductPopout, AFailedBuildRejectsWithTheFrameworksText) {
    Host h;
    h.driver.set_create_fails("board-b1", true);
    auto a = h.product({{"path", "/w/acme/spaces/b1"}});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, "window creation failed");
}

}  // namespace
}  // namespace ivlo
