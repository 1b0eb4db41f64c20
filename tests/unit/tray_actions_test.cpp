// What each tray item does, and the update items' checks, prompts and boxes,
// on the headless backend with a scripted updater, a recording opener and
// message boxes that the test answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "floating.hpp"
#include "fw/dialogs.hpp"
#include "fw/notifications.hpp"
#include "fw/opener.hpp"
#include "fw/runtime.hpp"
#include "fw/tray.hpp"
#include "fw/updater.hpp"
#include "harness.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "states.hpp"
#include "tray.hpp"
#include "updater.hpp"

namespace ivlo {
namespace {

using fw::Json;
using fw::log::Level;
using testing::Harness;

// The address is recorded before the refusal is looked at, so a failed attempt still shows in
// urls. Setting refuse makes each later open fail with that text; leaving it empty makes them
// succeed.
struct FakeOpener : fw::Opener {
    std::mutex mu;
    std::vector<std::string> urls;
    std::optional<std::string> refuse;
    fw::Status open_url(const std::string& url) override {
        std::lock_guard lk(mu);
        urls.push_back(url);
        if (refuse) return fw::Error(*refuse);
        return fw::ok();
    }
    fw::Status reveal_items(const std::vector<std::string>&) override { return fw::ok(); }
};

// The desktop's notification server as the host sees it: what was shown.
struct RecordedNotifications : fw::Notifications {
    std::mutex mu;
    std::vector<fw::Notification> shown;
    fw::Result<uint32_t> show(const fw::Notification& n) override {
        std::lock_guard lk(mu);
        shown.push_back(n);
        // The id is the count after adding, so the first notification gets 1 and none gets 0.
        return uint32_t(shown.size());
    }
};

// Boxes stay open until the test answers them, as a user would.
struct RecordedDialogs : fw::Dialogs {
    // A box keeps the callback next to its dialog, so the answer can come long after show_message
    // has returned.
    struct Box {
        fw::MessageDialog d;
        std::function<void(fw::Result<std::string>)> done;
    };
    std::mutex mu;
    std::vector<Box> boxes;
    fw::Result<std::optional<std::string>> save_file(const fw::SaveDialog&) override {
        return std::optional<std::string>();
    }
    // Only stores the box and returns at once. The code under test must therefore go on from its
    // callback and can't rely on having an answer when this call ends.
    void show_message(const fw::MessageDialog& d, std::function<void(fw::Result<std::string>)> done) override {
        std::lock_guard lk(mu);
        boxes.push_back({d, std::move(done)});
    }
    std::vector<std::string> texts() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& b : boxes) out.push_back(b.d.message);
        return out;
    }
    fw::MessageDialog box(size_t i) {
        std::lock_guard lk(mu);
        return boxes.at(i).d;
    }
    // The callback is moved out under the lock but called after it is released: it may open the
    // next box, and show_message takes the same mutex, which would deadlock. The box stays in the
    // list, so indices don't shift, but its callback is gone, so answer each box once.
    void answer(size_t i, fw::Result<std::string> a) {
        std::function<void(fw::Result<std::string>)> done;
        {
            std::lock_guard lk(mu);
            done = std::move(boxes.at(i).done);
        }
        done(std::move(a));
    }
};

// The updater's answers: checks in order (the last repeats), then the download.
struct Script {
    // Guards the fields below, which the updater may read on a worker thread while the test
    // changes them.
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    std::optional<std::string> unavailable;
    // Starts with a single successful check that found nothing, so a test that sets no script sees
    // an up-to-date app.
    std::vector<fw::Result<std::optional<fw::Update>>> checks{std::optional<fw::Update>()};
    size_t next = 0;
    // The default download fails, and the tests here leave it so. The install path therefore ends
    // before a package would be installed or the app relaunched.
    fw::Result<std::string> download{fw::Error("connection reset")};
    bool hold = false;
    int downloads = 0;
    // Clears hold under the lock and wakes a waiting download. Calling it with nothing held does
    // no harm, which lets the host's destructor call it every time.
    void release() {
        std::lock_guard lk(mu);
        hold = false;
        cv.notify_all();
    }
};

fw::Update offer(const std::string& version) {
    fw::Update u;
    u.version = version;
    u.current_version = "1.2.94";
    u.download_url = "https://example.invalid/pkg";
    return u;
}

