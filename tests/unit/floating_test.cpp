// The floating windows: toggling openings, the capture seed, saved bounds,
// centring, the prewarm and the idle reaper, on virtual time.
#include <atomic>
#include <functional>
#include <map>

#include "capture.hpp"
#include "dispatcher.hpp"
#include "floating.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "main_window.hpp"
#include "state_support.hpp"
#include "tray.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using namespace ivlo::testing;
using fw::Json;

// Uses the work area as the full monitor area too, as these tests place windows by the work area.
// `work` is in physical pixels; dividing by `scale` gives logical ones.
fw::Monitor monitor(fw::Rect work, double scale, bool primary = false) {
    return fw::Monitor{"m", work.position, work.size, work, scale, primary};
}

// A base class rather than a member, so the virtual clock is installed before the members of the
// derived struct, the Harness among them, are built.
struct VirtualTime {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
};

// The states, the dispatcher and the window-event handler; one hidden main
// window. Host listeners record every event the openings emit.
struct Floating : VirtualTime {
    // Declared before the harness, so it already captures while the host starts and still exists
    // while the host is torn down.
    fw::log::CaptureSink sink;
    Harness h{false,
              [](fw::Builder& b) {
                  register_states(b);
                  b.invoke_handler(invoke_dispatcher);
                  b.on_window_event(window_event_handler);
              },
              [] {
                  fw::Context ctx;
                  fw::WindowConfig main;
                  main.label = "main";
                  main.visible = false;
                  ctx.config.windows = {main};
                  return ctx;
              }()};
    // Payloads by event name, in order of arrival. Indexing an event that was never emitted
    // creates an empty list, so the tests can ask for its size directly.
    std::map<std::string, std::vector<std::string>> emitted;

    Floating() {
        // The last-used entries are kept per label outside the app, so those of an earlier test in
        // the same process would carry over.
        for (const char* l : {"chat", "capture", "document"}) forget_floating_window(l);
        for (const char* e : {"chat-opened", "capture-opened", "document-opened"})
            h.app.listen(e, [this, e](const std::string& payload) { emitted[e].push_back(payload); });
    }
    void settle() { h.driver.settle(); }
    void advance(fw::Duration d) {
        // Moving the clock wakes sleepers, and settling then lets them run. A task that has not
        // reached its sleep yet would start waiting from the new time, which is why tests settle
        // after spawning one.
        clock->advance(d);
        settle();
    }
    // Returns a copy of the window's state, or nothing when it does not exist. The copy does not
    // follow later changes, so tests fetch it again after a step.
    std::optional<fw::headless::WindowState> win(const std::string& label) {
        if (!h.driver.exists(label)) return std::nullopt;
        return h.driver.window(label);
    }
    // Writes the JSON directly, without save_desktop_state, so a test can store bounds exactly as
    // it wants them read.
    void write_state(const Json& j) { put(state_path(kDesktopStateFile), j.dump()); }
    // Main shown and focused, so the floating window loses the focus.
    void focus_main() {
        (void)h.app.get_window("main")->show();
        h.driver.user_focus("main");
        settle();
    }
};

struct Opener {
    const char* label;
    const char* event;
    std::function<void(const fw::App&)> open;
};
// The order matters: the reaper tests pick from this list by index, 0 for chat, 1 for document and
// 2 for capture.
const Opener kOpeners[] = {
    {"chat", "chat-opened", open_floating_chat},
    {"document", "document-opened", open_floating_document},
    {"capture", "capture-opened", [](const fw::App& a) { open_floating_capture(a, "text"); }},
};

