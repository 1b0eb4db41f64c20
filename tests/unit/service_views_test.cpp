// The service views: their windows as built, ensure on and off the main thread,
// what a close does to each, the sign-in commands, the title hooks' slots, the
// navigation filter and the debug switch with its probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "context/settings.hpp"
#include "fw/runtime.hpp"
#include "harness.hpp"
#include "instagram.hpp"
#include "scripts.hpp"
#include "service_views.hpp"
#include "substack.hpp"
#include "x_article.hpp"

namespace ivlo {
namespace {

using fw::Json;
using testing::Harness;

// Takes the slot's own lock and returns a copy, so the caller can compare the text after the lock
// is released. nullopt means no answer has been stored, which differs from an empty answer, stored
// as "".
std::optional<std::string> slot_text(ResultSlot& slot) {
    std::lock_guard lk(slot.mu);
    return slot.text;
}

std::string https(const char* host, const char* path) { return std::string("https://") + host + path; }

TEST(ServiceViews, EachViewIsBuiltAsItsRowSays) {
    Harness h;
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    ASSERT_TRUE(ensure_instagram_webview(h.app).ok());
    ASSERT_TRUE(ensure_x_article_webview(h.app).ok());
    struct Row {
        const char* label;
        std::string url;
        const char* title;
        double width, height;
        bool visible;
        // Instagram has no start-up script, yet it still uses the host's world for its calls and
        // answers; the two settings are independent.
        std::vector<std::string> scripts;
        bool world;  // the bridge and calls in the host's world, answers through it
    } rows[] = {
        {kSubstackLabel,
         https(IVLO_SETTING_SUBSTACK_HOST, "/home"),
         "Substack",
         960,
         760,
         false,
         {std::string(substack_bridge_script())},
         true},
        {kInstagramLabel, https(IVLO_SETTING_INSTAGRAM_HOST, "/"), "Instagram", 960, 760, false, {}, true},
        {kXArticleLabel,
         https(IVLO_SETTING_X_HOST, "/compose/articles"),
         "X Articles",
         1180,
         860,
         true,
         {std::string(x_article_bridge_script())},
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        auto w = h.driver.window(r.label);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->cfg.url, r.url);
        EXPECT_EQ(w->cfg.title, r.title);
        EXPECT_EQ(w->cfg.width, r.width);
        EXPECT_EQ(w->cfg.height, r.height);
        EXPECT_EQ(w->visible, r.visible);
        EXPECT_EQ(w->cfg.init_scripts, r.scripts);
        // With no title handler on any of the three views, a page cannot deliver a result by
        // changing its title.
        EXPECT_FALSE(w->cfg.on_title_changed);
        // The X composer has neither a script world nor a message handler; the two are expected to
        // be set or missing together.
        EXPECT_EQ(w->cfg.script_world, r.world ? kServiceWorld : "");
        EXPECT_EQ(static_cast<bool>(w->cfg.on_world_message), r.world);
        EXPECT_TRUE(w->cfg.on_navigation && w->cfg.on_page_load);
    }
}

// What a view's world posts reaches its own slot, for the awaited call only; a title
// of any kind changes nothing.
TEST(ServiceViews, WorldAnswersReachOnlyTheirOwnSlotForTheAwaitedCall) {
    Harness h;
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    ASSERT_TRUE(ensure_instagram_webview(h.app).ok());
    // Answers are judged by the committed page, and the messages below name no page of their own,
    // so both views first need a page of their own service loaded.
    h.driver.page_load(kSubstackLabel, https(IVLO_SETTING_SUBSTACK_HOST, "/home"));
    h.driver.page_load(kInstagramLabel, https(IVLO_SETTING_INSTAGRAM_HOST, "/"));
    auto& sub = h.app.state<SubstackResultSlot>();
    auto& ig = h.app.state<InstagramResultSlot>();
    // The long answer is 5005 characters with two adjacent spaces near its end, so a channel that
    // cut text short or collapsed white space would fail the comparison.
    const std::string n(32, 'a'), m(32, 'b'), long_answer = "\"" + std::string(5000, 'x') + "  y\"";
    // A message is the awaited nonce, a colon and then the answer. The nonce must match exactly,
    // including case, and whatever follows the colon is stored as it stands, even when that is
    // nothing. A message that fails leaves the earlier text in place.
    struct Case {
        const char* name;
        const char* label;
        std::string awaiting, text;
        std::optional<std::string> substack, instagram;  // the slots afterwards, from "kept"
    } cases[] = {
        {"an answer", kSubstackLabel, n, n + ":{\"ok\":true}", "{\"ok\":true}", "kept"},
        {"an empty answer", kSubstackLabel, n, n + ":", "", "kept"},
        {"a long answer with doubled spaces", kSubstackLabel, n, n + ":" + long_answer, long_answer, "kept"},
        {"another call's answer", kSubstackLabel, n, m + ":{}", "kept", "kept"},
        {"no call waiting", kSubstackLabel, "", n + ":{}", "kept", "kept"},
        {"the awaited nonce in capitals", kSubstackLabel, n, std::string(32, 'A') + ":{}", "kept", "kept"},
        {"no separator", kSubstackLabel, n, n + "{}", "kept", "kept"},
        {"the other view's slot", kInstagramLabel, n, n + ":{}", "kept", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both slots are given the same nonce, so the view that sent the message is the one thing
        // that can decide which slot changes. Resetting the text to "kept" stops one case's answer
        // from showing up in the next.
        for (ResultSlot* slot : {static_cast<ResultSlot*>(&sub), static_cast<ResultSlot*>(&ig)}) {
            std::lock_guard lk(slot->mu);
            slot->text = "kept";
            slot->awaiting = c.awaiting;
        }
        h.driver.world_message(c.label, c.text);
        // The titles go out after the message and before the slots are read, so a title that
        // overwrote either slot would show in the comparisons below.
        for (const char* title : {"__IVLO_RESULT__{}", "__IVLO_IG_RESULT__{}", "__IVLO_PENDING__"}) {
            h.driver.page_title(kSubstackLabel, title);
            h.driver.page_title(kInstagramLabel, title);
        }
        EXPECT_EQ(slot_text(sub), c.substack);
        EXPECT_EQ(slot_text(ig), c.instagram);
    }
}

TEST(ServiceViews, EnsureOnTheMainThreadBuildsInPlace) {
    Harness h;
    ASSERT_FALSE(h.driver.exists(kSubstackLabel));
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    // Had the call merely queued the build for the main thread and returned, the window would not
    // exist yet, because nothing has pumped the loop.
    EXPECT_TRUE(h.driver.exists(kSubstackLabel));  // no pump needed
}

// Both workers may find the view missing before either has built it, so the check and the build
// have to act as one step. The outcome is judged by the number of windows and by the number of
// creation records in the log.
TEST(ServiceViews, TwoWorkersEnsuringAtOnceLeaveOneWindow) {
    using Ensure = fw::Status (*)(const fw::App&);
    for (auto [label, ensure] : {std::pair<const char*, Ensure>{kInstagramLabel, ensure_instagram_webview},
                                 {kSubstackLabel, ensure_substack_webview},
                                 {kXArticleLabel, ensure_x_article_webview}}) {
        SCOPED_TRACE(label);
        fw::log::CaptureSink sink;
        Harness h;
        // Atomic because both workers may add to it while the main thread reads it in the pump
        // condition.
        std::atomic<int> ok{0};
        for (int i = 0; i < 2; ++i)
            fw::spawn([&, ensure] {
                if (ensure(h.app).ok()) ++ok;
            });
        // The main thread has to keep pumping while the workers wait for it to build the window.
        // Waiting for both also matters because their lambdas hold references to h and ok, which
        // end with this pass of the loop.
        ASSERT_TRUE(h.driver.pump_until([&] { return ok.load() == 2; }));
        // Work still queued gets its turn before the count, so a late second window would be seen.
        h.driver.settle();
        int windows = 0;
        for (const auto& w : h.app.windows()) windows += w.label() == label;
        EXPECT_EQ(windows, 1);
        int created = 0;
        for (const auto& r : sink.records()) created += r.message.find("webview created") != std::string::npos;
        // Building the X composer writes no "webview created" record, so zero is right for it; for
        // the other two, a second record would reveal a second build.
        EXPECT_EQ(created, std::string(label) == kXArticleLabel ? 0 : 1);
    }
}

TEST(ServiceViews, CreationIsLoggedUnderEachServicesTarget) {
    fw::log::CaptureSink sink;
    Harness h;
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    ASSERT_TRUE(ensure_instagram_webview(h.app).ok());
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, "ombrel_desktop_lib::substack",
                              "substack session webview created (lazy, IVLO-1667)"));
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, "ombrel_desktop_lib::instagram",
                              "instagram session webview created (lazy)"));
}

