// The desktop-state record: reading rules, the update operations and their
// skip rules, the updates handed to a worker, shortcut migration, and concurrent updates.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fw/runtime.hpp"

#include "fw/log.hpp"
#include "state.hpp"
#include "state_support.hpp"

namespace ivlo {
namespace {

using namespace ivlo::testing;
namespace fs = std::filesystem;

// Runs one table of texts twice, first through the parser for the exact error, then through a file
// load, where the same faults become defaults and one warning. The update tests put a record in
// place, call an operation and compare the inode before and after, since a save puts a new file in
// the old one's place. Further tests check that two threads lose no change and that the worker
// keeps the order of the calls. The shortcut rule at the end is a plain function and touches no
// file.
const fw::App kNoApp;

struct ReadCase {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
    // Left empty when reading without an error is all that matters, as in the 128-level case.
    // Calling an empty std::function would throw, so the loop tests it first.
    std::function<void(const DesktopState&)> check = {};
};

// Each bracket opened is also closed, so nested(2) is `[[]]` and only its depth can be at fault.
// The object around it adds one level: nested(127) makes 128 and is read, nested(128) makes 129
// and is refused at its last opening bracket, column 5 + 128 = 133.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<ReadCase>& read_cases() {
    static const std::vector<ReadCase> cases = {
        {"unknown keys are skipped", R"({"theme":{"deep":[1,{"x":null}]},"chatShortcut":"Alt+Shift+C"})", nullptr,
         [](const DesktopState& st) {
             // Comparing with a whole default record plus one field also proves that the skipped
             // `theme` left no trace in another field.
             DesktopState want;
             want.chat_shortcut = "Alt+Shift+C";
             EXPECT_EQ(st, want);
         }},
        {"null means not set",
         R"({"refreshToken":null,"windowWidth":null,"floatingBounds":null,"substackReconnectLanes":null})", nullptr,
         [](const DesktopState& st) { EXPECT_EQ(st, DesktopState{}); }},
        {"any number where a float is expected", R"({"windowWidth":1200,"windowHeight":-3})", nullptr,
         [](const DesktopState& st) {
             // An integer in the text is taken as a float, and no range is enforced: -3 is kept as
             // a height.
             EXPECT_EQ(st.window_width, std::optional<double>(1200.0));
             EXPECT_EQ(st.window_height, std::optional<double>(-3.0));
         }},
        {"a bounds key given twice keeps the later value",
         R"({"floatingBounds":{"chat":{"x":1,"y":2,"width":3,"height":4},"chat":{"x":5,"y":6,"width":7,"height":8,"z":0}}})",
         nullptr,
         [](const DesktopState& st) {
             ASSERT_TRUE(st.floating_bounds);
             // The repeat is allowed because the keys here are map entries, while a repeated
             // record key or bounds member is a fault. The extra `z` is skipped.
             EXPECT_EQ(st.floating_bounds->at("chat"), (FloatingBounds{5, 6, 7, 8}));
         }},
        {"white space may follow", "{\"updateRelaunchAt\":18446744073709551615} \t\r\n", nullptr,
         [](const DesktopState& st) { EXPECT_EQ(st.update_relaunch_at, std::optional<uint64_t>(UINT64_MAX)); }},
        {"escapes and surrogate pairs", R"({"chatShortcut":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000"})", nullptr,
         [](const DesktopState& st) {
             // The escapes give 2 bytes for the accented letter, 4 for the surrogate pair and 8
             // for the single characters, 14 in all. The NUL is added as a counted string of one,
             // since a C string constructor would stop at it.
             EXPECT_EQ(st.chat_shortcut,
                       std::optional<std::string>(std::string("\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t", 14) +
                                                  std::string(1, '\0')));
         }},
        {"128 levels of nesting in all", "{\"x\":" + nested(127) + "}", nullptr},