// Takes each window through four openings: built, hidden, shown again, and raised from behind
// main. Three of them announce, so the event count goes 1, 1, 2, 3.
TEST(FloatingOpen, OnlyAVisibleFocusedWindowIsHiddenEveryOtherOpeningShowsAndAnnounces) {
    for (const auto& o : kOpeners) {
        SCOPED_TRACE(o.label);
        Floating f;
        o.open(f.h.app);
        f.settle();
        auto w = f.win(o.label);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->visible && w->focused && w->always_on_top && w->skip_taskbar);
        EXPECT_FALSE(w->decorations);
        EXPECT_EQ(w->url, "app://localhost/floating.html");
        EXPECT_FALSE(w->cfg.minimizable || w->cfg.maximizable);
        EXPECT_EQ(w->cfg.background_color->a, 0);  // transparent
        ASSERT_EQ(f.emitted[o.event].size(), 1u);
        auto marked = floating_window_last_used(o.label);
        ASSERT_TRUE(marked);

        // Visible and focused: hidden, nothing announced, the entry untouched.
        f.advance(5s);
        o.open(f.h.app);
        f.settle();
        EXPECT_FALSE(f.win(o.label)->visible);
        EXPECT_EQ(f.emitted[o.event].size(), 1u);
        EXPECT_EQ(floating_window_last_used(o.label), marked);

        // Hidden: shown again. Visible without the focus: raised and announced.
        o.open(f.h.app);
        f.focus_main();
        // Confirms the starting point for the fourth opening. If the window were hidden or still
        // focused, a different branch would be tested.
        ASSERT_TRUE(f.win(o.label)->visible);
        ASSERT_FALSE(f.win(o.label)->focused);
        o.open(f.h.app);
        f.settle();
        EXPECT_TRUE(f.win(o.label)->focused);
        EXPECT_EQ(f.emitted[o.event].size(), 3u);
        EXPECT_GT(*floating_window_last_used(o.label), *marked);
        // Chat and document announce with a JSON null. Capture sends an object, which the seed
        // tests check.
        if (std::string(o.event) != "capture-opened") { EXPECT_EQ(f.emitted[o.event].back(), "null"); }
    }
}

TEST(FloatingOpen, AFailedBuildIsLoggedAndTheOpeningStopsQuietly) {
    Floating f;
    // The failed build must leave nothing behind: no event, no last-used entry, and no state that
    // stops the second attempt from building the window.
    f.h.driver.set_create_fails("chat", true);
    open_floating_chat(f.h.app);
    f.settle();
    EXPECT_TRUE(
        f.sink.contains(fw::log::Level::Warn, kLogFloating, "chat window create failed: window creation failed"));
    EXPECT_TRUE(f.emitted["chat-opened"].empty());
    EXPECT_FALSE(floating_window_last_used("chat"));
    f.h.driver.set_create_fails("chat", false);
    open_floating_chat(f.h.app);
    f.settle();
    EXPECT_TRUE(f.win("chat"));
}

TEST(FloatingOpen, AWindowTurnedOffTopmostIsTopmostAgainOnFocus) {
    Floating f;
    open_floating_document(f.h.app);
    f.settle();
    ASSERT_TRUE(f.h.app.get_window("document")->set_always_on_top(false).ok());
    f.focus_main();
    // Losing the focus does not restore the flag; the focus event that follows does, through the
    // window-event handler registered in Floating.
    EXPECT_FALSE(f.win("document")->always_on_top);
    f.h.driver.user_focus("document");
    f.settle();
    EXPECT_TRUE(f.win("document")->always_on_top);
}