TEST(ServiceViews, CloseHidesSubstackAndDestroysInstagram) {
    Harness h;
    ASSERT_TRUE(h.call("substack_connect")->ok);
    ASSERT_TRUE(h.call("instagram_connect")->ok);
    // Moving to /inbox tells a kept page from a rebuilt one: a new Substack view would start at
    // /home, and the address check after the second connect would fail.
    h.driver.page_load(kSubstackLabel, https(IVLO_SETTING_SUBSTACK_HOST, "/inbox"));

    h.driver.user_close(kSubstackLabel);
    auto sub = h.driver.window(kSubstackLabel);
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->destroyed);
    EXPECT_FALSE(sub->visible);
    // Connect again shows the same page: nothing reloaded or navigated.
    ASSERT_TRUE(h.call("substack_connect")->ok);
    // The window is looked up again so that the checks see its state after the second connect.
    sub = h.driver.window(kSubstackLabel);
    EXPECT_TRUE(sub->visible && sub->focused);
    EXPECT_EQ(sub->url, https(IVLO_SETTING_SUBSTACK_HOST, "/inbox"));
    EXPECT_EQ(sub->reloads, 0);

    h.driver.user_close(kInstagramLabel);
    EXPECT_FALSE(h.app.get_window(kInstagramLabel));
    // Hiding a view that is gone succeeds with null and must not build one just to hide it.
    auto hide = h.call("instagram_hide");
    EXPECT_TRUE(hide->ok);
    EXPECT_EQ(hide->value, Json(nullptr));
    EXPECT_FALSE(h.app.get_window(kInstagramLabel));
    // After a close, ensure makes a new Instagram window, which starts hidden and at the site's
    // root as on its first build. Showing it is left to the connect command.
    ASSERT_TRUE(ensure_instagram_webview(h.app).ok());
    auto ig = h.driver.window(kInstagramLabel);
    ASSERT_TRUE(ig && !ig->destroyed);
    EXPECT_FALSE(ig->visible);
    EXPECT_EQ(ig->url, https(IVLO_SETTING_INSTAGRAM_HOST, "/"));
}

