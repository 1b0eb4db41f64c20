// The call channel into the Substack view on the virtual clock: the test plays
// the host's script world of the page (reads the evaluated wrapper, posts its
// answers) and moves time.
#include <gtest/gtest.h>

#include <regex>

#include "context/settings.hpp"
#include "fw/codec.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "page_support.hpp"
#include "service_views.hpp"
#include "substack.hpp"
#include "substack_channel.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;
using fw::Json;
using testing::encode_uri_component;
using testing::Harness;

// Written by the spawned task and read by the test, so both sides go through the lock. An empty
// `result` means that the call has not returned.
struct Outcome {
    std::mutex mu;
    std::optional<fw::Result<std::string>> result;
    bool done() {
        std::lock_guard lk(mu);
        return result.has_value();
    }
    // A pending call gives a text of its own, so a comparison made too early fails with a readable
    // message instead of reading an empty result.
    std::string text() {
        std::lock_guard lk(mu);
        if (!result) return "(pending)";
        return result->ok() ? result->value() : "error: " + result->error().text;
    }
};

// Installs the virtual clock before the app is built, then makes the view. With `loaded` false the
// view has no first page yet, which is the state in which a call holds back its script.
struct Channel {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
    Harness h;
    explicit Channel(bool loaded = true) {
        // A constructor cannot use the ASSERT macros, because they return from the function, so a
        // failure here is recorded and the test goes on.
        EXPECT_TRUE(ensure_substack_webview(h.app).ok());
        if (loaded) h.driver.page_load(kSubstackLabel, std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home");
    }
    // Runs the call in a spawned task, because on the test's own thread it is refused with
    // WouldBlock. The outcome is shared, so it stays alive for the task even if the test has let
    // go of it.
    std::shared_ptr<Outcome> call(std::string expression, fw::Duration deadline) {
        auto out = std::make_shared<Outcome>();
        fw::spawn([app = h.app, out, expression, deadline] {
            auto r = call_substack_webview(app, expression, deadline);
            // Locked only once the call has returned, so the test can ask `done()` while the call
            // is still waiting.
            std::lock_guard lk(out->mu);
            out->result = std::move(r);
        });
        // Lets the task run up to its first wait. A call that has its turn and a loaded page has
        // evaluated its script by then.
        h.driver.settle();
        return out;
    }
    // Moving the clock makes sleeps due, and settling lets the woken tasks run, so checks made
    // afterwards see their effects.
    void advance(fw::Duration d) {
        clock->advance(d);
        h.driver.settle();
    }
    std::vector<std::string> scripts() { return h.driver.window(kSubstackLabel)->scripts; }
    // The nonce of the wrapper that holds `expression`.
    std::string nonce_for(const std::string& expression) {
        static const std::regex re("window\\.__desktopPost\\(\"([0-9a-f]{32}):\"");
        // Goes through the scripts in the order they are listed and takes the first match, so a
        // test that needs distinct nonces must use a different expression for each call.
        for (const auto& s : scripts()) {
            std::smatch m;
            if (s.find(expression) != std::string::npos && std::regex_search(s, m, re)) return m[1];
        }
        ADD_FAILURE() << "no wrapper for " << expression;
        return "";
    }
    // Posts in the form the wrapper uses, the nonce, a colon and the JSON. Without `uri` the page
    // address is left to the driver.
    void answer(const std::string& nonce, std::string_view json, std::optional<std::string> uri = std::nullopt) {
        h.driver.world_message(kSubstackLabel, nonce + ":" + std::string(json), std::move(uri));
    }
};

TEST(SubstackChannel, TheWrapperReportsEveryOutcomeThroughTheWorld) {
    std::string nonce(32, 'a');
    // The full text is pinned, because the nonce, the error path and the closing `null` for `args`
    // all depend on it. A missing inject script comes back as an ordinary value through the same
    // report as a profile, so the host gets an answer instead of a timeout.
    std::string want =
        "// One call from the host in a service view's script world, answered once through the\n"
        "// world's own way out under the call's nonce; the page's scripts reach neither. The\n"
        "// host's code in the body takes its inputs from `args`, a JSON value, alone.\n"
        "(function (args) {\n"
        "  var __ivloReport = function (v) {\n"
        "    window.__desktopPost(\"" +
        nonce +
        ":\" + JSON.stringify(v));\n"
        "  };\n"
        "  (async function () {\n"
        "    if (!window.__ivloSubstack) return {ok:false,error:'inject script missing'};\n"
        "    return (window.__ivloSubstack.readProfile());\n"
        "  })().then(function (r) {\n"
        "    __ivloReport(r);\n"
        "  }).catch(function (e) {\n"
        "    __ivloReport({ok:false,error:String(e)});\n"
        "  });\n"
        "})(null);\n";
    EXPECT_EQ(substack_call_script("window.__ivloSubstack.readProfile()", nonce), want);
    // Two nonces in a row must differ, since the nonce is what tells a late answer from the one
    // being awaited.
    std::string a = call_nonce(), b = call_nonce();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, b);
}