TEST(CaptureSeed, ClipboardTextIsKeptUntrimmedWhenNotBlankAndTheStateIsCopied) {
    // `with_state` decides whether a token and an API address are there to be copied.
    // `want_initial` is the text expected both in the saved file and in the event.
    struct Case {
        const char* name;
        std::optional<std::string> clipboard;
        bool with_state;
        const char* mode;
        std::string want_initial;
    };
    const Case cases[] = {
        {"blanks around a word", "  word \n", true, "text", "  word \n"},
        {"only blanks and line breaks", " \r\n\t ", true, "link", ""},
        {"only Unicode blanks", "\u00a0\u2003\u3000", true, "text", ""},
        {"no text on the clipboard", std::nullopt, true, "link", ""},
        {"no desktop state file", "https://x.test/a", false, "link", "https://x.test/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Floating f;
        // Makes sure the case without a state file really has none.
        std::filesystem::remove(state_path(kDesktopStateFile));
        if (c.with_state) {
            DesktopState st;
            st.refresh_token = StoredToken{"tok"};
            st.api_base_url = "https://api.test";
            ASSERT_TRUE(save_desktop_state(f.h.app, st).ok());
        }
        f.h.driver.set_clipboard(c.clipboard);
        open_floating_capture(f.h.app, c.mode);
        f.settle();
        auto cfg = load_capture_config(f.h.app);
        ASSERT_TRUE(cfg.ok());
        // Token and address stay unset unless the desktop state supplied them; a missing file is a
        // normal case and must not be logged as a failed seed.
        CaptureConfig want{std::nullopt, std::nullopt, c.want_initial, c.mode};
        if (c.with_state) {
            want.refresh_token = StoredToken{"tok"};
            want.api_base_url = "https://api.test";
        }
        EXPECT_EQ(*cfg, want);
        ASSERT_EQ(f.emitted["capture-opened"].size(), 1u);
        EXPECT_EQ(f.emitted["capture-opened"][0], Json({{"initialValue", c.want_initial}, {"mode", c.mode}}).dump());
        EXPECT_FALSE(f.sink.contains_text("capture config seed failed"));
    }
    // Fixes the key order and the absence of blanks in the dumped payload, which the literal
    // strings in the following tests depend on.
    EXPECT_EQ(Json({{"initialValue", "a b"}, {"mode", "text"}}).dump(), R"({"initialValue":"a b","mode":"text"})");
}

TEST(CaptureSeed, EachOpeningReseedsButTheHidingToggleLeavesTheFileAlone) {
    Floating f;
    f.h.driver.set_clipboard("first");
    open_floating_capture(f.h.app, "text");
    f.settle();
    // Lost the focus without being hidden: the link shortcut reseeds and announces.
    f.focus_main();
    f.h.driver.set_clipboard("second");
    open_floating_capture(f.h.app, "link");
    f.settle();
    // The saved file and the event must agree on the mode, since the page can learn it from
    // either.
    EXPECT_EQ(load_capture_config(f.h.app)->mode, "link");
    EXPECT_EQ(f.emitted["capture-opened"].back(), R"({"initialValue":"second","mode":"link"})");
    // In front: the text shortcut hides it and switches nothing.
    auto inode = inode_of(state_path(kCaptureStateFile));
    f.h.driver.set_clipboard("third");
    open_floating_capture(f.h.app, "text");
    f.settle();
    EXPECT_FALSE(f.win("capture")->visible);
    // An unchanged inode shows that the file was not replaced with a new one. The clipboard
    // already holds "third" by now, so a reseed would have had something new to save.
    EXPECT_EQ(inode_of(state_path(kCaptureStateFile)), inode);
    EXPECT_EQ(f.emitted["capture-opened"].size(), 2u);
}

// The clipboard's text stays in the file only until the capture page has it:
// its config read rewrites the file without it (the token as stored), and a
// quit leaves none either way.
TEST(CaptureSeed, TheClipboardTextLeavesTheFileOnceThePageHasReadItAndAtQuit) {
    // Two ways for the text to go: the page's read removes it, or, if no read ever comes, quitting
    // does.
    for (bool page_reads : {true, false}) {
        SCOPED_TRACE(page_reads ? "the page reads it" : "the page never reads it");
        Floating f;
        DesktopState st;
        st.refresh_token = StoredToken{"tok"};
        ASSERT_TRUE(save_desktop_state(f.h.app, st).ok());
        f.h.driver.set_clipboard("my secret clip");
        open_floating_capture(f.h.app, "text");
        f.settle();
        const std::string file = state_path(kCaptureStateFile);
        // Stops the test if the text was not there to begin with; otherwise the later checks for
        // its absence would pass without proving anything.
        ASSERT_NE(slurp(file).value_or("").find("my secret clip"), std::string::npos)
            << "the seed never reached the file";
        if (page_reads) {
            auto got = f.h.driver.invoke("capture", "get_capture_config");
            // The command hands its work to a worker, so the answer needs pumping before it can be
            // read.
            ASSERT_TRUE(f.h.driver.pump_until([&] { return got->done(); }));
            ASSERT_TRUE(got->ok) << got->value.dump();
            EXPECT_EQ(got->value["initialValue"], "my secret clip");
            f.settle();
            // Compares the complete file: the initialValue key is gone rather than left as an
            // empty string, and token and mode are kept.
            EXPECT_EQ(Json::parse(slurp(file).value_or("null")), (Json{{"refreshToken", "tok"}, {"mode", "text"}}));
            // Read again, it answers the empty text.
            auto again = f.h.driver.invoke("capture", "get_capture_config");
            ASSERT_TRUE(f.h.driver.pump_until([&] { return again->done(); }));
            EXPECT_EQ(again->value["initialValue"], "");
        }
        quit_application(f.h.app);
        // Quitting finishes asynchronously; the exit code appears once it is through, and the file
        // is examined after that.
        ASSERT_TRUE(f.h.driver.pump_until([&] { return f.h.driver.exit_code().has_value(); }));
        f.settle();
        const std::string left = slurp(file).value_or("");
        EXPECT_EQ(left.find("my secret clip"), std::string::npos) << left;
        EXPECT_EQ(left.find("initialValue"), std::string::npos) << left;
        // Clearing the text at quit must not cost the stored token.
        EXPECT_EQ(load_capture_config(f.h.app)->refresh_token, StoredToken{"tok"});
    }
}

TEST(CaptureSeed, AFailedSaveIsLoggedAndTheWindowStillOpensWithTheCallersMode) {
    Floating f;
    // A plain file where the state folder belongs makes the save fail with "Not a directory",
    // whatever rights the tests run with.
    put(state_dir(), "not a folder");
    f.h.driver.set_clipboard("clip");
    open_floating_capture(f.h.app, "link");
    f.settle();
    EXPECT_TRUE(f.sink.contains(fw::log::Level::Warn, kLogCapture, "capture config seed failed: Not a directory"));
    EXPECT_TRUE(f.win("capture")->visible);
    ASSERT_EQ(f.emitted["capture-opened"].size(), 1u);
    // The announced text is empty although the clipboard held "clip": text that could not be saved
    // is not announced. The mode still comes from the caller.
    EXPECT_EQ(f.emitted["capture-opened"][0], R"({"initialValue":"","mode":"link"})");
}

TEST(CaptureSeed, AClipboardThatNeverAnswersOpensTheWindowAtOnceAndAnnouncesNoText) {
    Floating f;
    f.h.driver.set_clipboard("never delivered");
    // The clipboard has text but withholds it, so the seed has to give up after a bounded wait and
    // go on with an empty value.
    f.h.driver.set_clipboard_stalled(true);
    open_floating_capture(f.h.app, "link");
    // Shown by the opening itself, before any worker ran or the clipboard answered.
    auto w = f.win("capture");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->visible && w->focused);
    f.settle();
    ASSERT_EQ(f.emitted["capture-opened"].size(), 1u);
    EXPECT_EQ(f.emitted["capture-opened"][0], R"({"initialValue":"","mode":"link"})");
    EXPECT_EQ(f.h.driver.clipboard_requests(), 1u) << "one bounded request, no retry";
    EXPECT_EQ(load_capture_config(f.h.app)->initial_value, "");
    // The owner's late answer changes nothing.
    f.h.driver.set_clipboard_stalled(false);
    f.settle();
    EXPECT_EQ(load_capture_config(f.h.app)->initial_value, "");
    EXPECT_EQ(f.emitted["capture-opened"].size(), 1u);
    EXPECT_FALSE(f.sink.contains_text("capture config seed failed"));
}