TEST(ServiceViews, SignInCommandsShowFocusAndHide) {
    struct Case {
        const char* name;
        const char* label;
        // The commands run in order against a fresh Harness, and the answer of the last one is
        // compared; the window is checked once they have finished.
        std::vector<const char*> commands;
        bool exists, visible;
        std::string answer;  // of the last command; "null" or the rejection
    } cases[] = {
        {"connect creates and shows", kSubstackLabel, {"substack_connect"}, true, true, "null"},
        {"connect while shown", kSubstackLabel, {"substack_connect", "substack_connect"}, true, true, "null"},
        {"hide before any view", kSubstackLabel, {"substack_hide"}, false, false, "null"},
        {"hide then connect",
         kSubstackLabel,
         {"substack_connect", "substack_hide", "substack_connect"},
         true,
         true,
         "null"},
        {"connect then hide", kSubstackLabel, {"substack_connect", "substack_hide"}, true, false, "null"},
        {"instagram connect", kInstagramLabel, {"instagram_connect"}, true, true, "null"},
        {"instagram hide before any view", kInstagramLabel, {"instagram_hide"}, false, false, "null"},
        {"instagram connect then hide", kInstagramLabel, {"instagram_connect", "instagram_hide"}, true, false, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::shared_ptr<fw::headless::Answer> last;
        for (const char* cmd : c.commands) last = h.call(cmd);
        // A success is dumped as JSON, giving null, while a rejection is taken as a plain string
        // without quotes, so both fit the same answer column.
        EXPECT_EQ(last->ok ? last->value.dump() : last->value.get<std::string>(), c.answer);
        auto w = h.driver.window(c.label);
        EXPECT_EQ(w.has_value(), c.exists);
        if (w) {
            EXPECT_EQ(w->visible, c.visible);
            // Neither connect nor hide navigates, so the address is still the one the window was
            // built with.
            EXPECT_EQ(w->url, w->cfg.url);
        }
    }
}

TEST(ServiceViews, AFailedShowRejectsWithItsTextAndKeepsTheView) {
    Harness h;
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    // The view already exists, so the failure comes from showing it and not from building it.
    h.driver.fail_call(kSubstackLabel, "show");
    auto a = h.call("substack_connect");
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json("show failed"));
    // Focus follows a successful show; after a failed one the command must stop before giving the
    // window focus.
    EXPECT_FALSE(h.driver.window(kSubstackLabel)->focused);
    EXPECT_TRUE(h.driver.exists(kSubstackLabel));
}

