// The permission set: groups by window label, granted and refused framework
// commands, the opener's URL scope, and the framework's check before commands.
#include <gtest/gtest.h>

#include <set>

#include "context/context.hpp"
#include "context/permissions.hpp"
#include "harness.hpp"

namespace {

using ivlo::permissions::Pattern;
using ivlo::permissions::permission_set;

std::optional<std::string> check(const std::string& label, const std::string& cmd, fw::Json args = fw::Json::object()) {
    return permission_set().check(label, cmd, args);
}

TEST(PermissionPattern, WholeLabelWithStarsForAnyRun) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"chat", "chat", true},
        {"chat", "chat-1", false},
        {"chat-*", "chat", false},
        {"chat-*", "chat-", true},
        {"chat-*", "chat-abc", true},
        {"main", "Main", false},
        {"capture", "capture2", false},
        {"capture", "xcapture", false},
        {"*", "", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "a-b-b-c", true},
        {"a*b*c", "acb", false},
        {"ab*ab", "ab", false},
        {"ab*ab", "abab", true},
        {"https://*", "https://", true},
        {"https://*", "http://x", false},
        {"*.js", "a.js.map", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Pattern(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(PermissionSet, GrantsByWindowLabel) {
    const char* kAcl = "not allowed by ACL";
    struct Case {
        const char* label;
        const char* command;
        bool allowed;
    } cases[] = {
        {"chat", "plugin:window|close", false},
        {"chat-7f3a", "plugin:window|close", false},
        {"main", "plugin:window|close", true},
        {"product-abc", "plugin:window|close", true},
        {"table-product-abc", "plugin:window|minimize", true},
        {"board-table-product-abc", "plugin:window|toggle_maximize", true},
        {"capture", "plugin:window|minimize", false},
        {"chat", "plugin:window|start_dragging", true},
        {"chat-1", "plugin:window|internal_toggle_maximize", true},
        {"main", "plugin:window|start_dragging", true},
        {"product-abc", "plugin:window|internal_toggle_maximize", true},
        {"splash", "plugin:event|listen", true},
        {"capture", "plugin:event|listen", true},
        {"document-9", "plugin:event|listen", true},
        {"table-product-1", "plugin:event|listen", true},
        {"community-abc", "plugin:event|listen", false},
        {"ivlo-substack", "plugin:event|listen", false},
        {"substack-import-3", "plugin:event|emit", false},
        {"main", "plugin:notification|notify", true},
        {"splash", "plugin:updater|check", true},
        {"main", "plugin:autostart|enable", true},
        {"chat", "plugin:notification|notify", false},
        {"product-abc", "plugin:updater|check", false},
        {"document", "plugin:autostart|enable", false},
        {"main", "plugin:deep-link|get_current", false},
        {"main", "plugin:global-shortcut|register", false},
        {"main", "plugin:window|set_size", false},
        {"main", "plugin:window|set_position", false},
        {"main", "plugin:window|set_focus", false},
        {"main", "plugin:opener|open_path", false},
        {"Main", "plugin:event|listen", false},
        {"chat", "plugin:event|listen", true},
        {"chat-", "plugin:event|listen", true},
        {"capture-2", "plugin:event|listen", false},
        {"main", "plugin:webview|set_webview_zoom", true},
        {"document", "plugin:dialog|save", true},
        {"main", "plugin:app|version", true},
        {"main", "plugin:window|close ", false},
        {"main", "plugin:window", false},
    };
    for (const auto& c : cases) {
        auto refusal = check(c.label, c.command);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.label << " " << c.command;
        if (refusal) { EXPECT_EQ(*refusal, std::string("Command ") + c.command + " " + kAcl); }
    }
}

TEST(PermissionSet, TheTableHolds125CommandsInAscendingOrder) {
    const auto& set = permission_set();
    ASSERT_EQ(set.allowed().size(), 125u);
    EXPECT_TRUE(std::is_sorted(set.allowed().begin(), set.allowed().end(),
                               [](const auto& a, const auto& b) { return a.command < b.command; }));
    std::map<std::string, size_t> per_group;
    std::set<std::string> names;
    for (const auto& c : set.allowed()) {
        names.insert(c.command);
        long last = -1;
        for (const auto& g : c.grants) {
            long at = g.group - set.groups().data();
            EXPECT_LT(last, at) << c.command << ": grants keep the group order";
            last = at;
            ++per_group[std::string(g.group->name)];
        }
    }
    EXPECT_EQ(names.size(), 125u);
    EXPECT_EQ(per_group["main-windows"], 125u);
    EXPECT_EQ(per_group["floating-windows"], 99u);
    EXPECT_EQ(per_group["product-windows"], 102u);
    ASSERT_EQ(set.groups().size(), 3u);
    std::vector<std::string> floating;
    for (const auto& p : set.groups()[1].windows) floating.push_back(p.text());
    EXPECT_EQ(floating, (std::vector<std::string>{"capture", "chat", "chat-*", "document", "document-*"}));
}

TEST(PermissionSet, OpenerUrlScope) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a?b=c", true},  {"http://localhost:8080/", true},
        {"mailto:someone@example.com", true}, {"tel:+15551234", true},
        {"file:///etc/passwd", false},        {"ftp://example.com/x", false},
        {"ivlo://open/settings", false},      {"javascript:alert(1)", false},
        {"HTTPS://EXAMPLE.COM", false},       {"", false},
    };
    for (const auto& c : cases) {
        auto refusal = check("capture", "plugin:opener|open_url", {{"url", c.url}});
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.url;
        if (refusal) { EXPECT_EQ(*refusal, std::string("Not allowed to open url ") + c.url); }
    }
    EXPECT_EQ(*check("main", "plugin:opener|open_url", fw::Json::object()), "Not allowed to open url ");
    EXPECT_EQ(*check("main", "plugin:opener|open_url", {{"url", 5}}), "Not allowed to open url ");
    // The ACL answers first: a window outside every group cannot open even a good URL.
    EXPECT_EQ(*check("community-x", "plugin:opener|open_url", {{"url", "https://example.com"}}),
              "Command plugin:opener|open_url not allowed by ACL");
    EXPECT_EQ(permission_set().opener_urls().size(), 12u);
}