// Holds no state of its own beyond the shared script. A new updater is made for each request, and
// the position in the list of checks has to carry over from one to the next.
class ScriptedAppUpdater : public fw::AppUpdater {
  public:
    explicit ScriptedAppUpdater(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    fw::Result<std::optional<fw::Update>> check_for_update() override {
        std::lock_guard lk(s_->mu);
        // The index stops at the last entry: with two checks, successive calls take 0, 1, 1 and so
        // on. The list must not be empty, as size() - 1 would then wrap round and the access would
        // fall outside it.
        return s_->checks[std::min(s_->next++, s_->checks.size() - 1)];
    }
    fw::Result<std::string> download_update(const fw::Update&, const fw::ChunkCallback&,
                                            const fw::FinishedCallback&) override {
        // A unique_lock is needed because the wait has to give up the mutex; otherwise neither
        // release() nor a test reading downloads could get in.
        std::unique_lock lk(s_->mu);
        // Counted before the wait, so a test can see that a held download has begun.
        ++s_->downloads;
        s_->cv.wait(lk, [&] { return !s_->hold; });
        return s_->download;
    }
    fw::Status install_update_package(const fw::Update&, const std::string&) override {
        return fw::Error("not in tests");
    }
    // Must not return, so reaching it ends the process with a clear message instead of restarting
    // the test binary.
    [[noreturn]] void relaunch() override { fw::fatal("relaunch in a test"); }

  private:
    std::shared_ptr<Script> s_;
};

struct ScriptedUpdater : fw::Updater {
    std::shared_ptr<Script> s;
    // Unavailable until the host is up: the boot check must not take the test's answers.
    bool started = false;
    explicit ScriptedUpdater(std::shared_ptr<Script> script) : s(std::move(script)) {}
    fw::Result<std::shared_ptr<fw::AppUpdater>> for_app(const fw::App&) override {
        std::lock_guard lk(s->mu);
        // Refuses before the host is up and again once it is being torn down. Neither refusal
        // touches the script's checks, so the first entry is still there for the test's own click.
        if (!started || s->over) return fw::Error("not yet");
        if (s->unavailable) return fw::Error(*s->unavailable);
        return std::shared_ptr<fw::AppUpdater>(std::make_shared<ScriptedAppUpdater>(s));
    }
};

// The windows shown() looks at. A window under another label would go unnoticed until it is added
// here.
const char* const kLabels[] = {"main", "capture", "chat", "document"};

// The whole host with the fakes; main hidden, floating windows forgotten and
// every event the actions emit recorded as "name payload".
struct Host {
    // The fakes are shared pointers because the app's builder and the test both hold them: the app
    // calls them, and the test reads what they recorded. The harness is created in the constructor
    // body, once they all exist.
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<RecordedDialogs> dialogs = std::make_shared<RecordedDialogs>();
    std::shared_ptr<RecordedNotifications> notes = std::make_shared<RecordedNotifications>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>(script);
    std::shared_ptr<fw::Tray> tray = std::make_shared<fw::Tray>();
    std::unique_ptr<Harness> h;
    fw::log::CaptureSink sink;
    std::mutex mu;
    std::vector<std::string> events;

