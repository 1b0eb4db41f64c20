// The real host under Xvfb, bare and under a window manager: main is drawn out
// of sight while the splash is up, and the reveal shows it drawn, where the
// last session left it; the splash's page runs in a web process of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <set>

#include "host.hpp"
#include "reveal_x11.hpp"

extern char** environ;

namespace hosttest {
namespace {

constexpr unsigned kBackground = 0x222222;
constexpr Millis kSplash = 20s;
constexpr Millis kReveal = 30s;

std::optional<SeenWindow> splash_of(const std::vector<SeenWindow>& ws) {
    for (const auto& w : ws)
        if (w.mapped && w.width == 420 && w.height == 280) return w;
    return std::nullopt;
}
std::optional<SeenWindow> main_of(const std::vector<SeenWindow>& ws) {
    for (const auto& w : ws)
        if (w.width >= 640) return w;
    return std::nullopt;
}

struct Case {
    const char* name;
    bool window_manager;
    nlohmann::json state;  // what the last session left
    // Where main is shown on the 1280 × 800 screen; the saved size as far as
    // the screen and the minimum (1100 × 720) allow, centred.
    int x, y, width, height;
    bool maximized;
};

class Reveal : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(view.ok()) << "no X display";
        ASSERT_EQ(view.width(), 1280);
        ASSERT_EQ(view.height(), 800);
        std::string dir = box.config + "/Ombrel";
        mkdir(dir.c_str(), 0700);
        if (!GetParam().state.empty()) std::ofstream(dir + "/desktop-state.json") << GetParam().state.dump();
    }
    Sandbox box;
    Viewer view;
};

