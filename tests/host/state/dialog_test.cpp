// save_downloaded_file with the real GTK dialog under Xvfb: the dialog shows
// over "main", the user's answer (played with xdotool) decides what is written,
// and a screenshot of the dialog is kept beside the test for a look.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "state_support.hpp"
#include "fw/dialogs.hpp"
#include "fw/gtk.hpp"
#include "host.hpp"
#include "support/shell.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using namespace ivlo::testing;
namespace fs = std::filesystem;

// A test hands with_dialog a file name, base64 data and a callback playing the user, and
// with_dialog keeps the test's thread in the app's loop. Meanwhile a driver thread polls for
// windows, makes the save call on a further thread, runs the callback and at last asks the loop to
// exit. What they find travels back through Scene and the returned answer, which are read after
// the driver is joined. The title below doubles as the search key for the main window, so no other
// window on the display may carry it.
constexpr const char* kMainTitle = "ivlo save dialog test main";

using support::run;

// Reads one decimal window id per line and stops at the first thing that is not a number, so no
// match or a failed search gives an empty list. The query reaches the shell as written: callers
// quote titles that hold spaces.
std::vector<unsigned long> visible_windows(const std::string& query) {
    std::vector<unsigned long> ids;
    std::istringstream in(run("xdotool search --onlyvisible " + query + " 2>/dev/null"));
    for (unsigned long id; in >> id;) ids.push_back(id);
    return ids;
}

struct Page : fw::AssetProvider {
    fw::AssetResponse serve(const std::string&) override {
        return {200, "text/html", "<!doctype html><title>main</title><body style='background:#2b6cb0'></body>", {}};
    }
};

// Filled in by the setup callback and then the driver, with no lock: starting and joining the
// driver orders the accesses. An id of 0 means the window was not found.
struct Scene {
    fw::App app;
    bool main_has_handle = false;
    unsigned long main_id = 0;
    unsigned long dialog_id = 0;
    // Declared last so that it is destroyed first: a future from std::async waits for its task,
    // which still uses `app`.
    std::future<Body> answer;
};

// Builds the app with "main" and the GTK dialogs, starts the save once main is
// up, finds the dialog, hands over to `user`, then ends the loop.
std::optional<Body> with_dialog(const std::string& name, const std::string& b64,
                                const std::function<void(Scene&)>& user, Scene* out = nullptr) {
    fw::Context ctx;
    ctx.assets = std::make_shared<Page>();
    fw::WindowConfig main;
    main.label = "main";
    main.title = kMainTitle;
    main.width = 900;
    main.height = 640;
    main.x = 360;  // off the corner where the dialog opens, so both show in the screenshot
    main.y = 120;
    main.visible = true;
    ctx.config.windows = {main};

    // These three are captured by reference in the setup callback and the driver, so they must
    // outlive the loop and the join below.
    Scene scene;
    std::optional<Body> result;
    std::thread driver;
    fw::Builder b;
    b.backend(fw::gtk::make_backend());
    b.plugin(fw::gtk::make_dialogs());
    b.setup([&](fw::App& app) {
        scene.app = app;
        auto w = app.get_window("main");
        scene.main_has_handle = w && w->native_handle() != nullptr;
        driver = std::thread([&, name, b64] {
            // 200 tries with 50 ms pauses give main about 10 seconds, plus the time of the
            // searches.
            for (int i = 0; i < 200 && scene.main_id == 0; ++i) {
                auto ids = visible_windows(fmt::format("--name '{}'", kMainTitle));
                if (!ids.empty()) scene.main_id = ids.front();
                else std::this_thread::sleep_for(50ms);
            }
            // The save waits for the user's answer, so it needs its own thread; the driver has to
            // stay free to find the dialog and press its keys.
            scene.answer =
                std::async(std::launch::async, [&, name, b64] { return save_downloaded_file(scene.app, name, b64); });
            for (int i = 0; i < 200 && scene.dialog_id == 0; ++i) {
                // The dialog belongs to this same process, so a visible window with our pid that
                // is not main is taken for it.
                for (auto id : visible_windows(fmt::format("--pid {}", getpid())))
                    if (id != scene.main_id) scene.dialog_id = id;
                if (scene.dialog_id == 0) std::this_thread::sleep_for(50ms);
            }
            if (scene.dialog_id) {
                std::this_thread::sleep_for(700ms);  // let it paint
                user(scene);
            }
            // With no answer in 10 seconds `result` stays empty, which the tests report as a
            // command that never answered.
            if (scene.answer.wait_for(10s) == std::future_status::ready) result = scene.answer.get();
            // Posted whether or not a dialog was found; otherwise run() below would not return and
            // the test would hang.
            scene.app.post([app = scene.app]() mutable { app.exit(0); });
        });
        return fw::ok();
    });
    auto app = b.build(std::move(ctx));
    if (!app.ok()) {
        ADD_FAILURE() << app.error().text;
        return std::nullopt;
    }
    app->run();
    driver.join();
    // Only the plain values are handed out; `app` and `answer` in the caller's Scene stay as they
    // were.
    if (out) {
        out->main_has_handle = scene.main_has_handle;
        out->main_id = scene.main_id;
        out->dialog_id = scene.dialog_id;
    }
    return result;
}