// The same rules as the framework applies them to a page's invoke.
TEST(PermissionSet, TheFrameworkChecksEveryFrameworkCommand) {
    ivlo::testing::Harness h;
    for (const char* label : {"chat", "product-1", "community-1"}) {
        fw::WindowConfig cfg;
        cfg.label = label;
        cfg.url = "index.html";
        ASSERT_TRUE(h.app.create_window(cfg).ok());
    }
    h.driver.settle();
    struct Case {
        const char* label;
        const char* command;
        fw::Json args;
        std::optional<std::string> refusal;
    } cases[] = {
        {"chat", "plugin:window|close", fw::Json::object(), "Command plugin:window|close not allowed by ACL"},
        {"community-1",
         "plugin:event|listen",
         {{"event", "x"}, {"handler", 1}},
         "Command plugin:event|listen not allowed by ACL"},
        {"chat", "plugin:event|listen", {{"event", "x"}, {"handler", 1}}, std::nullopt},
        {"product-1", "plugin:event|emit", {{"event", "x"}}, std::nullopt},
        {"main", "plugin:deep-link|get_current", fw::Json::object(),
         "Command plugin:deep-link|get_current not allowed by ACL"},
        {"main",
         "plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         "Not allowed to open url file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        auto a = h.call(c.command, c.args, c.label);
        ASSERT_TRUE(a->done()) << c.label << " " << c.command;
        if (c.refusal) {
            EXPECT_FALSE(a->ok) << c.label << " " << c.command;
            EXPECT_EQ(a->value, fw::Json(*c.refusal));
        } else {
            EXPECT_TRUE(a->ok) << c.label << " " << c.command << ": " << a->value.dump();
        }
    }
    // The program's own commands are not in the set: any window of the app may call them.
    for (const char* label : {"main", "community-1"}) {
        auto a = h.call("get_splash_status", fw::Json::object(), label);
        EXPECT_TRUE(a->ok) << label << ": " << a->value.dump();
    }
}

}  // namespace
