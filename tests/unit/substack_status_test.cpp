// The Substack connection record: each update's outcome from a given start,
// the lanes saved only when they changed (the file is read back), the event and
// the tray rebuild on every update, and a failing save that only warns.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fw/tray.hpp"
#include "harness.hpp"
#include "log_targets.hpp"
#include "state.hpp"
#include "state_support.hpp"
#include "substack_status.hpp"

namespace ivlo {
namespace {

using fw::Json;
using testing::Harness;

// Stands in for the native tray and counts how often a menu is handed to it, which is how the
// tests see a rebuild. It answers ok, so the caller carries on as if the menu had been set.
struct CountingTray : fw::Tray {
    int menus = 0;

  protected:
    fw::Status native_set_menu(const std::string&, const fw::Menu&) override {
        ++menus;
        return fw::ok();
    }
};

// The tray must stay declared before the harness: members are built in order, and the harness's
// setup lambda reads the tray while the harness is being constructed. The listener is added before
// a test makes any update, so events() can count them.
struct StatusHost {
    std::shared_ptr<CountingTray> tray = std::make_shared<CountingTray>();
    Harness h{true, [this](fw::Builder& b) { b.plugin(tray); }};
    StatusHost() { h.driver.listen("main", "substack-status"); }
    Json status() { return h.call("substack_status")->value; }
    std::vector<Json> events() {
        std::vector<Json> out;
        for (const auto& d : h.driver.deliveries("main", "substack-status")) out.push_back(d.message["payload"]);
        return out;
    }
};

using Update = std::function<void(const fw::App&)>;
// std::function gives the plain functions and the closure from bookmarks_failed one type, so a row
// can hold either.
const Update kSessionOk = mark_substack_session_ok;
const Update kConnected = mark_substack_connected;
const Update kBookmarksOk = mark_substack_bookmarks_ok;
// The text is captured by value because the closure outlives this call; the table keeps it until
// the tests run.
Update bookmarks_failed(std::string text) {
    return [text](const fw::App& app) { mark_substack_bookmarks_failed(app, text); };
}

// needsReconnect is derived from the lanes, so a row can't state a contradiction: {"bookmarks"}
// gives true and an empty list gives false. nextPostAt stays null because none of the updates in
// the table sets it.
Json status_json(bool connected, std::vector<std::string> lanes, std::optional<std::string> error) {
    return Json{{"connected", connected},
                {"needsReconnect", !lanes.empty()},
                {"reconnectLanes", lanes},
                {"lastError", error ? Json(*error) : Json(nullptr)},
                {"nextPostAt", nullptr}};
}

// The file is put in place after the earlier updates have run, so a row can make the stored lanes
// differ from those in the record. That is what tells the two possible comparisons apart.
struct Case {
    const char* name;
    std::vector<Update> before;  // brings the record to its start
    const char* file;            // desktop state before the update; null: none
    Update update;
    Json want;
    bool written;
    const char* lanes_after;  // the file's lanes afterwards, as JSON; null: no such key
};

// A save depends on the record's own lanes before and after, not on the file. Failing with "first"
// and then "second" leaves ["bookmarks"] both times, so only the error changes and nothing is
// written. Connecting on the initial record goes from no lanes to no lanes, so a stored
// ["session"] stays on disk.
const Case kCases[] = {
    {"bookmarks fail on the initial record",
     {},
     nullptr,
     bookmarks_failed("saved 401: Substack session expired"),
     status_json(false, {"bookmarks"}, "saved 401: Substack session expired"),
     true,
     R"(["bookmarks"])"},
    {"a second failure replaces the error only",
     {bookmarks_failed("first")},
     nullptr,
     bookmarks_failed("second"),
     status_json(false, {"bookmarks"}, "second"),
     false,
     R"(["bookmarks"])"},
    {"session ok keeps the bookmarks lane",
     {bookmarks_failed("x")},
     nullptr,
     kSessionOk,
     status_json(true, {"bookmarks"}, std::nullopt),
     false,
     R"(["bookmarks"])"},
    {"connected clears the lanes and the key",
     {bookmarks_failed("x")},
     nullptr,
     kConnected,
     status_json(true, {}, std::nullopt),
     true,
     nullptr},
    {"bookmarks ok clears its lane",
     {bookmarks_failed("x")},
     nullptr,
     kBookmarksOk,
     status_json(true, {}, std::nullopt),
     true,
     nullptr},
    {"connected on the initial record writes nothing",
     {},
     R"({"substackReconnectLanes":["session"]})",
     kConnected,
     status_json(true, {}, std::nullopt),
     false,
     R"(["session"])"},
    {"a failure over other stored lanes stores the record's",
     {},
     R"({"substackReconnectLanes":["session"]})",
     bookmarks_failed("x"),
     status_json(false, {"bookmarks"}, "x"),
     true,
     R"(["bookmarks"])"},
};

TEST(SubstackStatus, UpdatesChangeTheRecordAndSaveTheLanesOnlyWhenTheyChange) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row starts without the previous row's file, and this has to happen before the new
        // host comes up.
        std::filesystem::remove_all(testing::state_dir());
        StatusHost host;
        for (const auto& u : c.before) u(host.h.app);
        if (c.file) testing::put(testing::state_path(kDesktopStateFile), c.file);
        // A save shows as a new inode, since it puts another file in place of the old one. This
        // catches a needless save even when the content would be identical.
        auto inode = testing::inode_of(testing::state_path(kDesktopStateFile));
        // Host startup and the earlier updates have already moved both counts, so the checks below
        // look at the difference of one.
        int menus = host.tray->menus;
        size_t events = host.events().size();

