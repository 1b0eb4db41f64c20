// Microphone capture on the real backend: granted to the application's own
// pages, refused to any other origin, whatever the page does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"
#include "media_permission.hpp"

namespace gtktest {
namespace {

// Checks the capture rule first as a plain function over addresses, then through real pages that
// call getUserMedia. Both page tests run the shared kAsk script, which leaves 'granted' or the
// error's name in `answer`, and start focus_when_shown() from on_setup because that script waits
// for focus. The app page hands its answer back through report, the outside page through its
// title.
TEST(MediaPermission, OnlyTheAppOriginMayCapture) {
    struct Case {
        const char* uri;
        bool allowed;
    } cases[] = {
        {"app://localhost/floating.html#/capture", true},
        {"app://localhost", true},
        {"app://localhost.evil/floating.html", false},
        {"app://localhost:8080/floating.html", false},
        {"http://127.0.0.1:3001/floating.html", false},
        {"https://substack.com/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::gtk::media_capture_allowed(c.uri), c.allowed) << c.uri;
}

// The page asks once it has the input focus (the engine holds requests of an
// unfocused page); the test gives the window the focus as a user's click would.
constexpr const char* kAsk =
    "await new Promise((r) => (document.hasFocus() ? r() : addEventListener('focus', r, {once: true})));"
    "const answer = await navigator.mediaDevices.getUserMedia({audio: true})"
    "  .then((s) => { s.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name);";

void focus_when_shown(const std::string& title) {
    // Detached because the lookup may wait up to its 15 second default, while setup has to return.
    // The title is captured by value since the thread outlives this call.
    std::thread([title] {
        if (unsigned long xid = find_x_window(title)) run_command("xdotool windowfocus --sync " + std::to_string(xid));
    }).detach();
}

TEST(MediaPermission, TheAppPageGetsTheMicrophone) {
    setenv("IVLO_MOCK_CAPTURE_DEVICES", "1", 1);
    TestApp t;
    t.assets->put("/index.html", app_page(std::string(kAsk) + "report(answer);", "<title>media-app</title>"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html", .title = "media-app"});
    t.on_setup = [](fw::App&) { focus_when_shown("media-app"); };
    ASSERT_EQ(t.run(60s), 0);
    EXPECT_EQ(t.reported, Json("granted"));
}

TEST(MediaPermission, AnOutsidePageIsRefused) {
    setenv("IVLO_MOCK_CAPTURE_DEVICES", "1", 1);
    LoopbackServer server;
    server.route("/outside.html",
                 "<!doctype html><title>media-outside</title><script>(async () => {" + std::string(kAsk) +
                     "document.title = 'answer:' + answer; })().catch((e) => { document.title = 'answer:' + e; });"
                     "</script>");
    TestApp t;
    std::string answer;
    fw::App handle;
    fw::WindowConfig cfg{.label = "outside", .url = server.url("/outside.html"), .title = "media-outside"};
    cfg.on_title_changed = [&](const std::string& title) {
        // Skips earlier titles such as "media-outside". From "answer:NotAllowedError", dropping
        // the 7 characters of the prefix leaves the error name.
        if (title.rfind("answer:", 0) != 0) return;
        answer = title.substr(7);
        handle.exit(0);
    };
    t.windows.push_back(cfg);
    t.on_setup = [&](fw::App& app) {
        // Kept because the title callback receives no App and needs one to end the run.
        handle = app;
        focus_when_shown("media-outside");
    };
    ASSERT_EQ(t.run(60s), 0);
    EXPECT_EQ(answer, "NotAllowedError");
}

}  // namespace
}  // namespace gtktest
