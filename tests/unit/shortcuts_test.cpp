// The shortcut text form and the registration of the five bindings on a model grabber.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "shortcuts.hpp"
#include "state.hpp"

namespace ivlo {
namespace {

using fw::Shortcut;
using fw::log::Level;
namespace fs = std::filesystem;
// Single modifier bits, joined with |. `A | S` is the same mask whatever order the text names the
// modifiers in.
constexpr uint8_t C = fw::kShortcutControl, A = fw::kShortcutAlt, S = fw::kShortcutShift;

// One row of the parser table. A non-empty code expects success and leaves `message` unused; an
// empty one expects an error and leaves `mods` unused.
struct ParseCase {
    const char* text;
    uint8_t mods;
    const char* code;     // empty: an error
    const char* message;  // the error's message
};

// Case, modifier order and blanks around a token, the no-break space included, make no difference,
// and repeated modifiers collapse: `Ctrl+Alt+Control+K` gives C | A. Some punctuation keys are
// accepted as words only, so `minus` parses and `-` does not. Errors name the first bad token from
// the left: `Alt+Foo+` reports `Foo`, not the empty token after it. A second key is refused before
// it is looked up, so `Alt+K+ Foo ` reports too many keys although `Foo` is unknown. The quoted
// token is trimmed, while the quoted text is left as given.
const ParseCase kParseCases[] = {
    {"Alt+Shift+K", A | S, "KeyK", ""},
    {"alt+shift+k", A | S, "KeyK", ""},
    {"ALT+SHIFT+K", A | S, "KeyK", ""},
    {"Shift+Alt+K", A | S, "KeyK", ""},
    {" Alt\t+ Shift +\u00a0K ", A | S, "KeyK", ""},
    {"Ctrl+Alt+Control+K", C | A, "KeyK", ""},
    {"Mod+Cmd+Command+Opt+Option+7", C | A, "Digit7", ""},
    {"Alt+K+Shift", A | S, "KeyK", ""},
    {"Alt+Delete", A, "Backspace", ""},
    {"Alt+backspace", A, "Backspace", ""},
    {"Ctrl+'", C, "Quote", ""},
    {"Ctrl+\\", C, "Backslash", ""},
    {"Ctrl+[", C, "BracketLeft", ""},
    {"Ctrl+rightbracket", C, "BracketRight", ""},
    {"Ctrl+grave", C, "Backquote", ""},
    {"Ctrl+Equals", C, "Equal", ""},
    {"Ctrl+minus", C, "Minus", ""},
    {"Ctrl+ArrowUp", C, "ArrowUp", ""},
    {"Ctrl+left", C, "ArrowLeft", ""},
    {"Ctrl+Return", C, "Enter", ""},
    {"Ctrl+Esc", C, "Escape", ""},
    {"Ctrl+Space", C, "Space", ""},
    {"Ctrl+Tab", C, "Tab", ""},
    {"Ctrl+0", C, "Digit0", ""},
    {"Alt+Shift", 0, "", "no key in `Alt+Shift`"},
    {"K", 0, "", "shortcut `K` needs at least one modifier"},
    {"", 0, "", "empty token in ``"},
    {"Alt++K", 0, "", "empty token in `Alt++K`"},
    {"Alt+K+", 0, "", "empty token in `Alt+K+`"},
    {"Alt+Foo+", 0, "", "unknown key `Foo` in `Alt+Foo+`"},
    {"Alt+K+J", 0, "", "more than one key in `Alt+K+J` (already have one, got `J`)"},
    {"Alt+K+ Foo ", 0, "", "more than one key in `Alt+K+ Foo ` (already have one, got `Foo`)"},
    {"Alt+F1", 0, "", "unknown key `F1` in `Alt+F1`"},
    {"Meta+K", 0, "", "unknown key `Meta` in `Meta+K`"},
    {"Win+K", 0, "", "unknown key `Win` in `Win+K`"},
    {"Super+K", 0, "", "unknown key `Super` in `Super+K`"},
    {"Alt+Home", 0, "", "unknown key `Home` in `Alt+Home`"},
    {"Alt+-", 0, "", "unknown key `-` in `Alt+-`"},
    {"Alt+=", 0, "", "unknown key `=` in `Alt+=`"},
    {"Alt+`", 0, "", "unknown key ``` in `Alt+``"},
    {"Alt+Ä", 0, "", "unknown key `Ä` in `Alt+Ä`"},
};

TEST(ShortcutText, ParsesTheWordTablesAndNamesTheFirstBadToken) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        ShortcutParse p = parse_shortcut(c.text);
        // Looks at the first character, so an empty code takes the error branch.
        if (*c.code) {
            ASSERT_TRUE(p.ok()) << p.error.text();
            EXPECT_EQ(*p.shortcut, (Shortcut{c.mods, c.code}));
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error.message, c.message);
            // text() is the message behind a fixed prefix; the binding warnings tested further
            // down embed this longer form.
            EXPECT_EQ(p.error.text(), std::string("shortcut parse error: ") + c.message);
        }
    }
}