        c.update(host.h.app);
        host.h.driver.settle();

        EXPECT_EQ(host.status(), c.want);
        // ASSERT stops here on a wrong count, as back() on an empty list would be undefined.
        ASSERT_EQ(host.events().size(), events + 1);
        EXPECT_EQ(host.events().back(), c.want);
        EXPECT_EQ(host.tray->menus, menus + 1);
        EXPECT_EQ(testing::inode_of(testing::state_path(kDesktopStateFile)) != inode, c.written);
        auto text = testing::slurp(testing::state_path(kDesktopStateFile));
        // With no file at all an empty object stands in, so the check that the key is absent also
        // holds for a state that was never saved.
        Json file = text ? Json::parse(*text) : Json::object();
        if (c.lanes_after) EXPECT_EQ(file["substackReconnectLanes"], Json::parse(c.lanes_after));
        else EXPECT_FALSE(file.contains("substackReconnectLanes")) << file.dump();
    }
}

// The stored lanes are not loaded at start: the file says ["bookmarks"], yet the record begins
// empty and disconnected.
TEST(SubstackStatus, StartsEmptyWhateverTheFileHoldsAndNeverWritesTheUserId) {
    testing::put(testing::state_path(kDesktopStateFile), R"({"substackReconnectLanes":["bookmarks"]})");
    StatusHost host;
    Json s = host.status();
    EXPECT_EQ(s, status_json(false, {}, std::nullopt));
    EXPECT_FALSE(s.contains("substackUserId"));
    // Both fields are set on a record of its own, so the missing user id is the writer's doing and
    // not just an unset value, while next_post_at does come through.
    SubstackStatus set;
    set.substack_user_id = 5;
    set.next_post_at = 9;
    EXPECT_FALSE(serialize_substack_status(set).contains("substackUserId"));
    EXPECT_EQ(serialize_substack_status(set)["nextPostAt"], 9);
}

TEST(SubstackStatus, AFailingSaveWarnsAndTheRecordStillChanges) {
    fw::log::CaptureSink sink;
    StatusHost host;
    // A folder where the file should be: it can be neither read nor replaced.
    std::filesystem::create_directories(testing::state_path(kDesktopStateFile));
    int menus = host.tray->menus;
    mark_substack_bookmarks_failed(host.h.app, "saved 403");
    host.h.driver.settle();
    EXPECT_EQ(host.status(), status_json(false, {"bookmarks"}, "saved 403"));
    EXPECT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.tray->menus, menus + 1);
    bool warned = false;
    // Only the fixed beginning of the message is compared, because the reason after it comes from
    // the failed file operation.
    for (const auto& r : sink.records())
        if (r.level == fw::log::Level::Warn && r.target == kLogSubstack &&
            r.message.rfind("substack: persisting reconnect lanes failed: ", 0) == 0)
            warned = true;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(std::filesystem::is_directory(testing::state_path(kDesktopStateFile)));
}

// The lanes are given as bookmarks, session and come back as session, bookmarks, so the output
// order doesn't depend on how the caller listed them.
TEST(SubstackStatus, LaneNamesFollowTheLaneOrder) {
    EXPECT_EQ(reconnect_lane_names({ReconnectLane::Bookmarks, ReconnectLane::Session}),
              (std::vector<std::string>{"session", "bookmarks"}));
    EXPECT_TRUE(reconnect_lane_names({}).empty());
}

}  // namespace
}  // namespace ivlo