// Without a window argument the key command types into whatever has focus, so --sync first waits
// until the focus has moved.
void press(unsigned long window, const std::string& keys) {
    run(fmt::format("xdotool windowfocus --sync {} 2>/dev/null; xdotool key --delay 50 {}", window, keys));
}

std::string artifacts() {
    const char* d = std::getenv("IVLO_TEST_ARTIFACTS");
    return d ? d : ".";
}

TEST(SaveDialog, AppearsOverMainAndCancelAnswersNullAndWritesNothing) {
    std::string folder = fs::path(std::getenv("XDG_DATA_HOME")).parent_path() / "downloads";
    fs::create_directories(folder);
    fs::current_path(folder);  // where the dialog would save by default
    Scene seen;
    auto result = with_dialog(
        "report/final.pdf", "QUJD",
        [](Scene& s) {
            // The screenshot has to come before Escape, which takes the dialog away.
            std::string shot = artifacts() + "/save-dialog.png";
            run("import -window root " + shot);
            press(s.dialog_id, "Escape");
        },
        &seen);
    ASSERT_NE(seen.main_id, 0u) << "main never showed";
    ASSERT_NE(seen.dialog_id, 0u) << "no dialog appeared";
    ASSERT_TRUE(result) << "the command never answered";
    ASSERT_TRUE(result->ok()) << result->error().text;
    // Cancelling counts as success with a JSON null, not as an error.
    EXPECT_EQ(result->value(), fw::Json(nullptr));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(artifacts() + "/save-dialog.png"));
}

TEST(SaveDialog, IsParentedToMain) {
    Scene seen;
    std::string transient;
    auto result = with_dialog(
        "x.bin", "",
        [&](Scene& s) {
            // The property can be read only while the dialog exists, hence inside the callback.
            transient = run(fmt::format("xprop -id {} WM_TRANSIENT_FOR", s.dialog_id));
            press(s.dialog_id, "Escape");
        },
        &seen);
    ASSERT_NE(seen.dialog_id, 0u);
    ASSERT_TRUE(result && result->ok());
    if (!seen.main_has_handle) GTEST_SKIP() << "the backend gives \"main\" no native handle yet: " << transient;
    // xprop prints window ids in hex while xdotool gives decimal, so 6291459 is looked for as
    // 0x600003.
    EXPECT_NE(transient.find(fmt::format("{:#x}", seen.main_id)), std::string::npos) << transient;
}

TEST(SaveDialog, TheChosenPathGetsTheBytes) {
    std::string folder = fs::path(std::getenv("XDG_DATA_HOME")).parent_path() / "chosen";
    fs::create_directories(folder);
    std::string path = folder + "/saved-report.bin";
    auto result = with_dialog("report.pdf", "SGVsbG8sIHdvcmxkIQ==", [&](Scene& s) {
        // Selecting the suggested name first makes the typed path replace it instead of being
        // added to it.
        press(s.dialog_id, "ctrl+a");
        run(fmt::format("xdotool type --delay 20 '{}'", path));
        press(s.dialog_id, "Return");
    });
    ASSERT_TRUE(result) << "the command never answered";
    ASSERT_TRUE(result->ok()) << result->error().text;
    EXPECT_EQ(result->value(), fw::Json(path));
    EXPECT_EQ(slurp(path), std::optional<std::string>("Hello, world!"));
}

}  // namespace
}  // namespace ivlo
