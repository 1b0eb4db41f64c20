// Window geometry in physical pixels, checked against the X server's own view.
// The suite also runs with GDK_SCALE=2, where logical and physical differ.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "harness.hpp"

namespace gtktest {
namespace {

// Flat copy of the event fields the matchers compare, so an entry stays readable after the handler
// that received the event has returned.
struct Seen {
    fw::WindowEventKind kind;
    fw::Position position;
    fw::Size size;
    bool focused;
};

// Meeting point of the two sides of a test: the window event handler adds entries while the
// spawned test body waits for them, so each access to the list takes the mutex.
class EventLog {
  public:
    void add(const fw::WindowEvent& ev) {
        std::lock_guard lk(mu_);
        list_.push_back({ev.kind, ev.position, ev.size, ev.focused});
    }
    // Polls the whole list, not just new entries, so an event that arrived before the call counts
    // too; call clear() before an action when only its own events should match. The do loop scans
    // at least once even with a zero limit. The matcher runs with the mutex held, so it must not
    // call back into the log.
    bool wait(const std::function<bool(const Seen&)>& match, std::chrono::milliseconds limit = 15s) {
        auto until = std::chrono::steady_clock::now() + limit;
        do {
            {
                std::lock_guard lk(mu_);
                for (const auto& s : list_)
                    if (match(s)) return true;
            }
            // The lock's scope has ended by here, so add() can get in during the pause.
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    void clear() {
        std::lock_guard lk(mu_);
        list_.clear();
    }

  private:
    std::mutex mu_;
    std::vector<Seen> list_;
};

// Holds the position by value, so the matcher can be stored, as the step table below does, after
// the argument is gone. Only Moved entries count: a Resized one that happens to carry the same
// position is ignored.
auto moved_to(fw::Position p) {
    return [p](const Seen& s) { return s.kind == fw::WindowEventKind::Moved && s.position == p; };
}
auto resized_to(fw::Size z) {
    return [z](const Seen& s) { return s.kind == fw::WindowEventKind::Resized && s.size == z; };
}

// "Position: 100,80 (screen: 0)" / "Geometry: 600x400" from xdotool.
std::pair<fw::Position, fw::Size> x_geometry(unsigned long xid) {
    // Each part is searched for by its label and parsed from there, so the other lines of the
    // output and their order do not matter.
    std::string out = run_command("xdotool getwindowgeometry " + std::to_string(xid));
    fw::Position p;
    fw::Size s;
    auto pos = out.find("Position: ");
    auto geo = out.find("Geometry: ");
    if (pos != std::string::npos) std::sscanf(out.c_str() + pos, "Position: %d,%d", &p.x, &p.y);
    if (geo != std::string::npos) std::sscanf(out.c_str() + geo, "Geometry: %ux%u", &s.width, &s.height);
    return {p, s};
}

// Creates one undecorated window in logical units, then compares three views after each change:
// the event log, the framework's own queries and the X server's geometry.
TEST(Geometry, QueriesAndEventsUsePhysicalPixels) {
    const char* env = std::getenv("GDK_SCALE");
    // Unset means scale 1. The config below stays in logical units while the expectations are
    // multiplied by s: with GDK_SCALE=2 the 400x300 window must measure 800x600.
    const int s = env ? std::atoi(env) : 1;
    const std::string title = "geometry-" + std::to_string(s);
    // Shared because both the event handler and the spawned body keep a copy.
    auto log = std::make_shared<EventLog>();
    TestApp t;
    t.assets->put("/index.html", "<!doctype html><body style=\"background:#456\">");
    fw::WindowConfig cfg{.label = "geo", .url = "index.html", .title = title};
    cfg.x = 50;
    cfg.y = 60;
    cfg.width = 400;
    cfg.height = 300;
    cfg.decorations = false;
    t.windows.push_back(cfg);
    t.on_window_event = [log](fw::Window&, fw::WindowEvent& ev) { log->add(ev); };
    t.on_setup = [log, s, title](fw::App& app) {
        fw::spawn([log, s, title, app]() mutable {
            // Inside its own function so a failed ASSERT still ends the run.
            [&] {
                auto w = *app.get_window("geo");
                unsigned long xid = find_x_window(title);
                ASSERT_NE(xid, 0u);
                // Waiting for the first size event keeps the queries below from reading a window
                // that has not reached its size yet.
                ASSERT_TRUE(log->wait(resized_to({400u * s, 300u * s}))) << "no first Resized in physical pixels";
                {
                    SCOPED_TRACE("as created");
                    // The fallbacks in these checks are values that cannot match, so a failed
                    // query shows up as a mismatch.
                    EXPECT_EQ(w.scale_factor().value_or(0), double(s));
                    EXPECT_EQ(w.inner_size().value_or({}), (fw::Size{400u * s, 300u * s}));
                    // Without decorations there is no frame to add, so the outer size equals the
                    // inner one.
                    EXPECT_EQ(w.outer_size().value_or({}), (fw::Size{400u * s, 300u * s}));
                    EXPECT_EQ(w.outer_position().value_or({}), (fw::Position{50 * s, 60 * s}));
                    // The X server counts real pixels.
                    EXPECT_EQ(x_geometry(xid),
                              std::make_pair(fw::Position{50 * s, 60 * s}, fw::Size{400u * s, 300u * s}));
                }
                {
                    SCOPED_TRACE("monitors");
                    auto m = w.current_monitor();
                    // Two things can be absent here: the query may fail, or it may succeed and
                    // name no monitor. Both are ruled out before the double dereference below.
                    ASSERT_TRUE(m.ok() && m->has_value());
                    // Not multiplied by s: the screen is 1280x800 physical pixels at either scale,
                    // and only the reported scale factor changes.
                    EXPECT_EQ((*m)->size, (fw::Size{1280, 800}));
                    EXPECT_EQ((*m)->position, (fw::Position{0, 0}));
                    EXPECT_EQ((*m)->scale_factor, double(s));
                    auto all = app.monitors();
                    ASSERT_EQ(all.size(), 1u);
                    EXPECT_EQ(all[0].size, (fw::Size{1280, 800}));
                    EXPECT_EQ(all[0].work_area.size, (fw::Size{1280, 800}));
                }
                // One change to the window, the event it must cause, and the position and size the
                // window must have afterwards.
                struct Step {
                    const char* name;
                    std::function<void()> act;
                    std::function<bool(const Seen&)> event;
                    fw::Position x_pos;
                    fw::Size x_size;
                };
                // The order matters, since each step starts from the state the one before left:
                // the move to 300,200 still holds through both resizes, and the last move keeps
                // 600x400. The numbers are physical and so carry no factor s, except the first
                // size, which is still the one from creation.
                const std::vector<Step> steps = {
                    {"moved by the user",
                     [&] { run_command(fmt::format("xdotool windowmove {} 300 200", xid)); },
                     moved_to({300, 200}),
                     {300, 200},
                     {400u * s, 300u * s}},
                    {"resized by the user",
                     [&] { run_command(fmt::format("xdotool windowsize {} 640 480", xid)); },
                     resized_to({640, 480}),
                     {300, 200},
                     {640, 480}},
                    {"resized by the host",
                     [&] {
                         (void)w.set_size({600, 400});
                     },
                     resized_to({600, 400}),
                     {300, 200},
                     {600, 400}},
                    {"moved by the host",
                     [&] {
                         (void)w.set_position({100, 80});
                     },
                     moved_to({100, 80}),
                     {100, 80},
                     {600, 400}},
                };
                for (const auto& step : steps) {
                    SCOPED_TRACE(step.name);
                    // Drops what earlier steps logged, so only an event that arrives from now on
                    // can satisfy the wait.
                    log->clear();
                    step.act();
                    EXPECT_TRUE(log->wait(step.event)) << "no matching event";
                    // Read after the event has been seen, when the change has gone through; the
                    // two queries below must then agree with the X server.
                    EXPECT_EQ(x_geometry(xid), std::make_pair(step.x_pos, step.x_size));
                    EXPECT_EQ(w.outer_position().value_or({}), step.x_pos);
                    EXPECT_EQ(w.inner_size().value_or({}), step.x_size);
                }
                {
                    SCOPED_TRACE("pointer and focus");
                    // The window now sits at 100,80, so this point is 220,42 inside it. The
                    // expected 320,122 shows that the cursor is reported in screen coordinates,
                    // not window ones.
                    run_command("xdotool mousemove 320 122");
                    EXPECT_EQ(app.cursor_position().value_or({}), (fw::Position{320, 122}));
                    // The window may have gained focus before; without this an old Focused entry
                    // would pass for the new one.
                    log->clear();
                    run_command(fmt::format("xdotool windowfocus --sync {}", xid));
                    EXPECT_TRUE(
                        log->wait([](const Seen& e) { return e.kind == fw::WindowEventKind::Focused && e.focused; }));
                    EXPECT_EQ(w.is_focused().value_or(false), true);
                }
                {
                    SCOPED_TRACE("visibility");
                    EXPECT_TRUE(w.hide().ok());
                    // The fallback is the opposite of the expected value here and in the check
                    // after show(), so a failed query cannot pass.
                    EXPECT_EQ(w.is_visible().value_or(true), false);
                    EXPECT_TRUE(w.show().ok());
                    EXPECT_EQ(w.is_visible().value_or(false), true);
                }
            }();
            // Reached after a failed ASSERT as well, which only leaves the inner function. The
            // exit code is 0 either way; the failure itself is kept by gtest.
            app.exit(0);
        });
    };
    EXPECT_EQ(t.run(60s), 0);
}

int gdk_scale() {
    const char* env = std::getenv("GDK_SCALE");
    return env ? std::atoi(env) : 1;
}

// Centring and minimum sizes mix the monitor's work area, the window's frame
// and the scale; a slip in any of them shows up as an off-centre window.
TEST(Geometry, CentringAndMinimumSize) {
    const int s = gdk_scale();
    auto log = std::make_shared<EventLog>();
    TestApp t;
    t.assets->put("/index.html", "<!doctype html><body>");
    fw::WindowConfig centred{.label = "centred", .url = "index.html", .title = "centred"};
    centred.width = 400;
    centred.height = 200;
    centred.center = true;
    centred.decorations = false;
    t.windows.push_back(centred);
    t.on_window_event = [log](fw::Window&, fw::WindowEvent& ev) { log->add(ev); };
    t.on_setup = [log, s](fw::App& app) {
        fw::spawn([log, s, app]() mutable {
            [&] {
                auto w = *app.get_window("centred");
                unsigned long xid = find_x_window("centred");
                ASSERT_NE(xid, 0u);
                ASSERT_TRUE(log->wait(resized_to({400u * s, 200u * s})));
                // 1280x800 screen: a 400x200 (logical) window sits at 440,300 physical when s = 1.
                const fw::Position middle{(1280 - 400 * s) / 2, (800 - 200 * s) / 2};
                // At scale 2 the window is 800x400 physical, so the middle is (1280 - 800) / 2 =
                // 240 and (800 - 400) / 2 = 200.
                EXPECT_EQ(x_geometry(xid).first, middle) << "centred at creation";
                // Takes the window off the middle first, so that center() has a move to make and a
                // Moved event to cause.
                run_command(fmt::format("xdotool windowmove {} 0 0", xid));
                ASSERT_TRUE(log->wait(moved_to({0, 0})));
                // A Moved to the middle may be left from creation and would satisfy the wait below
                // before center() had any effect.
                log->clear();
                EXPECT_TRUE(w.center().ok());
                EXPECT_TRUE(log->wait(moved_to(middle)));
                EXPECT_EQ(x_geometry(xid).first, middle) << "centred on request";

                log->clear();
                // The minimum is larger than the present 400x200 (times s), and the next call asks
                // for less than it. The window must therefore end at exactly the minimum, neither
                // at 100x100 nor at its old size.
                EXPECT_TRUE(w.set_min_size(fw::Size{500u * s, 300u * s}).ok());
                EXPECT_TRUE(w.set_size(fw::Size{100, 100}).ok());
                EXPECT_TRUE(log->wait(resized_to({500u * s, 300u * s}))) << "the minimum was not kept";
                EXPECT_EQ(x_geometry(xid).second, (fw::Size{500u * s, 300u * s}));
                EXPECT_TRUE(w.set_min_size(std::nullopt).ok());
                // Below the old minimum in both directions, so this size can be reached only once
                // the minimum is gone. No clear() is needed, as nothing since the last one asked
                // for this size.
                EXPECT_TRUE(w.set_size(fw::Size{200u * s, 100u * s}).ok());
                EXPECT_TRUE(log->wait(resized_to({200u * s, 100u * s}))) << "the minimum outlived its removal";
            }();
            app.exit(0);
        });
    };
    EXPECT_EQ(t.run(60s), 0);
}

// A frameless window moves when its page asks from a mousedown handler, the
// way the drag strip does.
TEST(Geometry, PageStartsAMoveDrag) {
    auto log = std::make_shared<EventLog>();
    TestApp t;
    // The body fills the window, so a press anywhere in it reaches the handler. The listener is
    // added before "loaded" is sent, so a press made after that message cannot be missed.
    // "dragging" follows only when the request succeeded; a refusal goes to "report" with its
    // text.
    t.assets->put("/index.html", R"HTML(<!doctype html><body style="margin:0;height:100vh;background:#789">
      <script>
        document.addEventListener("mousedown", () => {
          const I = window.__DESKTOP_INTERNALS__;
          I.invoke("plugin:window|start_dragging").then(() => I.invoke("dragging"), (e) => I.invoke("report", {v: String(e)}));
        });
        window.__DESKTOP_INTERNALS__.invoke("loaded");
      </script>)HTML");
    fw::WindowConfig cfg{.label = "drag", .url = "index.html", .title = "drag"};
    cfg.x = 100;
    cfg.y = 100;
    cfg.width = 300;
    cfg.height = 200;
    cfg.decorations = false;
    t.windows.push_back(cfg);
    t.on_window_event = [log](fw::Window&, fw::WindowEvent& ev) { log->add(ev); };
    // Flags set by the command handler and polled by the spawned body, hence atomic and shared.
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    auto dragging = std::make_shared<std::atomic<bool>>(false);
    // Answers just the page's two progress messages; for others, "report" among them, it returns
    // false without resolving them.
    t.handler = [loaded, dragging](fw::Invoke& inv) {
        if (inv.command == "loaded") *loaded = true;
        else if (inv.command == "dragging") *dragging = true;
        else return false;
        inv.resolver.resolve(nullptr);
        return true;
    };
    // Declared out here because the spawned body fills them by reference and the final check reads
    // them after the run has ended.
    fw::Position before, after;
    t.on_setup = [&, log, loaded, dragging](fw::App& app) {
        fw::spawn([&, log, loaded, dragging, app]() mutable {
            [&] {
                unsigned long xid = find_x_window("drag");
                ASSERT_NE(xid, 0u);
                // At most 1000 rounds of 20 ms, about 20 seconds, leaving room within the 60
                // second run.
                for (int i = 0; i < 1000 && !*loaded; ++i) fw::sleep_for(20ms);
                ASSERT_TRUE(*loaded);
                before = x_geometry(xid).first;
                // Presses 60 pixels in from the window's corner, at 160,160 if it opened at
                // 100,100, which is well inside 300x200.
                run_command(fmt::format("xdotool mousemove {} {} mousedown 1", before.x + 60, before.y + 60));
                // Motion sent before the drag has been accepted would not move the window and
                // would leave it short of the expected place.
                for (int i = 0; i < 1000 && !*dragging; ++i) fw::sleep_for(20ms);
                ASSERT_TRUE(*dragging) << "the page's drag request did not come through";
                // Ten small moves, as a hand would make, adding up to 150 across and 80 down: the
                // pointer goes from 160,160 to 310,240 and the window from 100,100 to 250,180.
                for (int step = 1; step <= 10; ++step) {
                    run_command(
                        fmt::format("xdotool mousemove {} {}", before.x + 60 + 15 * step, before.y + 60 + 8 * step));
                    fw::sleep_for(30ms);
                }
                run_command("xdotool mouseup 1");
                // The result is not checked: this only gives the last move time to arrive, and the
                // position read next decides the test.
                log->wait(moved_to({before.x + 150, before.y + 80}), 10s);
                after = x_geometry(xid).first;
            }();
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(60s), 0) << (t.reported ? t.reported->dump() : "");
    EXPECT_EQ(after, (fw::Position{before.x + 150, before.y + 80}));
}

// Zoom is measured from inside the page: at factor 2 the same 600 wide window holds 300 CSS
// pixels. A negative factor must be rejected with an error the page can catch.
TEST(Geometry, ZoomScalesThePage) {
    TestApp t;
    // Two nested animation frames let a full frame pass after the zoom call, so innerWidth is read
    // after the new layout. The values then come back through report().
    t.assets->put("/index.html", app_page(R"JS(
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const before = innerWidth;
      await I.invoke("plugin:webview|set_webview_zoom", {value: 2});
      await frame();
      const zoomed = innerWidth;
      let refused = null;
      try { await I.invoke("plugin:webview|set_webview_zoom", {value: -1}); } catch (e) { refused = e; }
      report({before, zoomed, refused});)JS"));
    fw::WindowConfig cfg{.label = "zoom", .url = "index.html"};
    cfg.width = 600;
    cfg.height = 400;
    t.windows.push_back(cfg);
    // A fatal check, so the report below is not dereferenced after a failed run.
    ASSERT_EQ(t.run(), 0);
    EXPECT_EQ(*t.reported, (Json{{"before", 600}, {"zoomed", 300}, {"refused", "invalid zoom factor"}}));
}

// What the window manager is told at map time, read back from the X server.
TEST(WindowHints, InitialStateReachesTheWindowManager) {
    // The title also serves as the window's label and as the key its properties are stored under,
    // so it must be unique. The present and absent texts are plain substrings of what xprop
    // prints.
    struct Case {
        const char* title;
        std::function<void(fw::WindowConfig&)> set;
        std::vector<std::string> present, absent;
    };
    const std::vector<Case> cases = {
        {"hint-plain",
         [](fw::WindowConfig&) {},
         {"WM_NAME(UTF8_STRING) = \"hint-plain\"", "_NET_WM_ICON("},
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "program specified maximum size"}},
        {"hint-above",
         [](fw::WindowConfig& c) { c.always_on_top = true; },
         {"_NET_WM_STATE_ABOVE"},
         {"_NET_WM_STATE_SKIP_TASKBAR"}},
        {"hint-skip",
         [](fw::WindowConfig& c) { c.skip_taskbar = true; },
         {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"},
         {"_NET_WM_STATE_ABOVE"}},
        {"hint-fixed",
         [](fw::WindowConfig& c) {
             // A fixed size shows up as equal minimum and maximum hints, here both 320 by 240,
             // taken from the case's own size instead of the shared 300x200.
             c.resizable = false;
             c.width = 320;
             c.height = 240;
         },
         {"program specified minimum size: 320 by 240", "program specified maximum size: 320 by 240"},
         {}},
        {"hint-min",
         [](fw::WindowConfig& c) {
             // With only a minimum set, no maximum hint may appear at all.
             c.min_width = 210;
             c.min_height = 110;
         },
         {"program specified minimum size: 210 by 110"},
         {"program specified maximum size"}},
        {"hint-max-min",
         [](fw::WindowConfig& c) {
             c.min_width = 210;
             c.min_height = 110;
             c.max_width = 900;
             c.max_height = 700;
         },
         {"program specified minimum size: 210 by 110", "program specified maximum size: 900 by 700"},
         {}},
        {"hint-maximized",
         [](fw::WindowConfig& c) { c.maximized = true; },
         {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
         {"_NET_WM_STATE_FULLSCREEN"}},
        {"hint-fullscreen", [](fw::WindowConfig& c) { c.fullscreen = true; }, {"_NET_WM_STATE_FULLSCREEN"}, {}},
        // Motif hints: flags 2 (decorations) with decorations 0.
        {"hint-frameless",
         [](fw::WindowConfig& c) { c.decorations = false; },
         {"_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"},
         {}},
    };
    TestApp t;
    t.assets->put("/index.html", "<!doctype html><body>");
    // Four pixels of four bytes each make the 16 bytes. The plain case looks for the icon property
    // this sets.
    t.icon = fw::Image{2, 2, std::vector<uint8_t>(16, 0x80)};
    for (const auto& c : cases) {
        fw::WindowConfig cfg{.label = c.title, .url = "index.html", .title = c.title};
        // Shared defaults come before c.set(), so that a case can override them.
        cfg.width = 300;
        cfg.height = 200;
        c.set(cfg);
        t.windows.push_back(cfg);
    }
    // Filled while the app runs and examined after it has ended. A window that was not found gets
    // no entry.
    std::map<std::string, std::string> props;
    t.on_setup = [&](fw::App& app) {
        fw::spawn([&, app]() mutable {
            for (const auto& c : cases)
                if (unsigned long xid = find_x_window(c.title))
                    props[c.title] = run_command(fmt::format("xprop -id {}", xid));
            app.exit(0);
        });
    };
    ASSERT_EQ(t.run(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // For a title without an entry this lookup inserts an empty string, which the next check
        // reports as a missing window.
        const std::string& p = props[c.title];
        ASSERT_FALSE(p.empty()) << "no such X window";
        for (const auto& want : c.present) EXPECT_NE(p.find(want), std::string::npos) << want << "\n" << p;
        for (const auto& not_want : c.absent) EXPECT_EQ(p.find(not_want), std::string::npos) << not_want << "\n" << p;
    }
}

}  // namespace
}  // namespace gtktest