// The desktop portal's trigger for every key word: symbol names on a US layout,
// which name the same keys as the positions for the portal's preference.
TEST(ShortcutText, EveryKeyWordBecomesAPortalTrigger) {
    // Modifiers come out in a fixed order whatever the input had: `Shift+Ctrl+Alt+z` becomes
    // `CTRL+ALT+SHIFT+z`. Letters come out in lower case, and `delete` ends as `BackSpace` because
    // the parser already maps it to the Backspace key.
    const std::pair<const char*, const char*> cases[] = {
        {"Alt+Shift+K", "ALT+SHIFT+k"}, {"Shift+Ctrl+Alt+z", "CTRL+ALT+SHIFT+z"},
        {"Ctrl+0", "CTRL+0"},           {"Ctrl+9", "CTRL+9"},
        {"Ctrl+'", "CTRL+apostrophe"},  {"Ctrl+,", "CTRL+comma"},
        {"Ctrl+.", "CTRL+period"},      {"Ctrl+/", "CTRL+slash"},
        {"Ctrl+;", "CTRL+semicolon"},   {"Ctrl+[", "CTRL+bracketleft"},
        {"Ctrl+\\", "CTRL+backslash"},  {"Ctrl+]", "CTRL+bracketright"},
        {"Ctrl+grave", "CTRL+grave"},   {"Ctrl+minus", "CTRL+minus"},
        {"Ctrl+equal", "CTRL+equal"},   {"Ctrl+up", "CTRL+Up"},
        {"Ctrl+down", "CTRL+Down"},     {"Ctrl+left", "CTRL+Left"},
        {"Ctrl+right", "CTRL+Right"},   {"Ctrl+tab", "CTRL+Tab"},
        {"Ctrl+esc", "CTRL+Escape"},    {"Ctrl+enter", "CTRL+Return"},
        {"Ctrl+space", "CTRL+space"},   {"Alt+delete", "ALT+BackSpace"},
    };
    for (auto [text, trigger] : cases) {
        SCOPED_TRACE(text);
        ShortcutParse p = parse_shortcut(text);
        ASSERT_TRUE(p.ok()) << p.error.text();
        EXPECT_EQ(fw::portal_trigger(*p.shortcut), trigger);
    }
    // Built directly instead of parsed, to reach a key code that has no trigger name. The result
    // is an empty string, not an error.
    EXPECT_EQ(fw::portal_trigger({A, "F13"}), "");
}

// XDG_CONFIG_HOME must be set before this is called, since a path cannot be built from a null
// pointer.
std::string state_file() { return (fs::path(std::getenv("XDG_CONFIG_HOME")) / "Ombrel" / kDesktopStateFile).string(); }