TEST(CaptureSeed, QuickOpeningsSeedOneAtATimeAndTheLastModeWins) {
    Floating f;
    // Counts finished seeds, since the event is sent when a seed has ended. It is atomic so that
    // it can be read while the listener raises it.
    std::atomic<size_t> announced{0};
    f.h.app.listen("capture-opened", [&](const std::string&) { ++announced; });
    // Each seed then waits out its bound, so the two would overlap if they could.
    f.h.driver.set_clipboard_stalled(true);
    open_floating_capture(f.h.app, "text");
    // Main takes the focus, so the second opening shows rather than hides.
    (void)f.h.app.get_window("main")->show();
    f.h.driver.user_focus("main");
    open_floating_capture(f.h.app, "link");
    ASSERT_TRUE(f.h.driver.pump_until([&] {
        // Requests are issued on this thread, so the count cannot move while it is read.
        EXPECT_LE(f.h.driver.clipboard_requests(), announced.load() + 1)
            << "the second seed began before the first ended";
        return announced.load() == 2;
    }));
    f.settle();
    EXPECT_EQ(load_capture_config(f.h.app)->mode, "link");
    // Both openings are announced, in the order they were made, so the page ends up with the mode
    // that the file holds.
    EXPECT_EQ(f.emitted["capture-opened"], (std::vector<std::string>{R"({"initialValue":"","mode":"text"})",
                                                                     R"({"initialValue":"","mode":"link"})"}));
}

