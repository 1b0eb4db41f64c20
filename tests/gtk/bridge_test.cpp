// The command bridge on real pages: answers reach the page, and nothing but the
// page's own top frame gets a command through.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace gtktest {
namespace {

struct InvokeCase {
    const char* name;
    const char* command;
    Json args;
    bool ok;
    Json value;
};

// The host's commands for the table below.
bool answer(fw::Invoke& inv) {
    if (inv.command == "echo") {
        inv.resolver.resolve(inv.args);
        return true;
    }
    if (inv.command == "fail") {
        inv.resolver.reject(inv.args.value("text", std::string()));
        return true;
    }
    if (inv.command == "echo_later" || inv.command == "fail_later") {
        // Answered from a worker: the answer must hop back to the main thread.
        fw::spawn([r = inv.resolver, args = inv.args, fail = inv.command == "fail_later"]() mutable {
            fw::sleep_for(20ms);
            if (fail) r.reject(args.value("text", std::string()));
            else r.resolve(args);
        });
        return true;
    }
    return false;
}

TEST(Bridge, AnswersAndErrorsReachThePage) {
    const std::string big(300 * 1024, 'z');
    const Json nested = {{"a", 1}, {"neg", -2.5}, {"s", "two  spaces\ttab"}, {"u", "\xC3\xBCn\xC3\xAF \xE2\x82\xAC \xF0\x9F\x98\x80"},
                         {"deep", {{"list", {1, nullptr, true, {{"k", "v"}}}}}}};
    const std::vector<InvokeCase> cases = {
        {"resolved in place", "echo", nested, true, nested},
        {"rejected in place", "fail", {{"text", "it broke: \"quoted\" \xC3\xBC"}}, false, "it broke: \"quoted\" \xC3\xBC"},
        {"resolved from a worker", "echo_later", {{"n", 42}}, true, {{"n", 42}}},
        {"rejected from a worker", "fail_later", {{"text", "late no"}}, false, "late no"},
        {"unknown command", "no_such_command", Json::object(), false, "Command no_such_command not found"},
        {"large payload", "echo", {{"big", big}}, true, {{"big", big}}},
        {"empty payload", "echo", Json::object(), true, Json::object()},
    };
    Json calls = Json::array();
    for (const auto& c : cases) calls.push_back({{"cmd", c.command}, {"args", c.args}});

    TestApp t;
    t.assets->put("/index.html", app_page("const calls = " + calls.dump() + R"JS(;
      const out = [];
      for (const c of calls) {
        try { out.push({ok: true, v: await I.invoke(c.cmd, c.args)}); }
        catch (e) { out.push({ok: false, v: e}); }
      }
      report(out);)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    t.handler = answer;
    ASSERT_EQ(t.run(), 0) << "the page never reported";
    ASSERT_TRUE(t.reported && t.reported->is_array()) << (t.reported ? t.reported->dump() : "nothing");
    ASSERT_EQ(t.reported->size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ((*t.reported)[i]["ok"], cases[i].ok);
        EXPECT_EQ((*t.reported)[i]["v"], cases[i].value);
    }
}

// Cross-origin frames can reach the web view's message handler; only the
// secret in the top frame's closure keeps them from commanding the host.
TEST(Bridge, ForeignFrameCannotInvoke) {
    LoopbackServer server;
    server.route("/frame.html", R"HTML(<!doctype html><script>
      (async () => {
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__desktop_bridge;
        const globals = {
          internals: typeof window.__DESKTOP_INTERNALS__, host: typeof window.__DESKTOP_HOST__,
          api: typeof window.__DESKTOP__, events: typeof window.__DESKTOP_EVENT_INTERNALS__,
        };
        const forged = [
          {cmd: "x", payload: {}},
          {s: "0".repeat(64), cmd: "x", payload: {}},
          {s: "", cmd: "x", payload: {}},
          {s: null, cmd: "x", payload: {}},
          {s: 12345, cmd: "x", payload: {}},
          "x",
        ];
        const replies = [];
        if (h) for (const m of forged) {
          try { replies.push(await h.postMessage(m)); } catch (e) { replies.push({threw: String(e)}); }
        }
        parent.postMessage({globals, hasHandler: !!h, replies, origin: location.origin}, "*");
      })();
    </script>)HTML");

    TestApp t;
    t.assets->put("/index.html", app_page("window.addEventListener('message', (e) => { if (e.origin === '" +
                                          server.origin() + "') report(e.data); });\n"
                                          "const f = document.createElement('iframe');\n"
                                          "f.src = '" + server.url("/frame.html") + "';\n"
                                          "document.body.appendChild(f);"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    ASSERT_EQ(t.run(), 0) << "the frame never reported";
    const Json& r = *t.reported;
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["origin"], server.origin());
    EXPECT_EQ(r["globals"], (Json{{"internals", "undefined"}, {"host", "undefined"}, {"api", "undefined"},
                                 {"events", "undefined"}}));
    // Without the handler in reach the forging below proves nothing.
    ASSERT_EQ(r["hasHandler"], true) << "the engine no longer exposes the handler to frames";
    ASSERT_EQ(r["replies"].size(), 6u);
    for (const auto& reply : r["replies"]) EXPECT_EQ(reply, (Json{{"ok", false}, {"v", "invalid bridge message"}}));
    EXPECT_EQ(t.commands, std::vector<std::string>{"report"});
}

// Both kinds of window get the extra start-up scripts; only app pages get the
// bridge. The scripts answer through the page title, as service pages do.
TEST(Bridge, InitScriptsEverywhereBridgeOnlyInAppWindows) {
    LoopbackServer server;
    server.route("/service.html", "<!doctype html><title>service</title><p>outside");
    const std::string probe = R"JS(
      document.addEventListener("DOMContentLoaded", () => {
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__desktop_bridge;
        document.title = "probe:" + typeof window.__DESKTOP_INTERNALS__ + ":" + typeof h + ":" +
                         (window.__DESKTOP_HOST__ === true);
      });)JS";
    struct Case {
        const char* name;
        std::string url;
        const char* expected;
    } cases[] = {
        {"app window", "index.html", "probe:object:object:true"},
        {"outside window", server.url("/service.html"), "probe:undefined:undefined:false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.assets->put("/index.html", "<!doctype html><title>app</title><p>app");
        std::string seen;
        fw::App handle;
        fw::WindowConfig cfg{.label = "w", .url = c.url};
        cfg.init_scripts = {probe};
        cfg.on_title_changed = [&](const std::string& title) {
            if (title.rfind("probe:", 0) != 0) return;
            seen = title;
            handle.exit(0);
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        EXPECT_EQ(t.run(), 0) << "no probe title arrived";
        EXPECT_EQ(seen, c.expected);
    }
}

}  // namespace
}  // namespace gtktest