void put_state(const std::string& json) {
    // remove_all also clears a folder of this name, which the unreadable-state test creates, and a
    // missing path is no error.
    fs::remove_all(state_file());
    fs::create_directories(fs::path(state_file()).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before an
    // app reads it.
    std::ofstream(state_file()) << json;
}

// An app with a model grabber whose bindings are registered during construction. The sink and the
// harness are created in the constructor's body because the state file and the taken combinations
// must be ready first. Members are destroyed in reverse order, so the harness goes before the sink
// and the grabber.
struct Shortcuts {
    std::shared_ptr<fw::ModelShortcuts> grabber = fw::make_model_shortcuts();
    std::optional<fw::log::CaptureSink> sink;
    std::unique_ptr<testing::Harness> h;
    explicit Shortcuts(const std::string& state, std::vector<Shortcut> taken = {}) {
        put_state(state);
        for (auto& s : taken) grabber->set_taken_elsewhere(s, true);
        // Created before the harness, so that the lines logged while registering are captured.
        sink.emplace();
        h = std::make_unique<testing::Harness>(true, [this](fw::Builder& b) { b.plugin(grabber); });
    }
    bool logged(Level l, const std::string& text) const {
        return sink->contains(l, "ombrel_desktop_lib::shortcut", text);
    }
};

const Shortcut kAltShiftK{A | S, "KeyK"};

TEST(ShortcutBindings, AbsentTextsRegisterTheDefaultsInTableOrder) {
    Shortcuts f("{}");
    // The grabber lists combinations in the order they were registered: capture, capture-link,
    // chat, document, focus-main. A later test relies on this when it takes index 2 as the chat
    // row.
    EXPECT_EQ(
        f.grabber->grabbed(),
        (std::vector<Shortcut>{{A | S, "KeyK"}, {A | S, "KeyP"}, {A | S, "KeyC"}, {A | S, "KeyD"}, {A | S, "KeyE"}}));
    for (auto line : {"capture shortcut registered: Alt+Shift+K", "capture-link shortcut registered: Alt+Shift+P",
                      "chat shortcut registered: Alt+Shift+C", "document shortcut registered: Alt+Shift+D",
                      "focus-main shortcut registered: Alt+Shift+E"})
        EXPECT_TRUE(f.logged(Level::Info, line)) << line;
    EXPECT_FALSE(f.sink->contains_text("invalid"));
}

TEST(ShortcutBindings, StoredTextsAreMigratedAndBadOnesFallBackToTheDefault) {
    Shortcuts f(R"({"captureShortcut":"Mod+Shift+K","chatShortcut":"Mod+Shift+K","captureLinkShortcut":"",
                    "documentShortcut":"Alt+F5","focusMainShortcut":"ctrl+alt+delete"})");
    // The same stored text ends differently in two rows. `Mod+Shift+K` is migrated to Alt+Shift+K
    // for capture, but for chat it keeps its meaning of Control+Shift+K, so the two do not
    // collide. The empty text and `Alt+F5` cannot be parsed and give way to their own rows'
    // defaults.
    EXPECT_EQ(f.grabber->grabbed(),
              (std::vector<Shortcut>{
                  {A | S, "KeyK"}, {A | S, "KeyP"}, {C | S, "KeyK"}, {A | S, "KeyD"}, {C | A, "Backspace"}}));
    EXPECT_TRUE(f.logged(Level::Info, "capture shortcut registered: Alt+Shift+K"));
    EXPECT_TRUE(f.logged(Level::Info, "chat shortcut registered: Mod+Shift+K"));
    EXPECT_TRUE(f.logged(Level::Warn,
                         "invalid capture-link shortcut binding `` (shortcut parse error: empty token "
                         "in ``); using `Alt+Shift+P`"));
    EXPECT_TRUE(f.logged(Level::Warn,
                         "invalid document shortcut binding `Alt+F5` (shortcut parse error: unknown "
                         "key `F5` in `Alt+F5`); using `Alt+Shift+D`"));
    EXPECT_TRUE(f.logged(Level::Info, "focus-main shortcut registered: ctrl+alt+delete"));
}