    Host() {
        // The call takes only a label and no app, so what it clears outlives a single host. It
        // runs before the harness is built, so windows from an earlier host in the same process
        // don't carry over.
        for (const char* l : {"chat", "capture", "document"}) forget_floating_window(l);
        h = std::make_unique<Harness>(true, [&](fw::Builder& b) {
            // Each pointer is converted to the common base by hand, because a braced list in a
            // range-for needs elements of one type.
            for (std::shared_ptr<fw::Facility> f :
                 {std::shared_ptr<fw::Facility>(opener), std::shared_ptr<fw::Facility>(dialogs),
                  std::shared_ptr<fw::Facility>(notes), std::shared_ptr<fw::Facility>(updater),
                  std::shared_ptr<fw::Facility>(tray)})
                b.plugin(f);
        });
        {
            // From here the updater answers from the script. The flag is read under this same
            // mutex, so a check running on another thread sees either the old or the new value,
            // never a race.
            std::lock_guard lk(script->mu);
            updater->started = true;
        }
        (void)h->app.get_window("main")->hide();
        // Only these events reach emitted(); an action that emits another needs its name added
        // here. The payload is kept as raw JSON text, so an empty one reads "chat-opened null".
        for (const char* e :
             {"open-settings", "deep-link", "update-available", "capture-opened", "chat-opened", "document-opened"})
            h->app.listen(e, [this, e](const std::string& payload) {
                std::lock_guard lk(mu);
                events.push_back(std::string(e) + " " + payload);
            });
        // Startup is allowed to finish before the log is emptied, so logs() holds only what the
        // test's own actions write.
        h->driver.settle();
        sink.clear();
    }
    // A download still held would leave its worker waiting for ever, so it is released first.
    // Setting over then turns away any later request for an updater. Both happen in the destructor
    // body, before any member, the harness included, is destroyed.
    ~Host() {
        script->release();
        std::lock_guard lk(script->mu);
        script->over = true;
    }
    // Calls the tray's handler directly and then lets the work it started finish. Don't use it
    // while a download is held, since that work can't finish; call the handler alone and pump for
    // a condition.
    void click(const std::string& id) {
        on_tray_menu_event(h->app, id);
        h->driver.settle();
    }
    // Whether the window exists is tested first, so a floating window that was never created
    // counts as not shown.
    std::set<std::string> shown() {
        std::set<std::string> out;
        for (const char* l : kLabels)
            if (h->driver.exists(l) && h->driver.window(l)->visible) out.insert(l);
        return out;
    }
    std::vector<std::string> emitted() {
        std::lock_guard lk(mu);
        return events;
    }
    // Keeps just the two targets the tray and update code logs under, so messages from elsewhere
    // don't upset the exact comparisons.
    std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (const auto& r : sink.records())
            if (r.target == kLog || r.target == kLogTray) out.push_back(r.target + " " + r.message);
        return out;
    }
    // Reads the recorded version under the state's own lock and returns a copy, so the caller
    // compares without holding it.
    std::optional<std::string> pending() {
        auto& p = h->app.state<PendingUpdate>();
        std::lock_guard lk(p.mu);
        return p.version;
    }
    std::string version() { return h->app.context().config.version; }
};

std::string up_to_date(Host& host) { return "Ivlo " + host.version() + " is up to date."; }

