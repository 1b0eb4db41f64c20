// The opener's and the message box's commands on the headless backend, with
// the system calls and the native box played by fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "fw/dialogs.hpp"
#include "fw/opener.hpp"
#include "harness.hpp"

namespace {

using ivlo::testing::Harness;

struct FakeOpener : fw::Opener {
    std::mutex mu;
    std::vector<std::string> urls;
    std::vector<std::vector<std::string>> reveals;
    fw::Status open_url(const std::string& url) override {
        std::lock_guard lk(mu);
        urls.push_back(url);
        return fw::ok();
    }
    fw::Status reveal_items(const std::vector<std::string>& paths) override {
        std::lock_guard lk(mu);
        reveals.push_back(paths);
        return fw::ok();
    }
};

struct FakeDialogs : fw::Dialogs {
    std::vector<fw::MessageDialog> shown;
    std::string answer = "Ok";
    fw::Result<std::optional<std::string>> save_file(const fw::SaveDialog&) override {
        return std::optional<std::string>();
    }
    void show_message(const fw::MessageDialog& d, std::function<void(fw::Result<std::string>)> done) override {
        shown.push_back(d);
        done(answer);
    }
};

TEST(Opener, UrlsReachTheSystemHandlerOnlyWithinTheScope) {
    auto opener = std::make_shared<FakeOpener>();
    Harness h(true, [&](fw::Builder& b) { b.plugin(opener); });
    struct Case {
        fw::Json args;
        bool ok;
        const char* error;
    } cases[] = {
        {{{"url", "https://example.com/a?b=1"}}, true, ""},
        {{{"url", "mailto:a@example.com"}}, true, ""},
        {{{"url", "tel:+15551234"}}, true, ""},
        {{{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
        {{{"url", "ivlo://w/x"}}, false, "Not allowed to open url ivlo://w/x"},
        {{{"url", "https://example.com"}, {"with", "/usr/bin/xterm"}},
         false,
         "opening with a chosen application is not supported"},
        {fw::Json::object(), false, "Not allowed to open url "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto a = h.call("plugin:opener|open_url", c.args);
        EXPECT_EQ(a->ok, c.ok) << a->value.dump();
        if (!c.ok) { EXPECT_EQ(a->value, fw::Json(c.error)); }
    }
    EXPECT_EQ(opener->urls,
              (std::vector<std::string>{"https://example.com/a?b=1", "mailto:a@example.com", "tel:+15551234"}));
}

TEST(Opener, RevealTakesOneAbsoluteExistingPath) {
    auto opener = std::make_shared<FakeOpener>();
    Harness h(true, [&](fw::Builder& b) { b.plugin(opener); });
    auto dir = std::filesystem::temp_directory_path() / "ivlo-opener-test";
    std::filesystem::create_directories(dir);
    auto file = (dir / "report.pdf").string();
    std::ofstream(file) << "x";
    struct Case {
        fw::Json args;
        bool ok;
    } cases[] = {
        {{{"paths", {file}}}, true},
        {{{"paths", {"report.pdf"}}}, false},
        {{{"paths", {(dir / "missing.pdf").string()}}}, false},
        {{{"paths", fw::Json::array()}}, false},
        {{{"paths", {1}}}, false},
        {fw::Json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", c.args)->ok, c.ok);
    }
    EXPECT_EQ(opener->reveals, (std::vector<std::vector<std::string>>{{file}}));
    std::filesystem::remove_all(dir);
}

TEST(Opener, ItsPageScriptRunsInAppPagesOnly) {
    auto opener = std::make_shared<FakeOpener>();
    Harness h(true, [&](fw::Builder& b) { b.plugin(opener); });
    fw::WindowConfig outside;
    outside.label = "ivlo-substack";
    outside.url = "https://substack.example/";
    ASSERT_TRUE(h.app.create_window(outside).ok());
    auto has_script = [&](const char* label) {
        auto w = h.driver.window(label);
        for (const auto& s : w->cfg.init_scripts)
            if (s == opener->page_script()) return true;
        return false;
    };
    EXPECT_TRUE(has_script("main"));
    EXPECT_FALSE(has_script("ivlo-substack"));
}

TEST(MessageDialog, TheConfirmationBoxIsParentedToTheCallerAndAnswersItsButton) {
    auto dialogs = std::make_shared<FakeDialogs>();
    Harness h(true, [&](fw::Builder& b) { b.plugin(dialogs); });
    dialogs->answer = "Cancel";
    auto a = h.call("plugin:dialog|message", {{"message", "Delete it?"}, {"buttons", "OkCancel"}, {"kind", "warning"}});
    ASSERT_TRUE(a->ok) << a->value.dump();
    EXPECT_EQ(a->value, fw::Json("Cancel"));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    const auto& d = dialogs->shown[0];
    EXPECT_EQ(d.message, "Delete it?");
    EXPECT_EQ(d.kind, "warning");
    EXPECT_EQ(d.buttons, "OkCancel");
    EXPECT_EQ(d.title, "Ivlo");
    ASSERT_TRUE(d.parent);
    EXPECT_EQ(d.parent->label(), "main");

    struct Case {
        fw::Json args;
        const char* error;
    } bad[] = {
        {{{"message", 5}}, "invalid type for message: expected a string"},
        {{{"message", "x"}, {"kind", "question"}}, "invalid dialog kind: question"},
        {{{"message", "x"}, {"buttons", "AbortRetryIgnore"}}, "invalid dialog buttons: AbortRetryIgnore"},
    };
    for (const auto& c : bad) {
        auto r = h.call("plugin:dialog|message", c.args);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, fw::Json(c.error));
    }
    EXPECT_EQ(dialogs->shown.size(), 1u);
}

}  // namespace
