// What the pop-out placement needs of the real backend: a logical position
// converted with the window's scale, seen by the window's own event handler,
// on a transparent window. Also run with GDK_SCALE=2.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

namespace gtktest {
namespace {

// Shows a hidden window, moves it by logical coordinates and checks the resulting physical point
// twice: in the window's own Moved events and in what the X server reports. The work runs in a
// task spawned from on_setup, and the scale factor comes from GDK_SCALE, or 1 when it is unset.
int scale() {
    const char* env = std::getenv("GDK_SCALE");
    return env ? std::atoi(env) : 1;
}

// Reads the numbers after "Position: " in the tool's output, so "Position: 240,120" gives x 240
// and y 120. Without that marker the default Position is returned.
fw::Position x_position(unsigned long xid) {
    std::string out = run_command("xdotool getwindowgeometry " + std::to_string(xid));
    fw::Position p;
    if (auto at = out.find("Position: "); at != std::string::npos)
        std::sscanf(out.c_str() + at, "Position: %d,%d", &p.x, &p.y);
    return p;
}

TEST(PopoutGeometry, LogicalPositionReachesTheWindowsOwnHandler) {
    const int s = scale();
    TestApp t;
    t.assets->put("/index.html", "<!doctype html><body>");
    fw::WindowConfig cfg{.label = "product-p1", .url = "index.html", .title = "popout-geometry"};
    cfg.width = 300;
    cfg.height = 200;
    cfg.decorations = false;
    cfg.visible = false;
    cfg.transparent = true;
    t.windows.push_back(cfg);
    t.on_setup = [s](fw::App& app) {
        fw::spawn([app, s]() mutable {
            // A failed ASSERT returns only from the function it is in. With the steps in this
            // inner lambda, app.exit(0) below still runs, and gtest keeps the failure.
            [&] {
                auto w = *app.get_window("product-p1");
                std::mutex mu;
                std::vector<fw::Position> moves;
                w.on_event([&](fw::Window& self, fw::WindowEvent& ev) {
                    EXPECT_EQ(self.label(), "product-p1");
                    std::lock_guard lk(mu);
                    if (ev.kind == fw::WindowEventKind::Moved) moves.push_back(ev.position);
                });
                ASSERT_TRUE(w.show().ok());
                unsigned long xid = find_x_window("popout-geometry");
                ASSERT_NE(xid, 0u);
                ASSERT_TRUE(w.set_logical_position(120, 60).ok());
                // With GDK_SCALE=2 the logical 120, 60 becomes 240, 120.
                const fw::Position want{120 * s, 60 * s};
                bool seen = false;
                for (int i = 0; i < 500 && !seen; ++i) {
                    std::this_thread::sleep_for(20ms);
                    std::lock_guard lk(mu);
                    // Searches the whole list, since moves to other points may be reported as
                    // well.
                    seen = std::find(moves.begin(), moves.end(), want) != moves.end();
                }
                EXPECT_TRUE(seen) << "the window's own handler saw no move to the physical point";
                EXPECT_EQ(x_position(xid), want);
                ASSERT_TRUE(w.destroy().ok());
            }();
            app.exit(0);
        });
    };
    EXPECT_EQ(t.run(60s), 0);
}

}  // namespace
}  // namespace gtktest