TEST(TrayActions, EachItemDoesItsOneThing) {
    using Set = std::set<std::string>;
    using List = std::vector<std::string>;
    // The fields from up_to_date_box on have defaults, so most rows stop at the addresses. That
    // box is a flag and not a text because its wording includes the version, which is known only
    // once a host exists.
    struct Case {
        const char* id;
        Set shown;
        List events, urls;
        bool up_to_date_box = false;
        List boxes = {};
        std::optional<int> exit = std::nullopt;
    } cases[] = {
        {"tray-open", {"main"}, {}, {}},
        {"tray-capture", {"capture"}, {R"(capture-opened {"initialValue":"","mode":"text"})"}, {}},
        {"tray-capture-link", {"capture"}, {R"(capture-opened {"initialValue":"","mode":"link"})"}, {}},
        {"tray-chat", {"chat"}, {"chat-opened null"}, {}},
        {"tray-document", {"document"}, {"document-opened null"}, {}},
        {"tray-help", {}, {}, {kHelpCenterUrl}},
        {"tray-follow-x", {}, {}, {kFollowXUrl}},
        {"tray-follow-instagram", {}, {}, {kFollowInstagramUrl}},
        {"tray-follow-youtube", {}, {}, {kFollowYoutubeUrl}},
        {"tray-settings", {"main"}, {"open-settings null"}, {}},
        {"tray-community", {"main"}, {R"(deep-link "ivlo://ivlo-community")"}, {}},
        {"tray-check-updates", {}, {}, {}, true},
        {"tray-update", {}, {}, {}, false, {"The update could not be installed.\n\nno update available"}},
        {"tray-quit", {}, {}, {}, false, {}, 0},
        // Whole, exact ids only.
        {"tray-version", {}, {}, {}},
        {"Tray-Open", {}, {}, {}},
        {"tray-open ", {}, {}, {}},
        {"tray-", {}, {}, {}},
        {"", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.id + "'");
        // A fresh host for each row: windows, events and boxes left by one item would otherwise
        // count against the next. All five outcomes are compared each time, so an item that does
        // something extra fails as well.
        Host host;
        host.click(c.id);
        EXPECT_EQ(host.shown(), c.shown);
        EXPECT_EQ(host.emitted(), c.events);
        EXPECT_EQ(host.opener->urls, c.urls);
        List boxes = c.boxes;
        if (c.up_to_date_box) boxes.push_back(up_to_date(host));
        EXPECT_EQ(host.dialogs->texts(), boxes);
        EXPECT_EQ(host.h->driver.exit_code(), c.exit);
    }
}

TEST(TrayActions, SettingsAndCommunityShowMainFirstAndLeaveNoPendingLink) {
    Host host;
    (void)host.h->app.get_window("main")->minimize();
    // What main looks like when each event arrives.
    std::vector<std::pair<bool, bool>> seen;
    // The listener looks at the window at the moment the event arrives. Checking after the click
    // would also pass if main were shown only later, when the page could already have missed its
    // turn.
    for (const char* e : {"open-settings", "deep-link"})
        host.h->app.listen(e, [&](const std::string&) {
            auto w = host.h->driver.window("main");
            seen.emplace_back(w->visible && !w->minimized, w->focused);
        });
    host.click("tray-settings");
    host.click("tray-community");
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
    // The community link went to main as an event, so nothing may remain stored; a leftover would
    // be handed out again by the next call.
    EXPECT_EQ(host.h->call("get_pending_deep_link")->value, Json(nullptr));
    EXPECT_EQ(host.logs(), std::vector<std::string>{});
}

TEST(TrayActions, WithoutMainTheMainItemsDoNothingAndSayNothing) {
    Host host;
    host.h->driver.user_close("main");
    host.h->driver.settle();
    // Closing may only hide main: take it away for good.
    if (host.h->driver.exists("main")) (void)host.h->app.get_window("main")->destroy();
    host.h->driver.settle();
    // Makes sure the precondition really holds; with main still there, the silence checked below
    // would prove nothing.
    ASSERT_FALSE(host.h->app.get_window("main"));
    // Closing the window may log something of its own, which must not count against the clicks.
    host.sink.clear();
    for (const char* id : {"tray-open", "tray-settings", "tray-community"}) host.click(id);
    EXPECT_EQ(host.emitted(), std::vector<std::string>{});
    EXPECT_EQ(host.logs(), std::vector<std::string>{});
}

// A desktop without a handler for https: the person is told, and the address
// waits on the clipboard. Links that open say nothing.
TEST(TrayActions, ALinkThatCannotOpenSaysSoAndLeavesItsAddressOnTheClipboard) {
    // The opens flag picks the half of the checks that applies: a refused link must leave a
    // notification, its address on the clipboard and one log line, while an opened one leaves all
    // three alone.
    struct Case {
        const char* id;
        const char* url;
        bool opens;
    } cases[] = {
        {"tray-follow-x", kFollowXUrl, false},
        {"tray-help", kHelpCenterUrl, false},
        {"tray-follow-youtube", kFollowYoutubeUrl, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Host host;
        // A known starting text shows both that a failure replaces the clipboard and that a link
        // which opens leaves it as it was.
        host.h->driver.set_clipboard("what the person copied");
        if (!c.opens) host.opener->refuse = "Operation not supported";
        host.click(c.id);
        // For a refused link this waits until the notification has arrived. For one that opens the
        // condition is true at once, and the settle below gives an unwanted notification time to
        // appear.
        host.h->driver.pump_until([&] {
            std::lock_guard lk(host.notes->mu);
            return c.opens || !host.notes->shown.empty();
        });
        host.h->driver.settle();
        std::vector<std::string> titles, bodies;
        {
            std::lock_guard lk(host.notes->mu);
            for (const auto& n : host.notes->shown) {
                titles.push_back(n.title);
                bodies.push_back(n.body);
            }
        }
        if (c.opens) {
            EXPECT_EQ(titles, std::vector<std::string>{});
            EXPECT_EQ(host.h->driver.clipboard(), "what the person copied");
            EXPECT_EQ(host.logs(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(titles, std::vector<std::string>{std::string("Couldn't open ") + c.url});
        EXPECT_EQ(bodies, std::vector<std::string>{"The address is copied to the clipboard."});
        EXPECT_EQ(host.h->driver.clipboard(), c.url);
        // The whole list is compared, so the failure must be logged exactly once, with the address
        // and the opener's own reason.
        EXPECT_EQ(host.logs(), std::vector<std::string>{std::string(kLogTray) + " tray: open " + c.url +
                                                        " failed: Operation not supported"});
        EXPECT_EQ(host.shown(), std::set<std::string>{});
    }
}

TEST(TrayLinks, AreWebAddressesAndHelpIsThePublicSitesHelpPage) {
    for (const char* url : {kHelpCenterUrl, kFollowXUrl, kFollowInstagramUrl, kFollowYoutubeUrl}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(std::string(url).rfind("https://", 0), 0u);
    }
    // The help address is put together from the configured domain, so it has to follow when that
    // setting changes.
    EXPECT_EQ(std::string(kHelpCenterUrl), std::string("https://www.") + IVLO_SETTING_PRODUCT_DOMAIN + "/help");
}

// ---- the update items ----

const char* const kPrompt = "Ivlo 1.3.0 is available (you have {}).\n\nInstall it now? Ivlo will restart.";

// Fills the running version in for the two characters "{}". If kPrompt lost that mark, find would
// return npos and replace would throw, so keep it there.
std::string prompt_for(Host& host) {
    std::string p = kPrompt;
    return p.replace(p.find("{}"), 2, host.version());
}

TEST(TrayUpdates, CheckTellsItsOutcomeAndInstallsOnlyOnInstall) {
    // None means the check ends without a prompt, so there is nothing to answer. Closed is the box
    // going away without a choice, which arrives as an error and not as a label.
    enum Answer { None, Install, Later, Closed };
    // The checks are used up in order across both steps. With {found, none}, the click takes the
    // first and brings up the prompt, then Install checks again, takes the second and finds the
    // update withdrawn. With {found} alone the second check repeats it, and the run gets as far as
    // the download.
    struct Case {
        const char* name;
        std::optional<std::string> unavailable;
        std::vector<fw::Result<std::optional<fw::Update>>> checks;
        Answer answer;
        // "{prompt}" and "{up to date}" stand for those boxes.
        std::vector<std::string> boxes;
        std::optional<std::string> pending;
        std::vector<std::string> logs;
        int downloads;
    };
    const auto none = std::optional<fw::Update>();
    const auto found = std::optional<fw::Update>(offer("1.3.0"));
    const std::string lib = kLog, tray = kLogTray;
    const Case cases[] = {
        {"updater unavailable",
         "no update feed",
         {none},
         None,
         {"Couldn't check for updates.\n\nno update feed"},
         std::nullopt,
         {},
         0},
        {"check fails",
         std::nullopt,
         {fw::Error("network is unreachable")},
         None,
         {"Couldn't check for updates.\n\nnetwork is unreachable"},
         std::nullopt,
         {},
         0},
        {"up to date", std::nullopt, {none}, None, {"{up to date}"}, std::nullopt, {}, 0},
        {"found, later", std::nullopt, {found}, Later, {"{prompt}"}, "1.3.0", {}, 0},
        {"found, box closed", std::nullopt, {found}, Closed, {"{prompt}"}, "1.3.0", {}, 0},
        {"found, install, withdrawn meanwhile",
         std::nullopt,
         {found, none},
         Install,
         {"{prompt}", "The update could not be installed.\n\nno update available"},
         "1.3.0",
         {lib + " install requested but no update available",
          tray + " tray: update install failed: no update available"},
         0},
        {"found, install, check fails",
         std::nullopt,
         {found, fw::Error("feed gone")},
         Install,
         {"{prompt}", "The update could not be installed.\n\nfeed gone"},
         "1.3.0",
         {lib + " update check failed: feed gone", tray + " tray: update install failed: feed gone"},
         0},
        {"found, install, download fails",
         std::nullopt,
         {found},
         Install,
         {"{prompt}", "The update could not be installed.\n\nconnection reset"},
         "1.3.0",
         {lib + " update download failed: connection reset", tray + " tray: update install failed: connection reset"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.script->unavailable = c.unavailable;
        host.script->checks = c.checks;
        host.click("tray-check-updates");
        // Stops here if no box came up, because box(0) would throw.
        ASSERT_FALSE(host.dialogs->texts().empty());
        if (c.answer != None) {
            auto prompt = host.dialogs->box(0);
            EXPECT_EQ(prompt.buttons, "OkCancel");
            EXPECT_EQ(prompt.ok_label, std::optional<std::string>("Install"));
            EXPECT_EQ(prompt.cancel_label, std::optional<std::string>("Later"));
            // By the time the prompt shows: recorded, announced, in the menu.
            EXPECT_EQ(host.pending(), std::optional<std::string>("1.3.0"));
            EXPECT_EQ(host.emitted(), std::vector<std::string>{R"(update-available {"version":"1.3.0"})"});
            // The update item takes the second place in the menu, index 1, and names the found
            // version.
            EXPECT_EQ(host.tray->model(kTrayId)->menu.at(1).text, "Update to 1.3.0\u2026");
            // The callback gets the label of the pressed button, so the strings must match the
            // prompt's labels. Only "Install" goes on; "Later" and the closing error both leave
            // the update pending with no further box.
            host.dialogs->answer(0, c.answer == Install ? fw::Result<std::string>(std::string("Install"))
                                    : c.answer == Later ? fw::Result<std::string>(std::string("Later"))
                                                        : fw::Result<std::string>(fw::Error("closed")));
            host.h->driver.settle();
        }
        // The marks are replaced only now because both texts contain the version of the host just
        // built.
        std::vector<std::string> boxes;
        for (const auto& b : c.boxes)
            boxes.push_back(b == "{prompt}" ? prompt_for(host) : b == "{up to date}" ? up_to_date(host) : b);
        EXPECT_EQ(host.dialogs->texts(), boxes);
        for (size_t i = 0; i < boxes.size(); ++i) {
            auto d = host.dialogs->box(i);
            EXPECT_EQ(d.title, "Ivlo");
            EXPECT_EQ(d.kind, "info");
            EXPECT_FALSE(d.parent);
            // The prompt has two buttons, checked above; the other boxes only inform and carry a
            // single Ok.
            if (boxes[i] != prompt_for(host)) EXPECT_EQ(d.buttons, "Ok");
        }
        // Still the found version after a failed or withdrawn install, so the offer isn't lost and
        // can be tried again.
        EXPECT_EQ(host.pending(), c.pending);
        EXPECT_EQ(host.logs(), c.logs);
        EXPECT_EQ(host.script->downloads, c.downloads);
    }
}

// The first prompt is left open on purpose, so the second check runs beside it. Its empty answer
// brings its own box but must not erase the version already recorded, or the menu would lose the
// item.
TEST(TrayUpdates, ALaterCheckFindingNothingKeepsTheKnownUpdateAndItsItem) {
    Host host;
    host.script->checks = {std::optional<fw::Update>(offer("1.3.0")), std::optional<fw::Update>()};
    host.click("tray-check-updates");
    host.click("tray-check-updates");
    EXPECT_EQ(host.dialogs->texts(), (std::vector<std::string>{prompt_for(host), up_to_date(host)}));
    EXPECT_EQ(host.pending(), std::optional<std::string>("1.3.0"));
    EXPECT_EQ(host.tray->model(kTrayId)->menu.at(1).id, "tray-update");
}

TEST(TrayUpdates, AFailedDownloadResetsTheSplashBeforeItsBox) {
    Host host;
    host.script->checks = {std::optional<fw::Update>(offer("1.3.0"))};
    // No check was clicked before: the install item looks for the update by itself, then tries the
    // download.
    host.click("tray-update");
    EXPECT_EQ(host.dialogs->texts(),
              std::vector<std::string>{"The update could not be installed.\n\nconnection reset"});
    auto& s = host.h->app.state<SplashStatus>();
    std::lock_guard lk(s.mu);
    // By the time the failure box is up, the splash is back in its starting phase, so it doesn't
    // stay stuck on a download that has ended.
    EXPECT_EQ(s.value.phase, "starting");
}

TEST(TrayUpdates, ASecondInstallWhileOneRunsIsRefusedWithItsOwnBox) {
    Host host;
    host.script->checks = {std::optional<fw::Update>(offer("1.3.0"))};
    // Set before the click, so the first download is sure to stop and wait.
    host.script->hold = true;
    // Calls the handler without settling, because settling would wait for the held download.
    on_tray_menu_event(host.h->app, "tray-update");
    // Waits until the first install is really inside its download; a second click made earlier
    // might not meet a running one.
    ASSERT_TRUE(host.h->driver.pump_until([&] {
        std::lock_guard lk(host.script->mu);
        return host.script->downloads == 1;
    }));
    // The first one holds the pool busy: wait for the refusal's box alone.
    on_tray_menu_event(host.h->app, "tray-update");
    ASSERT_TRUE(host.h->driver.pump_until([&] { return !host.dialogs->texts().empty(); }));
    EXPECT_EQ(host.dialogs->texts(),
              std::vector<std::string>{std::string("The update could not be installed.\n\n") + kUpdateInstallRunning});
    host.script->release();
    host.h->driver.settle();
    // The boxes come in the order the attempts ended: the refusal first, while the download was
    // held, then the first attempt's failure after its release.
    EXPECT_EQ(host.dialogs->texts(),
              (std::vector<std::string>{std::string("The update could not be installed.\n\n") + kUpdateInstallRunning,
                                        "The update could not be installed.\n\nconnection reset"}));
    // The refused attempt never reached the download, and it isn't queued to run once the first
    // has ended.
    EXPECT_EQ(host.script->downloads, 1);
}

}  // namespace
}  // namespace ivlo