TEST(ServiceViews, ABuildThatFailsIsPassedOnAndTriedAgain) {
    // The failure is armed through the harness's driver callback, and the first connect then meets
    // it. No window may be left behind by the failed build.
    Harness h(true, {}, std::nullopt, [](fw::headless::Driver& d) { d.set_create_fails(kInstagramLabel, true); });
    auto a = h.call("instagram_connect");
    EXPECT_FALSE(a->ok);
    EXPECT_FALSE(h.driver.exists(kInstagramLabel));
    h.driver.set_create_fails(kInstagramLabel, false);
    // A failed build is not remembered: once creation works again, the same command builds the
    // view.
    EXPECT_TRUE(h.call("instagram_connect")->ok);
}

TEST(ServiceViews, TheXComposerIsSentBackToTheComposePage) {
    Harness h;
    ASSERT_TRUE(ensure_x_article_webview(h.app).ok());
    // The composer now stands on an existing draft, edit/1, so the next ensure has somewhere to
    // come back from. For a window that exists, this ensure navigates, unlike a Substack connect,
    // which keeps the page.
    h.driver.page_load(kXArticleLabel, https(IVLO_SETTING_X_HOST, "/compose/articles/edit/1"));
    // Hidden and unfocused, it stays so: the command shows it, not the ensure.
    ASSERT_TRUE(h.app.get_window(kXArticleLabel)->hide().ok());
    // Focus is read beforehand and compared afterwards, so the test does not depend on what hide
    // does to it.
    bool focused = h.driver.window(kXArticleLabel)->focused;
    ASSERT_TRUE(ensure_x_article_webview(h.app).ok());
    auto w = h.driver.window(kXArticleLabel);
    EXPECT_EQ(w->url, https(IVLO_SETTING_X_HOST, "/compose/articles"));
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->focused, focused);
    // A close destroys it; the next ensure builds it again.
    h.driver.user_close(kXArticleLabel);
    EXPECT_FALSE(h.app.get_window(kXArticleLabel));
    ASSERT_TRUE(ensure_x_article_webview(h.app).ok());
    EXPECT_TRUE(h.app.get_window(kXArticleLabel));
}