        {"a text where a float is expected", R"({"windowWidth":"wide"})",
         "invalid type: string \"wide\", expected f64 at line 1 column 21"},
        {"bounds without height", R"({"floatingBounds":{"chat":{"x":1,"y":2,"width":3}}})",
         "missing field `height` at line 1 column 49"},
        {"a record key given twice", R"({"apiBaseUrl":"a","apiBaseUrl":"b"})",
         "duplicate field `apiBaseUrl` at line 1 column 31"},
        {"a bounds member given twice", R"({"floatingBounds":{"chat":{"x":1,"x":2}}})",
         "duplicate field `x` at line 1 column 37"},
        {"null where a bounds number is expected",
         R"({"floatingBounds":{"chat":{"x":null,"y":2,"width":3,"height":4}}})",
         "invalid type: null, expected f64 at line 1 column 35"},
        {"bounds that are not a map", R"({"floatingBounds":[]})",
         "invalid type: sequence, expected a map at line 1 column 19"},
        {"a negative marker time", R"({"updateRelaunchAt":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {"a fractional marker time", R"({"updateRelaunchAt":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
        {"a marker time beyond 64 bits", R"({"updateRelaunchAt":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 40"},
        {"a lane that is not a text", R"({"substackReconnectLanes":["session",1]})",
         "invalid type: integer `1`, expected a string at line 1 column 38"},
        {"a flag that is a text", R"({"windowMaximized":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
        {"a list instead of the record", "[]",
         "invalid type: sequence, expected struct DesktopState at line 1 column 1"},
        {"blanks and newlines only", "  \n \n", "EOF while parsing a value at line 3 column 0"},
        {"something after the record", "{}\n x", "trailing characters at line 2 column 2"},
        {"an unclosed record", "{\"chatShortcut\":\"a\"", "EOF while parsing an object at line 1 column 19"},
        {"a trailing comma", R"({"chatShortcut":"a",})", "trailing comma at line 1 column 21"},
        {"a missing colon", R"({"chatShortcut" "a"})", "expected `:` at line 1 column 17"},
        {"a key that is not a text", R"({1:2})", "key must be a string at line 1 column 2"},
        {"members without a comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"elements without a comma", R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"a misspelt literal", R"({"a":nul})", "expected ident at line 1 column 9"},
        {"a leading zero", R"({"a":01})", "invalid number at line 1 column 7"},
        {"a number too large", R"({"windowWidth":1e400})", "number out of range at line 1 column 20"},
        {"a raw newline in a text", "{\"a\":\"x\ny\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"a bad escape", R"({"a":"\x"})", "invalid escape at line 1 column 8"},
        {"a lone surrogate", R"({"a":"\ud800x"})", "unexpected end of hex escape at line 1 column 13"},
        {"bytes that are not UTF-8", "{\"a\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 7"},
        {"an overlong encoding", "{\"a\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 7"},
        {"129 levels of nesting in all", "{\"x\":" + nested(128) + "}",
         "recursion limit exceeded at line 1 column 133"},
    };
    return cases;
}

TEST(DesktopStateReader, ReadsOrNamesTheFirstFault) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.name);
        auto st = parse_desktop_state(c.text);
        if (!c.error) {
            ASSERT_TRUE(st.ok()) << st.error().text;
            if (c.check) c.check(*st);
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text, c.error);
    }
}

TEST(DesktopStateReader, ACorruptFileLoadsAsDefaultsWithOneWarningAndStaysUntilTheNextSave) {
    for (const auto& c : read_cases()) {
        if (!c.error) continue;
        SCOPED_TRACE(c.name);
        put(state_path(kDesktopStateFile), c.text);
        fw::log::CaptureSink sink;
        auto st = load_desktop_state(kNoApp);
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(*st, DesktopState{});
        auto rs = sink.records();
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].level, fw::log::Level::Warn);
        EXPECT_EQ(rs[0].target, "ombrel_desktop_lib::state");
        EXPECT_EQ(rs[0].message, fmt::format("desktop-state.json is corrupt ({}); using defaults", c.error));
        EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), c.text);
    }
    // The next update replaces it.
    ASSERT_TRUE(persist_main_window_fullscreen(kNoApp, true).ok());
    // The last case's corrupt text is still in place when the update runs. Since it reads as
    // defaults, only the key that was set comes out.
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), "{\n  \"windowFullscreen\": true\n}");
}

// Zero bytes count as no record at all, unlike the blanks in the table, which are a fault and
// warn.
TEST(DesktopStateReader, AnEmptyFileIsAbsentWithoutAWarning) {
    put(state_path(kDesktopStateFile), "");
    fw::log::CaptureSink sink;
    EXPECT_EQ(*load_desktop_state(kNoApp), DesktopState{});
    EXPECT_TRUE(sink.records().empty());
}

