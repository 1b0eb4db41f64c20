// What a window shows before its page paints, read back from the X screen.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "harness.hpp"

namespace gtktest {
namespace {

struct Rgb {
    int r, g, b;
};

bool near(const std::array<int, 3>& px, Rgb want) {
    return std::abs(px[0] - want.r) <= 6 && std::abs(px[1] - want.g) <= 6 && std::abs(px[2] - want.b) <= 6;
}

// Points well inside a window at (x, y) sized w×h.
std::vector<std::pair<int, int>> probes(int x, int y, int w, int h) {
    return {
        {x + w / 2, y + h / 2}, {x + 20, y + 20}, {x + w - 20, y + 20}, {x + 20, y + h - 20}, {x + w - 20, y + h - 20}};
}

std::string describe(const Shot& s, int x, int y) {
    if (!s.ok()) return "no screenshot";
    auto p = s.at(x, y);
    return fmt::format("rgb({},{},{}) at {},{}", p[0], p[1], p[2], x, y);
}

TEST(Background, ShownUntilThePagePaints) {
    constexpr int kX = 100, kY = 120, kW = 420, kH = 300;
    const Rgb bg{0x20, 0x80, 0xd0};
    const Rgb page{0xe0, 0x10, 0x10};
    struct Case {
        const char* name;
        bool app_page;
    } cases[] = {
        // The app page arrives at once, but its head waits on a held script.
        {"app page", true},
        // The outside page itself is held.
        {"outside page", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        const std::string body =
            "<body style=\"margin:0;background:rgb(224,16,16)\"><script>"
            "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'painted'; }));"
            "</script></body>";
        server.route("/slow.js", "window.slow = true;", "text/javascript");
        server.route("/page.html", "<!doctype html><html><head></head>" + body + "</html>");
        const std::string held = c.app_page ? "/slow.js" : "/page.html";
        server.hold(held);

        TestApp t;
        t.assets->put("/index.html", "<!doctype html><html><head><script src=\"" + server.url("/slow.js") +
                                         "\"></script></head>" + body + "</html>");
        fw::WindowConfig cfg{.label = "painted", .url = c.app_page ? "index.html" : server.url("/page.html")};
        cfg.x = kX;
        cfg.y = kY;
        cfg.width = kW;
        cfg.height = kH;
        cfg.decorations = false;
        cfg.background_color = fw::Color{uint8_t(bg.r), uint8_t(bg.g), uint8_t(bg.b), 255};
        auto painted = std::make_shared<std::atomic<bool>>(false);
        cfg.on_title_changed = [painted](const std::string& title) {
            if (title == "painted") *painted = true;
        };
        t.windows.push_back(cfg);

        struct Result {
            Shot before, after;
            bool before_matched = false;
        };
        auto res = std::make_shared<Result>();
        const std::string shot_name = std::string("background-") + (c.app_page ? "app" : "outside");
        t.on_setup = [&server, res, painted, held, shot_name, bg](fw::App& app) {
            fw::spawn([&server, res, painted, held, shot_name, bg, app]() mutable {
                // The page is loading and cannot paint until we let it.
                // A loaded machine can take long to start the web processes.
                if (!server.wait_for(held, 60s)) return app.exit(2);
                for (int i = 0; i < 50 && !res->before_matched; ++i) {
                    fw::sleep_for(100ms);
                    res->before = capture_screen(shot_name + "-before");
                    res->before_matched = res->before.ok();
                    for (auto [x, y] : probes(kX, kY, kW, kH))
                        res->before_matched = res->before_matched && near(res->before.at(x, y), bg);
                }
                server.release(held);
                for (int i = 0; i < 300 && !*painted; ++i) fw::sleep_for(50ms);
                fw::sleep_for(300ms);
                res->after = capture_screen(shot_name + "-after");
                app.exit(*painted ? 0 : 3);
            });
        };
        ASSERT_EQ(t.run(), 0) << "the page never painted";
        auto [cx, cy] = probes(kX, kY, kW, kH)[0];
        EXPECT_TRUE(res->before_matched) << "before: " << describe(res->before, cx, cy);
        ASSERT_TRUE(res->after.ok());
        // The same capture path sees the page once it paints, so the colour
        // above was the window's and not a stale screen.
        for (auto [x, y] : probes(kX, kY, kW, kH))
            EXPECT_TRUE(near(res->after.at(x, y), page)) << describe(res->after, x, y);
        // Outside the window: Xvfb's black root, untouched.
        EXPECT_TRUE(near(res->after.at(kX - 10, kY - 10), Rgb{0, 0, 0})) << describe(res->after, kX - 10, kY - 10);
    }
}

}  // namespace
}  // namespace gtktest