TEST(ShortcutBindings, ARefusedCombinationIsLoggedAndSkippedWithoutFallingBack) {
    // The chat row repeats the capture row's combination; the document row's is held elsewhere.
    Shortcuts f(R"({"chatShortcut":"shift+alt+k","documentShortcut":"Ctrl+D"})", {{C, "KeyD"}});
    // Both refused rows are simply absent. Falling back to the default is for texts that fail to
    // parse; these parsed and were refused by the grabber, so neither Alt+Shift+C nor Alt+Shift+D
    // appears.
    EXPECT_EQ(f.grabber->grabbed(), (std::vector<Shortcut>{{A | S, "KeyK"}, {A | S, "KeyP"}, {A | S, "KeyE"}}));
    // `shift+alt+k` parses to the combination capture already holds. The warning quotes the stored
    // text first and then the combination in its normalized form.
    EXPECT_TRUE(f.logged(Level::Warn,
                         "chat shortcut registration failed for `shift+alt+k`: Alt+Shift+KeyK is "
                         "already registered by this program"));
    EXPECT_TRUE(f.logged(Level::Warn,
                         "document shortcut registration failed for `Ctrl+D`: Control+KeyD is already "
                         "taken by another program"));
    EXPECT_TRUE(f.logged(Level::Info, "focus-main shortcut registered: Alt+Shift+E"));
    // The first holder keeps it: a press opens capture, not chat.
    f.grabber->press(kAltShiftK);
    f.h->driver.settle();
    EXPECT_TRUE(f.h->driver.exists("capture"));
    EXPECT_FALSE(f.h->driver.exists("chat"));
}

TEST(ShortcutBindings, OnlyAPressRunsTheActionAndCarriesItsTime) {
    Shortcuts f("{}");
    const Shortcut chat{A | S, "KeyC"};
    // The release comes first and with a different time, so neither the window nor the recorded
    // time can be owed to it.
    f.grabber->release(chat, 41);
    f.h->driver.settle();
    EXPECT_FALSE(f.h->driver.exists("chat"));
    f.grabber->press(chat, 42);
    f.h->driver.settle();
    ASSERT_TRUE(f.h->driver.exists("chat"));
    EXPECT_TRUE(f.h->driver.window("chat")->visible);
    // 42 belongs to the press; 41 would mean the release had been taken for user input.
    EXPECT_EQ(f.grabber->last_user_time(), 42u);
}

TEST(ShortcutBindings, ANewStateReplacesTheSetAndAnUnreadableOneKeepsIt) {
    Shortcuts f("{}");
    put_state(R"({"chatShortcut":"Ctrl+Shift+C"})");
    ASSERT_TRUE(register_global_shortcuts(f.h->app).ok());
    // Index 2 is the chat row, which keeps its place in the table when the whole set is registered
    // again.
    EXPECT_EQ(f.grabber->grabbed()[2], (Shortcut{C | S, "KeyC"}));
    // The old combination must be given up, or it would go on opening chat beside the new one.
    EXPECT_FALSE(f.grabber->is_registered({A | S, "KeyC"}));

    fs::remove_all(state_file());
    // A folder makes reading the file fail, unlike a readable file without bindings, which selects
    // the defaults.
    fs::create_directories(state_file());  // a folder where the file should be
    auto before = f.grabber->grabbed();
    auto st = register_global_shortcuts(f.h->app);
    EXPECT_FALSE(st.ok());
    // The failed read has to be noticed before the old set is released; otherwise one bad read
    // would leave the user without shortcuts.
    EXPECT_EQ(f.grabber->grabbed(), before);
    // Clears the folder away so that later tests find the path free.
    fs::remove_all(state_file());
}

}  // namespace
}  // namespace ivlo