TEST(CaptureSeed, TheTokenIsCopiedAsStoredWithoutOpeningIt) {
    Floating f;
    // Sealed, but not with this user's key: opening it would fail, sealing anew would change it.
    DesktopState st;
    // The prefix marks the token as sealed, and the filler after it cannot be opened. Comparing
    // the stored form below therefore shows that it was copied unread.
    st.refresh_token = StoredToken{"ivlo-sealed:v1:" + std::string(64, 'A')};
    ASSERT_TRUE(save_desktop_state(f.h.app, st).ok());
    open_floating_capture(f.h.app, "text");
    f.settle();
    EXPECT_EQ(load_capture_config(f.h.app)->refresh_token, st.refresh_token);
    EXPECT_FALSE(f.sink.contains_text("capture config seed failed"));
}

TEST(FloatingBoundsUse, SavedBoundsAreUsedOnlyWhenTheirTopStripIsOnAMonitor) {
    // The numbers fit a probe at the middle of the saved width, a little below the top edge. For x
    // 1300 and width 1240 it lies at 1300 + 620 = 1920, just outside, as the right edge is
    // exclusive; with the clamped width of 1200 it would be 1900 and inside. At scale 2 the
    // 3840-pixel area is 1920 logical pixels wide, so 1800 + 300 = 2100 misses and 1500 + 300 =
    // 1800 hits.
    const fw::Rect work{{0, 0}, {1920, 1040}};
    struct Case {
        const char* name;
        std::vector<fw::Monitor> monitors;
        FloatingBounds saved;
        // A rejected position takes the saved size with it: the window then gets the default 640 x
        // 700, not the saved measurements.
        std::optional<fw::Position> want_pos;  // none: spec size, centred
        fw::Size want_size;
    };
    const Case cases[] = {
        {"clamped to the spec's range", {monitor(work, 1)}, {100, 100, 2000, 300}, fw::Position{100, 100}, {1200, 480}},
        {"mostly off screen, top strip on it",
         {monitor(work, 1)},
         {-500, 1000, 1200, 800},
         fw::Position{-500, 1000},
         {1200, 800}},
        {"probe on the work area's right edge", {monitor(work, 1)}, {1300, 0, 1240, 700}, std::nullopt, {640, 700}},
        {"probe below the work area", {monitor(work, 1)}, {0, 1030, 640, 700}, std::nullopt, {640, 700}},
        {"a disconnected monitor",
         {monitor({{1920, 0}, {1920, 1040}}, 1)},
         {100, 100, 640, 700},
         std::nullopt,
         {640, 700}},
        {"work area taken in logical pixels",
         {monitor({{0, 0}, {3840, 2080}}, 2)},
         {1800, 100, 600, 500},
         std::nullopt,
         {640, 700}},
        {"a scaled monitor's logical area",
         {monitor({{0, 0}, {3840, 2080}}, 2)},
         {1500, 1000, 600, 500},
         fw::Position{1500, 1000},
         {600, 500}},
        {"no monitors known", {}, {5000, 5000, 600, 500}, fw::Position{5000, 5000}, {600, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Floating f;
        f.h.driver.set_monitors(c.monitors);
        f.write_state(
            {{"floatingBounds",
              {{"chat", {{"x", c.saved.x}, {"y", c.saved.y}, {"width", c.saved.width}, {"height", c.saved.height}}}}}});
        open_floating_chat(f.h.app);
        f.settle();
        auto w = f.win("chat");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->cfg.width, c.want_size.width);
        EXPECT_EQ(w->cfg.height, c.want_size.height);
        // Centring and an explicit position exclude each other, so the flag is set exactly when no
        // position is expected.
        EXPECT_EQ(w->cfg.center, !c.want_pos);
        if (c.want_pos) {
            EXPECT_EQ(*w->cfg.x, c.want_pos->x);
            EXPECT_EQ(*w->cfg.y, c.want_pos->y);
        }
        // The limits come from the window's spec and hold whatever was saved: 2000 is cut to 1200
        // wide and 300 raised to 480 high.
        EXPECT_EQ(w->cfg.max_width, 1200);
        EXPECT_EQ(w->cfg.min_height, 480);
    }
}

TEST(FloatingBoundsUse, MovesAndResizesOfAVisibleWindowAreStoredUnderItsLabel) {
    Floating f;
    open_floating_document(f.h.app);
    f.settle();
    // The two events end up in one record: the move must keep the size just stored, giving {30,
    // 40, 500, 650}.
    f.h.driver.user_resize("document", {500, 650});
    f.h.driver.user_move("document", {30, 40});
    f.settle();  // stored at once: no time passes
    EXPECT_EQ(load_window_bounds(f.h.app, "document"), (FloatingBounds{30, 40, 500, 650}));
    // A zero size or a hidden window stores nothing.
    f.h.driver.user_resize("document", {0, 650});
    f.settle();
    open_floating_document(f.h.app);  // in front: hides it
    f.h.driver.user_move("document", {300, 400});
    f.settle();
    // Gives a delayed save the chance to appear before the stored bounds are compared again.
    f.advance(1s);
    EXPECT_EQ(load_window_bounds(f.h.app, "document"), (FloatingBounds{30, 40, 500, 650}));
}

// Positions are in physical pixels, so the 760 x 300 window is scaled first. At 1.5 it measures
// 1140 x 450, and in a 2560 x 1400 area that leaves (2560 - 1140) / 2 = 710 and (1400 - 450) / 2 =
// 475. Where the window is larger than the area the margin would be negative, (600 - 760) / 2 =
// -80, and the area's own corner is used instead.
TEST(FloatingBoundsUse, ACaptureOpeningResetsItsSizeAndCentresOnTheCursorsMonitor) {
    const auto left = monitor({{0, 0}, {1920, 1040}}, 1, true);
    const auto right = monitor({{1920, 0}, {2560, 1400}}, 1.5);
    struct Case {
        const char* name;
        std::vector<fw::Monitor> monitors;
        fw::Position cursor;
        fw::Position want;
    };
    const Case cases[] = {
        {"scale 1.5", {monitor({{0, 0}, {2560, 1400}}, 1.5)}, {5, 5}, {710, 475}},
        {"the monitor under the cursor", {left, right}, {2000, 10}, {1920 + 710, 475}},
        {"larger than the work area", {monitor({{10, 20}, {600, 200}}, 1)}, {11, 21}, {10, 20}},
        {"cursor and window on no monitor: the primary one", {right, left}, {-50, -50}, {580, 370}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Floating f;
        f.h.driver.set_monitors(c.monitors);
        f.h.driver.set_cursor(c.cursor);
        // Saved capture bounds that must have no effect: unlike chat and document, this window
        // returns to its spec size at each showing.
        f.write_state({{"floatingBounds", {{"capture", {{"x", 1}, {"y", 1}, {"width", 900}, {"height", 700}}}}}});
        open_floating_capture(f.h.app, "text");
        f.settle();
        // Moved and resized by the user, hidden, opened again: back to the spec size, centred.
        f.h.driver.user_resize("capture", {1000, 700});
        // Moves the window off all monitors, so that in the last case neither cursor nor window
        // can name one and the primary is taken, although it comes second in the list.
        f.h.driver.user_move("capture", {-3000, -3000});
        // The window is in front, so the first of these two openings hides it and the second shows
        // it again.
        open_floating_capture(f.h.app, "text");
        open_floating_capture(f.h.app, "text");
        f.settle();
        auto w = f.win("capture");
        ASSERT_TRUE(w && w->visible);
        EXPECT_EQ(w->size, (fw::Size{760, 300}));
        EXPECT_EQ(w->position, c.want);
    }
}

TEST(CapturePrewarm, BuildsTheCaptureWindowHiddenAfterThreeSecondsAndNothingElse) {
    Floating f;
    // Runs as a task of its own because it sleeps on the virtual clock; called directly, it would
    // block the thread that has to move that clock.
    fw::spawn([app = f.h.app] { prewarm_capture_window(app); });
    f.settle();  // asleep before the clock moves
    // 2999 ms and then 1 ms more pin the delay to exactly three seconds.
    f.advance(2999ms);
    EXPECT_FALSE(f.win("capture"));
    f.advance(1ms);
    auto w = f.win("capture");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->url, "app://localhost/floating.html");
    EXPECT_TRUE(f.emitted["capture-opened"].empty());
    // No capture file at all: prewarming does not read the clipboard into a seed, which waits for
    // a real opening.
    EXPECT_FALSE(slurp(state_path(kCaptureStateFile)));
    // Without an entry the window does not count as used, since nobody has opened it.
    EXPECT_FALSE(floating_window_last_used("capture"));
}

TEST(CapturePrewarm, AWindowOpenedBeforehandIsLeftAsItIs) {
    Floating f;
    fw::spawn([app = f.h.app] { prewarm_capture_window(app); });
    f.settle();  // asleep before the clock moves
    f.advance(1s);
    open_floating_capture(f.h.app, "link");
    f.settle();
    // Takes the clock to 6 s, past the moment at 3 s when the prewarm wakes and finds the window
    // already there.
    f.advance(5s);
    EXPECT_TRUE(f.win("capture")->visible);
    EXPECT_EQ(f.emitted["capture-opened"].size(), 1u);
}

// Opens the window and hides it again with the toggle.
void open_and_hide(Floating& f, const Opener& o) {
    // The first call leaves the window visible and focused, which is the state in which the second
    // call hides it.
    o.open(f.h.app);
    o.open(f.h.app);
    f.settle();
}

TEST(IdleReaper, HiddenChatAndDocumentGoAfterFifteenIdleMinutesVisibleOnesAndCaptureStay) {
    Floating f;
    // Capture is not among the labels passed in, so it survives although it is hidden as long as
    // chat.
    fw::spawn([app = f.h.app] { reap_idle_floating_windows(app, {"chat", "document"}); });
    f.settle();                     // asleep before the clock moves
    open_and_hide(f, kOpeners[0]);  // chat, hidden at 0 s
    kOpeners[1].open(f.h.app);      // document, stays visible
    open_and_hide(f, kOpeners[2]);  // capture, hidden
    f.settle();
    // Chat was last used at 0 s, so the pass at 840 s finds it 60 s short of the 900 s limit.
    f.advance(840s);  // passes at 60 … 840 s: all spared
    EXPECT_TRUE(f.win("chat"));
    f.advance(60s);  // the pass at 900 s
    EXPECT_FALSE(f.win("chat"));
    // The entry goes with the window, so a later chat window does not inherit the old age.
    EXPECT_FALSE(floating_window_last_used("chat"));
    f.advance(3600s);
    EXPECT_TRUE(f.win("document"));
    EXPECT_TRUE(f.win("capture"));
    // The next opening builds chat anew at its saved bounds.
    put(state_path(kDesktopStateFile),
        Json({{"floatingBounds", {{"chat", {{"x", 50}, {"y", 60}, {"width", 700}, {"height", 600}}}}}}).dump());
    open_floating_chat(f.h.app);
    f.settle();
    ASSERT_TRUE(f.win("chat"));
    EXPECT_EQ(f.win("chat")->position, (fw::Position{50, 60}));
    // One event from the first opening and one from the rebuilt window; the toggle that hid chat
    // in between sent none.
    EXPECT_EQ(f.emitted["chat-opened"].size(), 2u);
}

TEST(IdleReaper, APassSparesWhatIsVisibleUnknownOrYoungAndLeavesAbsentWindowsEntries) {
    Floating f;
    const std::vector<std::string> labels{"chat", "document"};
    open_and_hide(f, kOpeners[1]);  // document hidden, entry at 0 s
    // Calls single passes directly, without the reaper's sleep, to test the limit to the second:
    // spared at 899 s, gone at 900 s.
    f.advance(899s);
    reap_idle_pass(f.h.app, labels);
    EXPECT_TRUE(f.win("document"));  // 899 s old: spared
    f.advance(1s);
    reap_idle_pass(f.h.app, labels);
    EXPECT_FALSE(f.win("document"));

    // No chat window: its old entry stays in place.
    mark_floating_window_used("chat");
    auto entry = floating_window_last_used("chat");
    f.advance(2000s);
    reap_idle_pass(f.h.app, labels);
    // At 2000 s the entry is far past the limit, but a pass acts on windows, and without one it
    // leaves the entry alone.
    EXPECT_EQ(floating_window_last_used("chat"), entry);

    // Hidden without an entry, or with a visibility query that fails: the
    // entry is set to now and the window spared.
    open_and_hide(f, kOpeners[0]);
    forget_floating_window("chat");
    reap_idle_pass(f.h.app, labels);
    // An exact comparison works because the virtual clock stands still between the pass and this
    // line.
    EXPECT_EQ(floating_window_last_used("chat"), fw::clock().steady_now());
    // Past the limit again, so the window would be closed if the failed query were taken to mean
    // hidden.
    f.advance(1000s);
    f.h.driver.fail_call("chat", "is_visible");
    reap_idle_pass(f.h.app, labels);
    EXPECT_TRUE(f.win("chat"));
    // The fresh entry restarts the idle time, so one failed query postpones the closing by a full
    // period.
    EXPECT_EQ(floating_window_last_used("chat"), fw::clock().steady_now());
}

}  // namespace
}  // namespace ivlo
