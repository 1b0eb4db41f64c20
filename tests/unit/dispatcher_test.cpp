/*
 * Checks the command dispatcher from the page's side: how arguments are decoded, which thread
 * answers and which pages may call. A table of commands with JSON arguments and expected answers
 * runs as separate parameterised tests, each on a fresh Harness. The remaining tests use the
 * driver's invoke, which returns before the workers have run, so looking at the answer at once and
 * again after pumping tells an in-place answer from a worker's. Host state that a test sets up is
 * written under that state's own mutex before the command is sent.
 */
#include <set>

#include "apple_notes.hpp"
#include "commands.hpp"
#include "context/settings.hpp"
#include "dispatcher.hpp"
#include "harness.hpp"
#include "instagram.hpp"
#include "product_window.hpp"
#include "states.hpp"
#include "substack.hpp"
#include "x_article.hpp"

namespace ivlo {
namespace {

using fw::Json;
using testing::Harness;

// One row of the decode table. `args` and `answer` are JSON text, parsed when the test runs, so a
// string answer carries its own quotes inside the raw literal.
struct DecodeCase {
    const char* name;
    const char* command;
    const char* args;  // JSON
    // True for a resolved call, false for a rejected one; `answer` holds the value in both cases.
    bool ok;
    const char* answer;  // JSON of the expected answer (resolve or reject value)
};

// The number rows sit on the edges of the integer types. 9223372036854775808 is one past the i64
// maximum and is refused as an integer out of range; 18446744073709551615 is the u64 maximum and
// passes, while one more is read as floating point. 1e2 is refused although it equals 100, since
// the exponent makes it a float. A row that answers APPLE_NOTES_UNSUPPORTED_PLATFORM shows that
// decoding succeeded and the body was reached. With two bad arguments, the reported one follows
// the command's own order: refreshToken before apiBaseUrl.
const DecodeCase kDecodeCases[] = {
    {"badge fraction", "set_badge_count", R"({"count":2.5})", false,
     R"("invalid args `count` for command `set_badge_count`: invalid type: floating point `2.5`, expected i64")"},
    {"badge text", "set_badge_count", R"({"count":"3"})", false,
     R"("invalid args `count` for command `set_badge_count`: invalid type: string \"3\", expected i64")"},
    {"badge null", "set_badge_count", R"({"count":null})", false,
     R"("invalid args `count` for command `set_badge_count`: invalid type: null, expected i64")"},
    {"badge missing", "set_badge_count", R"({})", false,
     R"("invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count")"},
    {"badge exponent", "set_badge_count", R"({"count":1e2})", false,
     R"("invalid args `count` for command `set_badge_count`: invalid type: floating point `100.0`, expected i64")"},
    {"badge too large", "set_badge_count", R"({"count":9223372036854775808})", false,
     R"("invalid args `count` for command `set_badge_count`: invalid value: integer `9223372036854775808`, expected i64")"},
    // -1 reaches the body, which clears the badge on a session bus the tests leave unreachable.
    {"badge negative reaches body", "set_badge_count", R"({"count":-1})", false,
     R"("Could not connect: No such file or directory")"},
    {"desktop state empty object reaches body", "set_desktop_state", R"({})", true, "null"},
    {"desktop state wrong type", "set_desktop_state", R"({"chatShortcut":5})", false,
     R"("invalid args `chatShortcut` for command `set_desktop_state`: invalid type: integer `5`, expected a string")"},
    {"desktop state first bad key wins", "set_desktop_state", R"({"apiBaseUrl":true,"refreshToken":[]})", false,
     R"("invalid args `refreshToken` for command `set_desktop_state`: invalid type: sequence, expected a string")"},
    {"notes without folder", "apple_notes_read_notes", R"({})", false,
     R"("invalid args `folderId` for command `apple_notes_read_notes`: command apple_notes_read_notes missing required key folderId")"},
    {"notes negative offset", "apple_notes_read_notes", R"({"folderId":"f","offset":-1})", false,
     R"("invalid args `offset` for command `apple_notes_read_notes`: invalid value: integer `-1`, expected u64")"},
    {"notes fractional limit", "apple_notes_read_notes", R"({"folderId":"f","limit":1.5})", false,
     R"("invalid args `limit` for command `apple_notes_read_notes`: invalid type: floating point `1.5`, expected u64")"},
    {"notes folder alone", "apple_notes_read_notes", R"({"folderId":"f"})", false,
     R"("APPLE_NOTES_UNSUPPORTED_PLATFORM")"},
    {"notes null offsets", "apple_notes_read_notes", R"({"folderId":"f","offset":null,"limit":18446744073709551615})",
     false, R"("APPLE_NOTES_UNSUPPORTED_PLATFORM")"},
    {"notes folders", "apple_notes_list_folders", R"({})", false, R"("APPLE_NOTES_UNSUPPORTED_PLATFORM")"},
    {"notes settings", "apple_notes_open_automation_settings", R"({"x":1})", false,
     R"("APPLE_NOTES_UNSUPPORTED_PLATFORM")"},
    {"notes null folder", "apple_notes_read_notes", R"({"folderId":null})", false,
     R"("invalid args `folderId` for command `apple_notes_read_notes`: invalid type: null, expected a string")"},
    {"notes empty folder", "apple_notes_read_notes", R"({"folderId":""})", false,
     R"("APPLE_NOTES_UNSUPPORTED_PLATFORM")"},
    {"notes offset past u64", "apple_notes_read_notes", R"({"folderId":"f","offset":18446744073709551616})", false,
     R"("invalid args `offset` for command `apple_notes_read_notes`: invalid type: floating point `1.8446744073709552e+19`, expected u64")"},
    {"notes exponent offset", "apple_notes_read_notes", R"({"folderId":"f","offset":1e2})", false,
     R"("invalid args `offset` for command `apple_notes_read_notes`: invalid type: floating point `100.0`, expected u64")"},
    {"notes bad offset before bad limit", "apple_notes_read_notes", R"({"folderId":"f","offset":"1","limit":-2})",
     false,
     R"("invalid args `offset` for command `apple_notes_read_notes`: invalid type: string \"1\", expected u64")"},
    {"product background null", "open_product_window", R"({"path":"/p","background":null})", false,
     R"("not a product path")"},
    {"product path missing", "open_product_window", R"({"title":"t"})", false,
     R"("invalid args `path` for command `open_product_window`: command open_product_window missing required key path")"},
    {"stats retry", "substack_stats_retry", R"({})", true, "false"},
    {"substack status", "substack_status", R"({})", true,
     R"({"connected":false,"needsReconnect":false,"reconnectLanes":[],"lastError":null,"nextPostAt":null})"},
    {"instagram status", "instagram_status", R"({})", true,
     R"({"connected":false,"needsReconnect":false,"lastError":null})"},
    {"splash status", "get_splash_status", R"({})", true, R"({"phase":"starting"})"},
    {"article payload missing", "x_article_prepare", R"({})", false,
     R"("invalid args `payload` for command `x_article_prepare`: command x_article_prepare missing required key payload")"},
    {"instagram path type", "instagram_read_page", R"({"path":{}})", false,
     R"("invalid args `path` for command `instagram_read_page`: invalid type: map, expected a string")"},
    {"unknown case", "Get_Splash_Status", R"({})", false, R"("Command Get_Splash_Status not found")"},
    {"trailing blank", "get_splash_status ", R"({})", false, R"("Command get_splash_status  not found")"},
    {"empty name", "", R"({})", false, R"("Command  not found")"},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, AnswersOnceWithTheExpectedValue) {
    const auto& c = GetParam();
    Harness h;
    // The name goes in exactly as the table has it, including the wrong capitals, the trailing
    // blank and the empty string, because lookup must not normalise it.
    auto a = h.call(c.command, Json::parse(c.args));
    ASSERT_TRUE(a->done()) << "no answer";
    // A second answer would leave the value looking right, so the number of answers is checked as
    // well.
    EXPECT_EQ(a->count.load(), 1);
    EXPECT_EQ(a->ok, c.ok) << a->value.dump();
    EXPECT_EQ(a->value, Json::parse(c.answer));
}

// Test names may not contain blanks or punctuation, so "badge fraction" becomes "badge_fraction".
// Row names must stay distinct after this replacement. The cast matters because isalnum is
// undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Dispatcher, DecodeTest, ::testing::ValuesIn(kDecodeCases), [](const auto& info) {
    std::string n = info.param.name;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Plays the Substack page until the answer is in: every wrapper evaluated in the view
// (landing checks and reads alike) is answered {"ok":true}.
void answer_substack_calls(Harness& h, const std::shared_ptr<fw::headless::Answer>& a) {
    // Lives outside the lambda, so scripts answered in one round of pumping are not answered again
    // in the next.
    size_t seen = 0;
    h.driver.pump_until(
        [&] {
            // Looked up anew in each round: the view may not exist yet, and its list of scripts
            // grows as the command proceeds.
            auto view = h.driver.window("ivlo-substack");
            for (; view && seen < view->scripts.size(); ++seen) {
                const auto& s = view->scripts[seen];
                // The searched text is 22 characters long, hence at + 22 below. The 32 characters
                // that follow identify the call and are sent back in front of the reply. Scripts
                // without this text expect no reply and are skipped.
                auto at = s.find("window.__desktopPost(\"");
                if (at != std::string::npos)
                    h.driver.world_message("ivlo-substack", s.substr(at + 22, 32) + ":{\"ok\":true}");
            }
            return a->done();
        },
        std::chrono::seconds(20));
}

TEST(Dispatcher, KnowsExactlyTheThirtyFourCommandsAndWhereEachRuns) {
    // These 16 and the 18 workers make up the 34. A command that moves between threads must be
    // moved in this set too, and the worker count below adjusted.
    const std::set<std::string> main_thread = {"hide_window",         "close_capture_window",
                                               "set_badge_count",     "set_desktop_state",
                                               "get_desktop_state",   "get_capture_config",
                                               "focus_main_window",   "get_splash_status",
                                               "get_pending_update",  "get_pending_deep_link",
                                               "popout_window_ready", "substack_hide",
                                               "substack_status",     "substack_subscriber_sync_nudge",
                                               "instagram_hide",      "instagram_status"};
    auto table = command_table();
    EXPECT_EQ(table.size(), 34u);
    size_t workers = 0;
    for (auto& [name, worker] : table) {
        // Checks both directions: a listed name must not be a worker, and an unlisted one must be.
        EXPECT_EQ(worker, !main_thread.count(name)) << name;
        workers += worker;
    }
    // Catches what the loop cannot: a name in the set that the table does not have would leave the
    // flags matching but raise this count.
    EXPECT_EQ(workers, 18u);

    // Main-thread commands answer inside the dispatch, except those whose body waits
    // (they hand it to a worker); worker ones only after the pool has run them, even
    // when their arguments are wrong. set_badge_count without a count is refused in place.
    const std::set<std::string> answered_by_a_worker = {"set_desktop_state", "get_desktop_state", "get_capture_config"};
    Harness h;
    // The Substack reads wait for their page: the view is there, loaded, and the test answers for it.
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    h.driver.page_load("ivlo-substack", "https://" IVLO_SETTING_SUBSTACK_HOST "/home");
    // Connected, the sync nudge's pass does not re-read the profile from that unplayed page.
    {
        auto& rt = h.app.state<SubstackRuntime>();
        // The block ends the lock before the loop starts sending commands.
        std::lock_guard lk(rt.mu);
        rt.status.connected = true;
    }
    for (auto& [name, worker] : table) {
        // Every command gets an empty object, so those with required keys are refused. Where the
        // refusal is given still has to follow the table.
        auto a = h.driver.invoke("main", name, Json::object());
        bool in_place = !worker && !answered_by_a_worker.count(name);
        // Must come before any pumping, since from then on a worker's answer could have arrived as
        // well.
        EXPECT_EQ(a->done(), in_place) << name;
        // Without a page to reply, these reads would wait, so the helper plays the page until the
        // command has its answer.
        if (name.starts_with("substack_read_")) answer_substack_calls(h, a);
        h.driver.pump_until([&] { return a->done(); });
        // Lets leftover work finish before counting, so a late second answer would be seen.
        h.driver.settle();
        EXPECT_EQ(a->count.load(), 1) << name;
    }
}

// The argument is wrong on purpose: a refusal that arrives late shows that decoding itself happens
// on the worker, not just the body.
TEST(Dispatcher, WorkerCommandsDecodeOnAWorker) {
    Harness h;
    // A slow pool would leave the answer pending: it must not arrive before the pool runs.
    auto a = h.driver.invoke("main", "apple_notes_read_notes", Json{{"folderId", 1}});
    EXPECT_FALSE(a->done());
    h.driver.pump_until([&] { return a->done(); });
    EXPECT_EQ(a->value, Json("invalid args `folderId` for command `apple_notes_read_notes`: invalid type: integer `1`, "
                             "expected a string"));
}

// The two stores differ on reading: the link is handed out once and then gone, while the update
// version stays for later reads. Each value is set in a block of its own so that the mutex is free
// before h.call, as both commands run on the thread that dispatches them.
TEST(Dispatcher, PendingValuesAreTakenOrKept) {
    Harness h;
    {
        auto& link = h.app.state<PendingDeepLink>();
        std::lock_guard lk(link.mu);
        link.url = "ivlo://x";
    }
    {
        auto& up = h.app.state<PendingUpdate>();
        std::lock_guard lk(up.mu);
        up.version = "1.3.0";
    }
    EXPECT_EQ(h.call("get_pending_deep_link")->value, Json("ivlo://x"));
    EXPECT_EQ(h.call("get_pending_deep_link")->value, Json(nullptr));
    EXPECT_EQ(h.call("get_pending_update")->value, Json("1.3.0"));
    EXPECT_EQ(h.call("get_pending_update")->value, Json("1.3.0"));
}

TEST(Dispatcher, RefusesPagesOutsideTheAppOrigin) {
    Harness h;
    for (const char* uri : {"https://example.com/", "app://localhost.evil/index.html", "app://localhostx/",
                            "http://localhost/index.html", ""}) {
        auto a = h.driver.invoke("main", "get_splash_status", Json::object(), std::string(uri));
        h.driver.settle();
        ASSERT_TRUE(a->done()) << uri;
        EXPECT_FALSE(a->ok) << uri;
        // A refused page still gets a rejection, so its call does not hang.
        EXPECT_EQ(a->value, Json("command not allowed from this page")) << uri;
    }
    // Path and fragment play no part in the origin check.
    auto ok =
        h.driver.invoke("main", "get_splash_status", Json::object(), std::string("app://localhost/index.html#/x"));
    EXPECT_TRUE(ok->ok);
}

}  // namespace
}  // namespace ivlo