// Only the awaited call's answer, from a page of the service or of a publication the
// service vouched for, reaches the call; titles carry nothing any more.
TEST(SubstackChannel, AnswersAreTakenOnlyFromTheServicesOwnPages) {
    const std::string site = std::string("https://") + IVLO_SETTING_SUBSTACK_HOST;
    struct Case {
        const char* name;
        std::string uri;
        bool taken;
    } cases[] = {
        {"the service's home", site + "/home", true},
        {"a publication's sub-domain", "https://ann." + std::string(IVLO_SETTING_SUBSTACK_HOST) + "/publish/home",
         true},
        {"a vouched-for publication host", "https://news.ann.example/", true},
        {"another host", "https://attacker.example/", false},
        {"a look-alike host", "https://evil" + std::string(IVLO_SETTING_SUBSTACK_HOST) + "/", false},
        {"plain http on the service", "http://" + std::string(IVLO_SETTING_SUBSTACK_HOST) + "/home", false},
        {"no committed page", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        {
            // The host is vouched for in every case, so the refusals show that the entry opens the
            // door to that host alone. The scope gives the lock back before the call starts.
            auto& pubs = ch.h.app.state<SubstackPublicationHosts>();
            std::lock_guard lk(pubs.mu);
            pubs.hosts.insert("news.ann.example");
        }
        auto call = ch.call("window.a()", 1s);
        ch.answer(ch.nonce_for("window.a()"), R"({"ok":true})", c.uri);
        // A title with the right nonce and the opposite value, the encoded form of {"ok":false}.
        // If titles were still read, the accepted cases could show this value and the refused ones
        // would not time out.
        ch.h.driver.page_title(kSubstackLabel,
                               "__IVLO_RESULT__" + ch.nonce_for("window.a()") + ":%7B%22ok%22%3Afalse%7D");
        // Long enough for both results. An accepted answer is found at 300 ms, and a call with a
        // deadline of 1 s gives up at its look at 1200 ms.
        ch.advance(1200ms);
        EXPECT_EQ(call->text(), c.taken ? R"({"ok":true})" : "error: webview call timed out");
    }
    Channel ch;
    auto call = ch.call("window.a()", 1s);
    // No nonce at all, a well-formed nonce that belongs to no call, and the right nonce without
    // its colon. All three are dropped, so the call times out.
    for (std::string text : {std::string("no nonce"), std::string(32, 'f') + ":{}", ch.nonce_for("window.a()") + "{}"})
        ch.h.driver.world_message(kSubstackLabel, text);
    ch.advance(1200ms);
    EXPECT_EQ(call->text(), "error: webview call timed out");
    EXPECT_EQ(ch.h.driver.window(kSubstackLabel)->cfg.script_world, kServiceWorld);
}

// A call behind a long one waits for its turn no longer than its own deadline.
TEST(SubstackChannel, AWaitForTheTurnEndsWithTheCallsDeadline) {
    Channel c;
    // The long call takes the slot and has no answer yet, so the second one can only wait.
    auto a = c.call("window.a()", 120s);
    auto b = c.call("window.b()", 2s);
    ASSERT_EQ(c.scripts().size(), 1u);
    ASSERT_NE(c.scripts()[0].find("window.a()"), std::string::npos);
    auto waiting = b, running = a;
    c.advance(1900ms);
    EXPECT_FALSE(waiting->done());
    // 2100 ms in all, just past the 2 s of the waiting call. It ends without having evaluated its
    // script, so the page never runs an expression that nobody awaits.
    c.advance(200ms);
    EXPECT_EQ(waiting->text(), "error: webview call timed out");
    EXPECT_EQ(c.scripts().size(), 1u);
    c.answer(c.nonce_for("window.a()"), "1");
    // The running call is not disturbed by the one that gave up. Its looks fall on multiples of
    // 300 ms, and this advance reaches the one at 2400 ms.
    c.advance(300ms);
    EXPECT_EQ(running->text(), "1");
}

TEST(SubstackChannel, PercentDecodingUndoesTheEncoding) {
    // Control characters, double spaces, multi-byte characters, a bare percent sign and the empty
    // text must all come back byte for byte.
    for (std::string_view text : {R"({"ok":true,"name":"A  B\tC\n"})", "\xc3\xa9\xe2\x80\xa8 100%", ""})
        EXPECT_EQ(fw::percent_decode(encode_uri_component(text)), text);
    // An escape without two hex digits is kept as it stands, whether the digits are wrong as in
    // "%zz" or cut short as in "%4".
    EXPECT_EQ(fw::percent_decode("%zz%4"), "%zz%4");
}

TEST(SubstackChannel, AnAnswerIsTakenAfterTheFirstSleepNotBefore) {
    Channel c;
    auto call = c.call("window.a()", 15s);
    ASSERT_EQ(c.scripts().size(), 1u);
    c.advance(10ms);
    c.answer(c.nonce_for("window.a()"), R"({"ok":true,"name":"A  B"})");
    // 299 ms in all. The answer has been there since 10 ms, but the call first looks at 300 ms,
    // which the next advance reaches.
    c.advance(289ms);
    EXPECT_FALSE(call->done());
    c.advance(1ms);
    EXPECT_EQ(call->text(), R"({"ok":true,"name":"A  B"})");
    // Taking the answer empties the slot, so the next call cannot find this text there.
    std::lock_guard lk(c.h.app.state<SubstackResultSlot>().mu);
    EXPECT_FALSE(c.h.app.state<SubstackResultSlot>().text);
}

TEST(SubstackChannel, AnAnswerInTheSleepPastTheDeadlineIsStillTaken) {
    Channel c;
    auto call = c.call("window.a()", 1s);
    c.advance(1100ms);  // looks at 300, 600 and 900 ms found nothing
    EXPECT_FALSE(call->done());
    // The deadline of 1000 ms passed during the sleep from 900 to 1200 ms. The call looks once
    // more when it wakes, so an answer posted at 1100 ms still counts.
    c.answer(c.nonce_for("window.a()"), "{}");
    c.advance(100ms);
    EXPECT_EQ(call->text(), "{}");
}

TEST(SubstackChannel, ALateAnswerOfATimedOutCallNeverReachesTheNext) {
    Channel c;
    auto first = c.call("window.first()", 1s);
    c.advance(1200ms);
    EXPECT_EQ(first->text(), "error: webview call timed out");
    // The script of the ended call is still in the driver's list, so its nonce can be used for a
    // late answer.
    std::string old = c.nonce_for("window.first()");

    auto second = c.call("window.second()", 15s);
    // Posted while the second call waits. Had it been stored, the look at 300 ms would have
    // returned the wrong profile.
    c.answer(old, R"({"ok":true,"handle":"late"})");
    c.advance(300ms);
    EXPECT_FALSE(second->done());
    c.answer(c.nonce_for("window.second()"), R"({"ok":true,"handle":"own"})");
    c.advance(300ms);
    EXPECT_EQ(second->text(), R"({"ok":true,"handle":"own"})");
}

TEST(SubstackChannel, TwoCallsAtOnceTakeTurnsAndKeepTheirOwnAnswers) {
    Channel c;
    auto a = c.call("window.a()", 15s);
    auto b = c.call("window.b()", 15s);
    ASSERT_EQ(c.scripts().size(), 1u);  // the second waits for the slot
    // Which of the two tasks gets the slot first is not fixed, so the order is read from the
    // evaluated script and the rest of the test follows it.
    bool a_first = c.scripts()[0].find("window.a()") != std::string::npos;
    auto [first, second] = a_first ? std::pair{a, b} : std::pair{b, a};
    std::string first_expr = a_first ? "window.a()" : "window.b()";
    std::string second_expr = a_first ? "window.b()" : "window.a()";

    c.answer(c.nonce_for(first_expr), "\"first\"");
    c.advance(300ms);
    EXPECT_EQ(first->text(), "\"first\"");
    // Gives the waiting call a moment to notice that the slot is free and evaluate its script.
    c.advance(40ms);
    ASSERT_EQ(c.scripts().size(), 2u);
    // The nonce of the finished call is worthless once the slot has changed hands, so a repeated
    // answer must not end the second call.
    c.answer(c.nonce_for(first_expr), "\"first again\"");
    c.advance(300ms);
    EXPECT_FALSE(second->done());
    c.answer(c.nonce_for(second_expr), "\"second\"");
    c.advance(300ms);
    EXPECT_EQ(second->text(), "\"second\"");
}

TEST(SubstackChannel, TheFirstCallWaitsForTheFirstPageLoadThenItsOwnDeadlineRuns) {
    Channel c(false);
    auto call = c.call("window.a()", 1s);
    // Five times the call's deadline. It would have timed out by now if the deadline also covered
    // the wait for the page.
    c.advance(5s);
    EXPECT_TRUE(c.scripts().empty());
    c.h.driver.page_load(kSubstackLabel, std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home");
    c.advance(100ms);
    ASSERT_EQ(c.scripts().size(), 1u);
    // One second after the load the call is still pending: its looks at 300, 600 and 900 ms after
    // the script found nothing, and the next one comes after the deadline.
    c.advance(900ms);
    EXPECT_FALSE(call->done());
    c.advance(300ms);
    EXPECT_EQ(call->text(), "error: webview call timed out");
}

TEST(SubstackChannel, TheFirstLoadWaitIsBoundedAndHappensOnce) {
    Channel c(false);
    auto first = c.call("window.a()", 1s);
    // Just short of the 20 s limit. At the limit the script is evaluated all the same, and a later
    // timeout says that the page had not loaded.
    c.advance(19900ms);
    EXPECT_TRUE(c.scripts().empty());
    c.advance(100ms);
    ASSERT_EQ(c.scripts().size(), 1u);
    c.advance(1200ms);
    EXPECT_EQ(first->text(), "error: webview call timed out (the view's first page had not loaded after 20 s)");
    // The long wait is not repeated. The script is there as soon as the task has run, without any
    // advance of the clock.
    auto second = c.call("window.b()", 1s);  // the page has still not loaded
    EXPECT_EQ(c.scripts().size(), 2u);
}

TEST(SubstackChannel, FailuresBeforeAnyWait) {
    {
        fw::install_virtual_clock();
        Harness h;
        auto& slot = h.app.state<SubstackResultSlot>();
        {
            std::lock_guard lk(slot.mu);
            // A marker that must survive: a call that finds no view leaves the slot as it was.
            slot.text = "kept";
        }
        // Made directly on the test's thread, and still the missing view is the error rather than
        // WouldBlock, so the view is checked first.
        auto r = call_substack_webview(h.app, "window.a()", 15s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "substack webview not available");
        std::lock_guard lk(slot.mu);
        EXPECT_EQ(slot.text, "kept");
    }
    Channel c;
    // With a view present, the same direct call is refused, and no script is evaluated for it.
    auto on_main = call_substack_webview(c.h.app, "window.a()", 15s);
    ASSERT_FALSE(on_main.ok());
    EXPECT_TRUE(on_main.error().is(fw::ErrorKind::WouldBlock));
    EXPECT_TRUE(c.scripts().empty());
    c.h.driver.fail_call(kSubstackLabel, "eval");
    // A failed eval ends the call at once, with no advance of the clock, instead of letting 15 s
    // run out.
    auto call = c.call("window.a()", 15s);
    EXPECT_EQ(call->text(), "error: eval failed: eval failed");
}

// The command: the view made if needed, the answer read, Substack marked connected
// only for a signed-in handle, the event sent before the command answers.
TEST(SubstackChannel, ReadProfileAnswersTheRecordAndMarksASignedInHandle) {
    // The record has all of its fields in every answer, with null for what is not known, so the
    // cases below state only what differs from this.
    const Json nulls = {{"ok", false},     {"userId", nullptr},    {"handle", nullptr},
                        {"name", nullptr}, {"avatarUrl", nullptr}, {"error", nullptr}};
    // In a merge patch a null removes the key, so patches hold only fields that have a value.
    // `nulls` itself is copied and stays unchanged.
    auto with = [&](Json patch) {
        Json j = nulls;
        j.merge_patch(patch);
        return j;
    };
    struct Case {
        const char* name;
        std::optional<std::string> page;  // none: the page never answers
        Json want;
        // Marking needs both `ok` and a handle that is not blank; a user id is not required. The
        // blank handle holds a no-break space and a tab, which count as blank for the mark but are
        // passed on unchanged in the answer.
        bool marks;
    } cases[] = {
        {"a handle without a user id", R"({"ok":true,"handle":"ann","name":"Ann Lee","via":"self"})",
         with({{"ok", true}, {"handle", "ann"}, {"name", "Ann Lee"}}), true},
        {"a blank handle", "{\"ok\":true,\"userId\":\"7\",\"handle\":\" \\u00a0\\t\"}",
         with({{"ok", true}, {"userId", "7"}, {"handle", " \xc2\xa0\t"}}), false},
        {"ok false with a handle", R"({"ok":false,"handle":"ann"})", with({{"handle", "ann"}}), false},
        {"no profile found", R"({"ok":false})", nulls, false},
        {"the page's error", R"({"ok":false,"error":"inject script missing"})",
         with({{"error", "inject script missing"}}), false},
        {"not JSON", "undefined", with({{"error", "bad profile json: expected value at line 1 column 1"}}), false},
        {"an empty answer", "", with({{"error", "bad profile json: EOF while parsing a value at line 1 column 0"}}),
         false},
        {"JSON without ok", R"({"handle":"ann"})",
         with({{"error", "bad profile json: missing field `ok` at line 1 column 16"}}), false},
        {"no answer", std::nullopt, with({{"error", "webview call timed out"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        std::shared_ptr<fw::headless::Answer> answer;
        std::vector<bool> answered_at_event;
        // Notes whether the command had already answered when the event arrived. `answer` is
        // captured by reference and filled by the invoke below, before the page gives the answer
        // that can cause an event.
        ch.h.app.listen("substack-status", [&](const std::string&) { answered_at_event.push_back(answer->done()); });
        answer = ch.h.driver.invoke("main", "substack_read_profile");
        ch.h.driver.settle();
        if (c.page) ch.answer(ch.nonce_for("window.__ivloSubstack.readProfile()"), *c.page);
        // One look is enough when the page answers. Without an answer the command's 15 s have to
        // run out, with room for one more look.
        ch.advance(c.page ? 300ms : 15300ms);
        ASSERT_TRUE(answer->done());
        // The command succeeds even when the profile could not be read; the trouble is told in the
        // record's `error` field.
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->value, c.want);
        // A single false means exactly one event, sent before the command answered. The cases that
        // do not mark must send none.
        EXPECT_EQ(answered_at_event, c.marks ? std::vector<bool>{false} : std::vector<bool>{});
        if (c.marks) EXPECT_EQ(ch.h.call("substack_status")->value["connected"], true);
    }
}

TEST(SubstackChannel, ReadProfileMakesTheViewWhenThereIsNone) {
    auto clock = fw::install_virtual_clock();
    Harness h;
    auto answer = h.driver.invoke("main", "substack_read_profile");
    h.driver.settle();
    ASSERT_TRUE(h.driver.exists(kSubstackLabel));
    EXPECT_TRUE(h.driver.window(kSubstackLabel)->scripts.empty());  // waits for the first page
    // The load releases the script that was held back, and the 15 s start from there.
    h.driver.page_load(kSubstackLabel, std::string("https://") + IVLO_SETTING_SUBSTACK_HOST + "/home");
    clock->advance(100ms);
    h.driver.settle();
    EXPECT_EQ(h.driver.window(kSubstackLabel)->scripts.size(), 1u);
    clock->advance(15300ms);
    h.driver.settle();
    ASSERT_TRUE(answer->done());
    EXPECT_EQ(answer->value["error"], "webview call timed out");
}

TEST(SubstackChannel, ReadProfileTellsWhenTheViewCannotBeMade) {
    fw::install_virtual_clock();
    // The failure is set through the harness's driver hook, so it is in place before the command
    // tries to make the view.
    Harness h(true, {}, std::nullopt, [](fw::headless::Driver& d) { d.set_create_fails(kSubstackLabel, true); });
    auto a = h.call("substack_read_profile");
    ASSERT_TRUE(a->ok);
    EXPECT_EQ(a->value["ok"], false);
    EXPECT_TRUE(a->value["error"].is_string() && !a->value["error"].get<std::string>().empty()) << a->value;
    EXPECT_EQ(a->value["handle"], nullptr);
    // Without a view there is nothing to retry, and the command answers false rather than failing.
    EXPECT_EQ(h.call("substack_stats_retry")->value, false);
}

}  // namespace
}  // namespace ivlo
