// The host's content security policy in a real WebKit page: the pages come
// from the host's asset serving on app://localhost, as in the shipped program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "context/context.hpp"
#include "fw/app.hpp"
#include "fw/gtk.hpp"
#include "fw/runtime.hpp"

namespace ivlo::testing {
const AssetTable& fixture_assets();
}

namespace {

using namespace std::chrono_literals;

constexpr const char* kRecordViolations = R"(
window.__violations = [];
document.addEventListener("securitypolicyviolation", function (e) {
  window.__violations.push(e.effectiveDirective + " " + e.blockedURI);
});
)";

// Runs one window of `page` until its title starts with `prefix`; the rest of
// the title, or nothing when the page never got there.
std::optional<std::string> run_page(const ivlo::AssetTable& table, const std::string& page, const std::string& prefix,
                                    const std::string& after_load = "") {
    fw::Context ctx = ivlo::generated_context(table);
    std::mutex mu;
    std::optional<std::string> result;
    fw::App* running = nullptr;
    fw::WindowConfig w = ivlo::main_window_config();
    w.label = "main";
    w.url = page;
    w.visible = true;
    w.width = 900;
    w.height = 600;
    w.min_width.reset();
    w.min_height.reset();
    w.init_scripts.push_back(kRecordViolations);
    w.on_title_changed = [&](const std::string& title) {
        if (!title.starts_with(prefix)) return;
        std::lock_guard lk(mu);
        result = title.substr(prefix.size());
        // With IVLO_TEST_SHOTS set, the screen is taken while the loop still paints.
        if (running)
            fw::spawn_after(300ms, [app = *running, page]() mutable {
                if (const char* shots = std::getenv("IVLO_TEST_SHOTS")) {
                    std::string name = page.substr(0, page.find('.'));
                    std::string cmd = "import -window root " + std::string(shots) + "/webkit-" + name + ".png";
                    (void)std::system((cmd + " 2>/dev/null").c_str());
                }
                app.exit(0);
            });
    };
    std::string script = after_load;
    w.on_page_load = [&, script](const fw::PageLoad& load) {
        if (load.stage != fw::PageLoad::Stage::Finished || script.empty() || !running) return;
        auto win = running->get_window("main");
        if (win) (void)win->eval(script);
    };
    ctx.config.windows = {w};

    auto backend = fw::gtk::make_backend();
    auto built = fw::Builder().backend(backend).build(std::move(ctx));
    if (!built.ok()) {
        ADD_FAILURE() << built.error().text;
        return std::nullopt;
    }
    fw::App app = built.value();
    running = &app;
    auto watchdog = fw::spawn_after(30s, [weak = std::weak_ptr<fw::Backend>(backend)] {
        if (auto b = weak.lock()) b->quit(124);
    });
    int code = app.run();
    watchdog.cancel();
    for (auto& win : app.windows()) (void)win.destroy();
    running = nullptr;
    std::lock_guard lk(mu);
    if (code != 0) return std::nullopt;
    return result;
}

TEST(WebKitPolicy, HashedInlineRunsUnhashedAndUnlistedOriginsAreBlockedStylesApply) {
    auto text = run_page(ivlo::testing::fixture_assets(), "csp.html", "csp:");
    ASSERT_TRUE(text) << "the page never reported: its own listed inline script did not run";
    auto r = fw::Json::parse(*text);
    EXPECT_EQ(r.value("inlineListed", false), true);
    EXPECT_FALSE(r.contains("inlineUnlisted")) << "an inline script without a listed hash ran";
    EXPECT_EQ(r.value("moduleFromSelf", false), true);
    EXPECT_EQ(r.value("evalRan", true), false);
    EXPECT_EQ(r.value("wasm", false), true);
    EXPECT_EQ(r.value("styleAttr", ""), "rgb(1, 2, 3)");
    EXPECT_EQ(r.value("styleElement", ""), "7px");
    std::vector<std::string> blocked;
    for (const auto& v : r["violations"]) blocked.push_back(v.value("directive", "") + " " + v.value("blocked", ""));
    auto has = [&](const std::string& s) { return std::find(blocked.begin(), blocked.end(), s) != blocked.end(); };
    EXPECT_TRUE(has("script-src-elem inline")) << r["violations"].dump();
    EXPECT_TRUE(has("script-src-elem https://unlisted.invalid/analytics.js")) << r["violations"].dump();
    for (const auto& b : blocked) {
        EXPECT_EQ(b.find("youtube"), std::string::npos) << "a listed origin was blocked: " << b;
        EXPECT_FALSE(b.starts_with("style-src")) << b;
    }
}

TEST(WebKitPolicy, TheProductPagesLoadWithoutViolations) {
    // Reported once the page shows its name, or after 5 s: a page that waits on
    // its bootstrap shows it later on a busy machine.
    const std::string report =
        "var __until = Date.now() + 5000; (function tick() { var t = document.body ? document.body.innerText : '';"
        " if (t.indexOf('Ivlo') < 0 && Date.now() < __until) return setTimeout(tick, 100);"
        " document.title = 'loaded:' + JSON.stringify({ready: document.documentElement.dataset.ready || null,"
        " violations: window.__violations || null, text: t}); })();";
    for (const char* page : {"index.html", "floating.html", "splash.html"}) {
        SCOPED_TRACE(page);
        auto text = run_page(ivlo::embedded_assets(), page, "loaded:", report);
        ASSERT_TRUE(text);
        auto r = fw::Json::parse(*text);
        // The splash driver shows nothing new within the first 1.4 s; a blocked
        // script would still be listed among the violations.
        if (std::string(page) != "splash.html") EXPECT_EQ(r["ready"], "true") << "the page's scripts did not run";
        EXPECT_EQ(r["violations"], fw::Json::array());
        EXPECT_NE(r.value("text", "").find("Ivlo"), std::string::npos) << r.value("text", "");
    }
}

}  // namespace