TEST_P(Reveal, MainIsDrawnOutOfSightAndShownDrawnWhereItWasLeft) {
    const Case& c = GetParam();
    std::optional<WindowManager> wm;
    if (c.window_manager) {
        wm.emplace();
        if (!wm->started()) GTEST_SKIP() << "no window manager to run";
        std::this_thread::sleep_for(500ms);  // it takes over the screen before the host maps anything
    }
    HostProcess host(box);

    // While the splash is up: main never where it can be seen, and at some
    // point mapped and rendering out of sight; a web process for each page.
    std::optional<SeenWindow> splash, unseen;
    size_t most_web_processes = 0;
    std::set<pid_t> splash_phase_processes;
    bool screen_clean = true;
    // The splash shows drawn: its mark from the first look, never the bare card.
    int splash_empty = 0;
    bool splash_drawn = false;
    auto look_at_splash = [&](const SeenWindow& s) {
        // Until its page has painted it is drawn out of sight, unmanaged.
        if (s.unmanaged || s.x < 0 || s.y < 0) return;
        Looks l = view.looks(s.xid, kBackground);
        if (l == Looks::Background) ++splash_empty;
        if (l == Looks::Page) splash_drawn = true;
    };
    ASSERT_TRUE(eventually(
        [&] {
            auto s = splash_of(view.windows_of(host.pid()));
            if (s) look_at_splash(*s);
            return s.has_value();
        },
        kSplash))
        << host.log();
    auto off_screen = [&](const SeenWindow& m) {
        return m.x + m.width <= 0 || m.y + m.height <= 0 || m.x >= view.width() || m.y >= view.height();
    };
    // Shown and handed to the window manager: the reveal itself, which maps main
    // before the splash goes. That it came after the page's signal is checked below.
    auto revealed = [&](const SeenWindow& m) { return m.mapped && !off_screen(m) && !m.unmanaged; };
    // A listing reads each window's state in several requests, so one taken
    // while a window moves can mix its states; and the screen is looked at
    // after the listing. What one look finds is taken only when a second
    // listing shows the windows where the first one had them.
    auto still = [&](const std::optional<SeenWindow>& then, const std::optional<SeenWindow>& now) {
        return then.has_value() == now.has_value() &&
               (!then || (then->mapped == now->mapped && then->x == now->x && then->y == now->y &&
                          then->width == now->width && then->height == now->height &&
                          then->unmanaged == now->unmanaged));
    };
    eventually(
        [&] {
            auto ws = view.windows_of(host.pid());
            auto s = splash_of(ws);
            if (!s) return true;  // the reveal is under way
            splash = s;
            auto web = children_named(host.pid(), "WebKitWebProces");
            most_web_processes = std::max(most_web_processes, web.size());
            splash_phase_processes.insert(web.begin(), web.end());
            look_at_splash(*s);
            auto settled = [&] {
                auto again = view.windows_of(host.pid());
                return still(splash_of(ws), splash_of(again)) && still(main_of(ws), main_of(again));
            };
            if (auto m = main_of(ws); m && m->mapped) {
                if (revealed(*m)) return true;
                if (!settled()) return false;
                EXPECT_TRUE(off_screen(*m)) << "main showed at " << m->x << "," << m->y << " before the reveal";
                EXPECT_TRUE(m->unmanaged) << "a window manager could list or focus main before the reveal";
                unseen = m;
            }
            // The splash still on its way from out of sight to its place: nothing to compare.
            if (s->unmanaged || s->x < 0 || s->y < 0) return false;
            if (!view.black_outside(*s) && settled()) screen_clean = false;
            return false;
        },
        kReveal);
    ASSERT_TRUE(splash) << host.log();
    // A loaded machine can poll past the short out-of-sight phase; when it is seen, it is checked.
    RecordProperty("out_of_sight_phase_seen", unseen ? "yes" : "no");
    if (unseen) {
        EXPECT_TRUE(unseen->skip_taskbar);
        EXPECT_TRUE(unseen->skip_pager);
    }
    EXPECT_TRUE(screen_clean) << "something besides the splash showed before the reveal";
    EXPECT_EQ(splash_empty, 0) << "the splash showed its bare card";
    RecordProperty("splash_drawn_seen", splash_drawn ? "yes" : "no");
    EXPECT_EQ(most_web_processes, 2u) << "the splash's page does not have a web process of its own";

    // The reveal: main's page shows, drawn by the view it was drawn in all along.
    ASSERT_TRUE(host.wait_log("main window revealed", kReveal)) << host.log();
    EXPECT_TRUE(host.logged("reveal gate: main page ready")) << "the reveal did not wait for the page\n" << host.log();
    EXPECT_FALSE(host.logged("reveal gate: fallback after 8 s")) << host.log();
    // Until the toolkit draws the mapped window the screen shows what lay
    // under it; its first drawing is the page, never the empty background.
    std::optional<SeenWindow> shown;
    int empty_seen = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto m = main_of(view.windows_of(host.pid()));
            if (!m || !m->mapped || m->unmanaged) return false;
            shown = m;
            Looks l = view.looks(m->xid, kBackground);
            if (l == Looks::Background) ++empty_seen;
            return l == Looks::Page;
        },
        10s))
        << "the main page never showed\n"
        << host.log();
    EXPECT_EQ(empty_seen, 0) << "main showed its empty background before its page";
    // Drawn without the GL compositor only to be drawn out of sight: shown, the
    // view changes over to the engine's own (its threads appear in main's web
    // process), and no look at it meanwhile finds the empty background.
    const auto main_processes = children_named(host.pid(), "WebKitWebProces");
    int empty_after = 0;
    auto look = [&] {
        if (view.looks(shown->xid, kBackground) == Looks::Background) ++empty_after;
    };
    pid_t main_process = 0;
    const bool composited = eventually(
        [&] {
            look();
            for (pid_t p : main_processes)
                if (threads_named(p, "Compositor") > 0) return main_process = p, true;
            return false;
        },
        15s);
    EXPECT_TRUE(composited) << "main's view kept drawing without the engine's compositor after the reveal";
    (void)eventually([&] { return look(), false; }, 1500ms);  // the changeover's first frames
    EXPECT_EQ(empty_after, 0) << "main showed its empty background while its view changed over";
    // Drawn out of sight at the size it is shown in: its first drawing is already there.
    EXPECT_TRUE(shown->x == c.x && shown->y == c.y && shown->width == c.width && shown->height == c.height &&
                shown->maximized == c.maximized)
        << "main first drawn at " << shown->x << "," << shown->y << " " << shown->width << "x" << shown->height
        << (shown->maximized ? " maximized" : "");
    EXPECT_FALSE(view.windows_of(host.pid()).empty());

    // Where the last session left it, once the window manager is done with it.
    ASSERT_TRUE(eventually(
        [&] {
            shown = main_of(view.windows_of(host.pid()));
            return shown && shown->mapped && shown->x == c.x && shown->y == c.y && shown->width == c.width &&
                   shown->height == c.height && shown->maximized == c.maximized;
        },
        5s))
        << "main at " << shown->x << "," << shown->y << " " << shown->width << "x" << shown->height
        << (shown->maximized ? " maximized" : "");
    EXPECT_FALSE(shown->skip_taskbar) << "main stayed out of the taskbar";

    // The splash's process ends with its window; main's stays.
    EXPECT_TRUE(eventually([&] { return !splash_of(view.windows_of(host.pid())); }, 5s)) << "the splash stayed";
    EXPECT_TRUE(eventually(
        [&] {
            for (pid_t p : children_named(host.pid(), "WebKitWebProces"))
                if (p != main_process && splash_phase_processes.count(p)) return false;
            return true;
        },
        5s))
        << "the splash's web process outlived its window";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(view.looks(shown->xid, kBackground), Looks::Page);
    EXPECT_TRUE(host.running());
    EXPECT_FALSE(host.logged("web process ended")) << host.log();
    EXPECT_FALSE(host.logged(" ERROR ")) << host.log();
}

// The picture taken as main maps, before it could be drawn in answer to its
// exposure, shows its page: the window comes to the screen drawn.
TEST(RevealPicture, MainShowsItsPageAtItsMap) {
    ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
    Sandbox box;
    Viewer view;
    ASSERT_TRUE(view.ok()) << "no X display";
    view.watch_maps();
    HostProcess host(box);
    // Out of sight main is mapped unmanaged; the splash is smaller than 640.
    std::optional<bool> flat = view.flat_at_map(640, 40000);
    ASSERT_TRUE(flat.has_value()) << "main was never mapped\n" << host.log();
    EXPECT_FALSE(*flat) << "main was one flat colour as it mapped\n" << host.log();
    EXPECT_TRUE(host.wait_log("main window revealed", kReveal)) << host.log();
}

const nlohmann::json kSaved = {{"windowWidth", 1150.0}, {"windowHeight", 760.0}};
const nlohmann::json kMaximized = {{"windowWidth", 1150.0}, {"windowHeight", 760.0}, {"windowMaximized", true}};

INSTANTIATE_TEST_SUITE_P(Host, Reveal,
                         ::testing::Values(Case{"FirstStartBare", false, nlohmann::json(), 0, 0, 1280, 800, false},
                                           Case{"SavedSizeBare", false, kSaved, 65, 20, 1150, 760, false},
                                           Case{"SavedSizeManaged", true, kSaved, 65, 20, 1150, 760, false},
                                           Case{"MaximizedManaged", true, kMaximized, 0, 0, 1280, 800, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hosttest