// Sign-in may pass through other companies' pages: any https page loads; answers
// are judged by the committed page instead.
TEST(ServiceViews, NavigationTakesAnyHttpsPageAndAnswersOnlyTheServicesOwn) {
    struct Case {
        const char* url;
        bool navigates, loopback_navigates;
    } navigations[] = {
        {"https://substack.com/home", true, true},
        {"https://accounts.provider.example/o/oauth2/auth?x=1", true, true},
        {"http://substack.com/home", false, false},
        {"http://127.0.0.1:4000/sign-in", false, true},
        {"http://localhost:4000/", false, false},
        {"app://localhost/index.html", false, false},
        {"javascript:alert(1)", false, false},
        {"ivlo://open", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : navigations) {
        EXPECT_EQ(service_navigation_allowed(c.url, false), c.navigates) << c.url;
        EXPECT_EQ(service_navigation_allowed(c.url, true), c.loopback_navigates) << c.url;
    }
    struct Origin {
        const char* site;
        const char* url;
        bool answers;
    } origins[] = {
        {"substack.com", "https://substack.com/home", true},
        {"substack.com", "https://ann.substack.com/publish/home", true},
        {"substack.com", "https://SUBSTACK.com/x", true},
        {"substack.com", "https://ann.blog/publish/post/1", true},
        {"substack.com", "https://www.ann.blog/", false},
        {"substack.com", "http://substack.com/home", false},
        {"substack.com", "https://evilsubstack.com/", false},
        {"substack.com", "https://substack.com.evil.net/", false},
        {"substack.com", "https://substack.com@evil.net/", false},
        {"instagram.com", "https://www.instagram.com/", true},
        {"instagram.com", "https://ann.blog/", false},
    };
    for (const auto& c : origins) {
        std::set<std::string> pubs;
        if (std::string_view(c.site) == "substack.com") pubs = {"ann.blog"};
        EXPECT_EQ(service_origin_allowed(c.site, c.url, pubs), c.answers) << c.url;
    }
    EXPECT_EQ(registrable_host("www.instagram.com"), "instagram.com");
    EXPECT_EQ(registrable_host("x.com"), "x.com");
    EXPECT_EQ(registrable_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(registrable_host("[::1]"), "[::1]");
}

TEST(ServiceViews, AnAnswerFromAnotherPageIsDroppedAndLoggedByItsOriginOnly) {
    // Dropped answers are logged at debug level, so the filter has to be lowered before the
    // message is sent; the last line of the test sets it to info for the tests that follow.
    fw::log::set_filter("debug");
    fw::log::CaptureSink sink;
    Harness h;
    ASSERT_TRUE(ensure_substack_webview(h.app).ok());
    auto& sub = h.app.state<SubstackResultSlot>();
    const std::string n(32, 'a');
    {
        std::lock_guard lk(sub.mu);
        sub.awaiting = n;
    }
    // The nonce is the awaited one, so the page's origin is the sole reason to refuse. The query
    // carries a marker that must not reach the log.
    h.driver.world_message(kSubstackLabel, n + ":{}", "https://ann.blog/p/1?code=Qx7Zk9");
    EXPECT_EQ(slot_text(sub), std::nullopt);
    {
        auto& pubs = h.app.state<SubstackPublicationHosts>();
        std::lock_guard lk(pubs.mu);
        // The host is added after the view was built and still counts, so the set is consulted
        // when an answer arrives. The same nonce is then accepted, which shows that the dropped
        // answer did not end the wait.
        pubs.hosts.insert("ann.blog");
    }
    h.driver.world_message(kSubstackLabel, n + ":{}", "https://ann.blog/p/1");
    EXPECT_EQ(slot_text(sub), "{}");
    EXPECT_TRUE(sink.contains(fw::log::Level::Debug, "ombrel_desktop_lib::substack",
                              "dropped an answer from https://ann.blog"));
    EXPECT_FALSE(sink.contains_text("Qx7Zk9"));
    fw::log::set_filter("info");
}

// The probe's line of each label, as the page runs it.
TEST(ServiceViews, TheProbeScriptSendsBothRequestsAndWarnsWithItsVerdict) {
    // With no-cors, a reply lacking CORS headers still resolves the fetch, so such a reply is not
    // reported as BLOCKED. The search covers both verdict lines and both targets, with their
    // labels and addresses.
    std::string s = csp_probe_script();
    for (const std::string& needle :
         {std::string("fetch(url, {method: 'HEAD', mode: 'no-cors'})"),
          std::string("console.warn('[ivlo-debug] csp probe', label, 'ALLOWED')"),
          std::string("console.warn('[ivlo-debug] csp probe', label, 'BLOCKED', String(e))"),
          "probe(\"r2-storage\", \"" + std::string(IVLO_SETTING_CSP_PROBE_STORAGE_URL) + "\")",
          "probe(\"control-" + std::string(IVLO_SETTING_CSP_PROBE_CONTROL_HOST) + "\", \"https://" +
              IVLO_SETTING_CSP_PROBE_CONTROL_HOST + "/\")"})
        EXPECT_NE(s.find(needle), std::string::npos) << needle << "\n" << s;
}

// Holds the environment variable for one scope. A null value removes it and an empty string sets
// it to empty, which are different cases because an empty value still switches debugging on. It
// must be built before the Harness, whose start-up step reads it. The destructor removes the
// variable and does not bring back an earlier value.
struct DebugSwitch {
    explicit DebugSwitch(const char* value) {
        if (value) setenv("IVLO_SUBSTACK_DEBUG", value, 1);
        else unsetenv("IVLO_SUBSTACK_DEBUG");
    }
    ~DebugSwitch() { unsetenv("IVLO_SUBSTACK_DEBUG"); }
};

// Counts the scripts run in a window that contain the probe's text; a script that has it several
// times counts once, and a missing window gives zero.
size_t probes_in(const fw::headless::Driver& d, const char* label) {
    auto w = d.window(label);
    size_t n = 0;
    if (w)
        for (const auto& s : w->scripts) n += s.find("csp probe") != std::string::npos;
    return n;
}

TEST(ServiceViews, TheDebugSwitchShowsTheViewAndProbesMainLater) {
    // The virtual clock is installed before any Harness, so the probe's delay is measured on it
    // and the test does not really wait. The cases share it and move it forward by relative steps.
    auto vc = fw::install_virtual_clock();
    struct Case {
        const char* value;
        bool shown;
        size_t probes;
    } cases[] = {{"", true, 1}, {"1", true, 1}, {nullptr, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        DebugSwitch sw(c.value);
        Harness h;  // the start-up step ensures the view when the switch is there
        // Without the switch, start-up builds no view, so the test does it to have a window whose
        // hidden state can be checked.
        if (!c.value) ASSERT_TRUE(ensure_substack_webview(h.app).ok());
        auto w = h.driver.window(kSubstackLabel);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->visible, c.shown);
        // The probe is due 20 seconds after start-up: at 19 nothing may have run, and one more
        // second brings it in when the switch is set.
        vc->advance(std::chrono::seconds(19));
        h.driver.settle();
        EXPECT_EQ(probes_in(h.driver, "main"), 0u);
        vc->advance(std::chrono::seconds(1));
        h.driver.settle();
        EXPECT_EQ(probes_in(h.driver, "main"), c.probes);
        // The probe tests what the main window may reach, so it must not run in the Substack view.
        EXPECT_EQ(probes_in(h.driver, kSubstackLabel), 0u);
    }
}

TEST(ServiceViews, TheProbeDoesNothingWhenMainIsGone) {
    auto vc = fw::install_virtual_clock();
    fw::log::CaptureSink sink;
    DebugSwitch sw("");
    Harness h;
    // Main goes away after start-up has scheduled the probe and before it is due, so the delayed
    // step must look the window up again and cope with finding none.
    ASSERT_TRUE(h.app.get_window("main")->destroy().ok());
    h.driver.settle();
    // Start-up records are discarded, so the log check covers just the time in which the probe
    // falls due; 21 seconds takes the clock past the 20-second mark.
    sink.clear();
    vc->advance(std::chrono::seconds(21));
    h.driver.settle();
    EXPECT_FALSE(h.driver.exists("main"));
    EXPECT_FALSE(sink.contains_text("probe"));
    // With main gone, the script must not be run in another window in its place.
    for (const auto& w : h.app.windows()) EXPECT_EQ(probes_in(h.driver, w.label().c_str()), 0u) << w.label();
}

}  // namespace
}  // namespace ivlo