TEST(DesktopStateReader, KeysItDoesNotKnowAreDroppedByTheNextSave) {
    put(state_path(kDesktopStateFile), R"({"futureKey":[1,2],"windowWidth":900})");
    ASSERT_TRUE(persist_main_window_maximized(kNoApp).ok());
    // The record holds only the fields it knows, so a load followed by a save loses the rest. 900
    // comes back as 900.0 because floats are written with a fraction, and windowFullscreen stays
    // absent: setting maximized does not touch it.
    EXPECT_EQ(*slurp(state_path(kDesktopStateFile)), "{\n  \"windowWidth\": 900.0,\n  \"windowMaximized\": true\n}");
}

struct UpdateCase {
    const char* name;
    const char* before;  // file content, or nullptr for no file
    std::function<fw::Status()> op;
    bool writes;
    const char* after;  // compact JSON of the record afterwards
};

TEST(DesktopStateUpdates, ChangeWhatTheySayAndSkipWritesThatChangeNothing) {
    const FloatingBounds b{10, 20, 300, 400};
    // The skip compares with what is stored: absent differs from false, and an absent list differs
    // from an empty one, so both of those changes are written. Setting the size is the exception,
    // as it writes even the same numbers.
    const std::vector<UpdateCase> cases = {
        {"size clears both flags to false", R"({"windowMaximized":true,"windowFullscreen":true})",
         [] { return persist_main_window_size(kNoApp, 1280, 720.5); }, true,
         R"({"windowFullscreen":false,"windowHeight":720.5,"windowMaximized":false,"windowWidth":1280.0})"},
        {"size always writes",
         R"({"windowWidth":1280,"windowHeight":720,"windowFullscreen":false,"windowMaximized":false})",
         [] { return persist_main_window_size(kNoApp, 1280, 720); }, true,
         R"({"windowFullscreen":false,"windowHeight":720.0,"windowMaximized":false,"windowWidth":1280.0})"},
        {"maximized when already", R"({"windowMaximized":true})", [] { return persist_main_window_maximized(kNoApp); },
         false, R"({"windowMaximized":true})"},
        {"maximized from false", R"({"windowMaximized":false})", [] { return persist_main_window_maximized(kNoApp); },
         true, R"({"windowMaximized":true})"},
        {"fullscreen false over absent writes", "{}", [] { return persist_main_window_fullscreen(kNoApp, false); },
         true, R"({"windowFullscreen":false})"},
        {"fullscreen equal", R"({"windowFullscreen":true})",
         [] { return persist_main_window_fullscreen(kNoApp, true); }, false, R"({"windowFullscreen":true})"},
        {"fullscreen off", R"({"windowFullscreen":true})", [] { return persist_main_window_fullscreen(kNoApp, false); },
         true, R"({"windowFullscreen":false})"},
        {"bounds the same", R"({"floatingBounds":{"chat":{"x":10,"y":20,"width":300,"height":400}}})",
         [b] { return store_window_bounds(kNoApp, "chat", b); }, false,
         R"({"floatingBounds":{"chat":{"height":400.0,"width":300.0,"x":10.0,"y":20.0}}})"},
        {"bounds with one coordinate changed",
         R"({"floatingBounds":{"chat":{"x":10,"y":20,"width":300,"height":400}}})",
         [b] {
             return store_window_bounds(kNoApp, "chat", {b.x, b.y, b.width, 401});
         },
         true, R"({"floatingBounds":{"chat":{"height":401.0,"width":300.0,"x":10.0,"y":20.0}}})"},
        {"bounds for a new key keep the others", R"({"floatingBounds":{"chat":{"x":1,"y":2,"width":3,"height":4}}})",
         [b] { return store_window_bounds(kNoApp, "document", b); }, true,
         R"({"floatingBounds":{"chat":{"height":4.0,"width":3.0,"x":1.0,"y":2.0},"document":{"height":400.0,"width":300.0,"x":10.0,"y":20.0}}})"},
        {"bounds into a file without any", nullptr, [b] { return store_window_bounds(kNoApp, "capture", b); }, true,
         R"({"floatingBounds":{"capture":{"height":400.0,"width":300.0,"x":10.0,"y":20.0}}})"},
        {"no lanes over none", "{}", [] { return persist_substack_reconnect_lanes(kNoApp, {}); }, false, "{}"},
        {"no lanes removes the key", R"({"substackReconnectLanes":["session"]})",
         [] { return persist_substack_reconnect_lanes(kNoApp, {}); }, true, "{}"},
        {"no lanes over a stored empty list", R"({"substackReconnectLanes":[]})",
         [] { return persist_substack_reconnect_lanes(kNoApp, {}); }, true, "{}"},
        {"the same single lane", R"({"substackReconnectLanes":["session"]})",
         [] { return persist_substack_reconnect_lanes(kNoApp, {"session"}); }, false,
         R"({"substackReconnectLanes":["session"]})"},
        {"the same lanes in another order", R"({"substackReconnectLanes":["session","bookmarks"]})",
         [] {
             // Lanes are compared as a list, so the same two names in another order count as a
             // change and the new order is kept.
             return persist_substack_reconnect_lanes(kNoApp, {"bookmarks", "session"});
         },
         true, R"({"substackReconnectLanes":["bookmarks","session"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_dir());
        if (c.before) put(state_path(kDesktopStateFile), c.before);
        // Must be read before the operation. A save brings in a new file by replacement, so a
        // changed inode shows a write even when the content comes out equal, as in `size always
        // writes`.
        ino_t before = inode_of(state_path(kDesktopStateFile));
        auto s = c.op();
        ASSERT_TRUE(s.ok()) << s.error().text;
        EXPECT_EQ(inode_of(state_path(kDesktopStateFile)) != before, c.writes);
        EXPECT_EQ(desktop_state_to_json(*load_desktop_state(kNoApp), std::nullopt), fw::Json::parse(c.after));
    }
}

// NaN and infinity have no JSON form. The refusal comes before the file is replaced, so the record
// from before must still load.
TEST(DesktopStateUpdates, NumbersThatAreNotFiniteAreRefusedAndNothingIsWritten) {
    put(state_path(kDesktopStateFile), R"({"floatingBounds":{"chat":{"x":1,"y":2,"width":3,"height":4}}})");
    ino_t before = inode_of(state_path(kDesktopStateFile));
    EXPECT_EQ(store_window_bounds(kNoApp, "chat", {NAN, 2, 3, 4}).error().text,
              "floatingBounds.chat is not a finite number");
    // The height of 600 is fine, yet it is not stored on its own: one bad number refuses the whole
    // update.
    EXPECT_EQ(persist_main_window_size(kNoApp, INFINITY, 600).error().text, "windowWidth is not a finite number");
    EXPECT_EQ(inode_of(state_path(kDesktopStateFile)), before);
    EXPECT_EQ(load_window_bounds(kNoApp, "chat"), (FloatingBounds{1, 2, 3, 4}));
}

TEST(DesktopStateUpdates, WindowBoundsAreFoundByTheirExactKeyOnly) {
    ASSERT_TRUE(store_window_bounds(kNoApp, "chat", {1, 2, 3, 4}).ok());
    EXPECT_EQ(load_window_bounds(kNoApp, "chat"), (FloatingBounds{1, 2, 3, 4}));
    EXPECT_EQ(load_window_bounds(kNoApp, "Chat"), std::nullopt);
    EXPECT_EQ(load_window_bounds(kNoApp, "chat "), std::nullopt);
}

// Each update loads the record, changes it and saves it whole. If two could overlap, the later
// save would put back the other thread's old counter, and one total would end below 150.
TEST(DesktopStateUpdates, TwoThreadsUpdatingDifferentKeysLoseNothing) {
    constexpr int kRounds = 150;
    auto bump = [](const std::string& key) {
        for (int i = 0; i < kRounds; ++i) {
            auto s = update_desktop_state(kNoApp, [&](DesktopState& st) {
                if (!st.floating_bounds) st.floating_bounds.emplace();
                // `operator[]` adds a missing key with x at 0, so after n rounds x is n.
                auto& b = (*st.floating_bounds)[key];
                b.x += 1;
                return true;
            });
            // ASSERT returns from the lambda only, so a failure ends this thread's rounds and not
            // the test; the totals below would then fall short.
            ASSERT_TRUE(s.ok()) << s.error().text;
        }
    };
    std::thread a(bump, "chat"), b(bump, "document");
    a.join();
    b.join();
    auto st = load_desktop_state(kNoApp);
    ASSERT_TRUE(st.ok() && st->floating_bounds);
    EXPECT_EQ(st->floating_bounds->at("chat").x, kRounds);
    EXPECT_EQ(st->floating_bounds->at("document").x, kRounds);
}

TEST(DesktopStateUpdates, LaterUpdatesRunOnAWorkerInTheOrderGivenAndFailuresAreLogged) {
    constexpr int kSaves = 60;
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_caller{0};
    // As a window's configure events: many quick saves of the same key, the last must stay.
    for (int i = 1; i <= kSaves; ++i)
        update_desktop_state_later(
            kNoApp,
            [&, i](DesktopState& st) {
                // The callback holds the locals by reference, which works only because wait_idle
                // runs before they go out of scope; `i` is copied, as it changes with each turn of
                // the loop.
                if (std::this_thread::get_id() == caller) ++on_caller;
                if (!st.floating_bounds) st.floating_bounds.emplace();
                (*st.floating_bounds)["chat"] = {double(i), 0, 640, 480};
                // The width counts the callbacks that ran, while the chat x records which one ran
                // last. A final 60 in both means that none was dropped or merged and that the last
                // call came last.
                st.window_width = st.window_width.value_or(0) + 1;
                return true;
            },
            "saving the chat bounds", "ombrel_desktop_lib::floating");
    ASSERT_TRUE(fw::wait_idle());
    EXPECT_EQ(on_caller, 0);
    EXPECT_EQ(load_window_bounds(kNoApp, "chat"), (FloatingBounds{kSaves, 0, 640, 480}));
    EXPECT_EQ(load_desktop_state(kNoApp)->window_width, std::optional<double>(kSaves));

    // A folder under the file's name makes the next load fail. The failure happens on the worker,
    // so it is looked for as a warning with the label and target given in the call.
    fs::remove(state_path(kDesktopStateFile));
    fs::create_directories(state_path(kDesktopStateFile));
    fw::log::CaptureSink sink;
    update_desktop_state_later(
        kNoApp, [](DesktopState&) { return true; }, "saving the main window size", "ombrel_desktop_lib::main_window");
    // The warning is logged by the worker, so the sink may be looked at only once the worker is
    // idle.
    ASSERT_TRUE(fw::wait_idle());
    EXPECT_TRUE(sink.contains(fw::log::Level::Warn, "ombrel_desktop_lib::main_window",
                              "saving the main window size failed: Is a directory"));
}

TEST(ShortcutMigration, OnlyTheOldModShiftDefaultBecomesTheNewDefault) {
    struct Case {
        // Absent and empty are different: nullopt takes the fallback, while an empty text is a
        // stored choice and stays empty.
        std::optional<std::string> stored;
        const char* fallback;
        const char* want;
    };
    // What counts as the old default follows from the fallback: `Alt+Shift+E` stands for an old
    // `Mod+Shift+E`, and `Mod+Shift+X` is left alone when the fallback ends in K. Trimming and
    // case folding serve only the comparison; a text that does not match comes back byte for byte,
    // spaces included.
    const Case cases[] = {
        {std::nullopt, "Alt+Shift+K", "Alt+Shift+K"},
        {"Mod+Shift+K", "Alt+Shift+K", "Alt+Shift+K"},
        {" mod+shift+k ", "Alt+Shift+K", "Alt+Shift+K"},
        {"\xE2\x80\x83MOD+SHIFT+K\t", "Alt+Shift+K", "Alt+Shift+K"},  // an em space is white space too
        {"Mod+Shift+X", "Alt+Shift+K", "Mod+Shift+X"},
        {"Ctrl+Alt+K", "Alt+Shift+K", "Ctrl+Alt+K"},
        {"", "Alt+Shift+K", ""},
        {" Ctrl+K ", "Alt+Shift+K", " Ctrl+K "},  // kept untrimmed
        {"Mod+Shift+KK", "Alt+Shift+K", "Mod+Shift+KK"},
        {"Mod+Shift+K", "Ctrl+Shift+K", "Mod+Shift+K"},  // only "Alt+Shift+" defaults migrate
        {"Mod+Shift+E", "Alt+Shift+E", "Alt+Shift+E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        EXPECT_EQ(migrate_default_shortcut(c.stored, c.fallback), c.want);
    }
}

}  // namespace
}  // namespace ivlo
