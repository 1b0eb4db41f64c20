// Window commands from pages act on the calling window only: the permission
// set judges the caller, so a label naming another window must not widen it.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using ivlo::testing::Harness;

struct Case {
    const char* name;
    const char* caller;
    const char* command;
    fw::Json args;
    bool runs;
};

TEST(PageWindowCommands, ActOnlyOnTheCallingWindow) {
    const Case cases[] = {
        {"close main from a product pop-out", "product-x", "plugin:window|close", {{"label", "main"}}, false},
        {"minimize main from a product pop-out", "product-x", "plugin:window|minimize", {{"label", "main"}}, false},
        {"maximize main from a product pop-out",
         "product-x",
         "plugin:window|toggle_maximize",
         {{"label", "main"}},
         false},
        {"drag main from a chat window", "chat", "plugin:window|start_dragging", {{"label", "main"}}, false},
        {"ask about main from a chat window", "chat", "plugin:window|is_maximized", {{"label", "main"}}, false},
        {"zoom main from a product pop-out",
         "product-x",
         "plugin:webview|set_webview_zoom",
         {{"label", "main"}, {"value", 2.0}},
         false},
        {"a label that is not a text", "product-x", "plugin:window|minimize", {{"label", 7}}, false},
        {"minimize itself by label", "product-x", "plugin:window|minimize", {{"label", "product-x"}}, true},
        {"maximize itself without a label", "product-x", "plugin:window|toggle_maximize", fw::Json::object(), true},
        {"zoom itself", "chat", "plugin:webview|set_webview_zoom", {{"label", "chat"}, {"value", 1.5}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (const char* label : {"product-x", "chat"}) {
            fw::WindowConfig cfg;
            cfg.label = label;
            ASSERT_TRUE(h.app.create_window(cfg).ok());
        }
        (void)h.app.get_window("main")->show();
        h.driver.settle();
        auto before = *h.driver.window("main");
        auto a = h.call(c.command, c.args, c.caller);
        EXPECT_EQ(a->ok, c.runs) << a->value.dump();
        if (!c.runs) { EXPECT_EQ(a->value, fw::Json(std::string("Command ") + c.command + " not allowed by ACL")); }
        auto main = *h.driver.window("main");
        EXPECT_EQ(main.visible, before.visible);
        EXPECT_EQ(main.minimized, before.minimized);
        EXPECT_EQ(main.maximized, before.maximized);
        EXPECT_EQ(main.zoom, before.zoom);
    }
}

TEST(PageWindowCommands, TheCaptionButtonsReachTheirOwnWindow) {
    Harness h;
    fw::WindowConfig cfg;
    cfg.label = "product-x";
    ASSERT_TRUE(h.app.create_window(cfg).ok());
    (void)h.app.get_window("main")->show();
    h.driver.settle();
    fw::Json own = {{"label", "product-x"}};
    EXPECT_TRUE(h.call("plugin:window|minimize", own, "product-x")->ok);
    EXPECT_TRUE(h.driver.window("product-x")->minimized);
    EXPECT_TRUE(h.call("plugin:window|toggle_maximize", own, "product-x")->ok);
    EXPECT_TRUE(h.driver.window("product-x")->maximized);
    auto q = h.call("plugin:window|is_maximized", own, "product-x");
    EXPECT_EQ(q->value, fw::Json(true));
    EXPECT_TRUE(h.call("plugin:window|toggle_maximize", own, "product-x")->ok);
    EXPECT_FALSE(h.driver.window("product-x")->maximized);
    // Closing main from its own caption button hides it: the host keeps main.
    EXPECT_TRUE(h.call("plugin:window|close", {{"label", "main"}}, "main")->ok);
    h.driver.pump_until([&] { return !h.driver.window("main")->visible; }, std::chrono::seconds(10));
    ASSERT_TRUE(h.driver.exists("main"));
    EXPECT_FALSE(h.driver.window("main")->visible);
}

}  // namespace
