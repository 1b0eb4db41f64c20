// The command bridge on real pages: answers reach the page, and nothing but the
// page's own top frame gets a command through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "fw/backend.hpp"
#include "harness.hpp"

namespace gtktest {
namespace {

// One call and its expected outcome: ok tells whether the page's promise resolves or rejects, and
// value is what arrives either way.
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
            // The delay lets the handler return before the answer is given. The lambda holds its
            // own copies of the resolver and the arguments, since inv is only a reference lent for
            // the call.
            fw::sleep_for(20ms);
            if (fail) r.reject(args.value("text", std::string()));
            else r.resolve(args);
        });
        return true;
    }
    // False means the command was not handled here; the "unknown command" case relies on it to get
    // the not-found error.
    return false;
}

TEST(Bridge, AnswersAndErrorsReachThePage) {
    // 300 KiB in a single string, far more than the other cases send.
    const std::string big(300 * 1024, 'z');
    const Json nested = {{"a", 1},
                         {"neg", -2.5},
                         {"s", "two  spaces\ttab"},
                         {"u", "\xC3\xBCn\xC3\xAF \xE2\x82\xAC \xF0\x9F\x98\x80"},
                         {"deep", {{"list", {1, nullptr, true, {{"k", "v"}}}}}}};
    const std::vector<InvokeCase> cases = {
        {"resolved in place", "echo", nested, true, nested},
        {"rejected in place",
         "fail",
         {{"text", "it broke: \"quoted\" \xC3\xBC"}},
         false,
         "it broke: \"quoted\" \xC3\xBC"},
        {"resolved from a worker", "echo_later", {{"n", 42}}, true, {{"n", 42}}},
        {"rejected from a worker", "fail_later", {{"text", "late no"}}, false, "late no"},
        {"unknown command", "no_such_command", Json::object(), false, "Command no_such_command not found"},
        {"large payload", "echo", {{"big", big}}, true, {{"big", big}}},
        {"empty payload", "echo", Json::object(), true, Json::object()},
    };
    // Dumped JSON is also a valid JavaScript literal, so the table is pasted straight into the
    // page's script.
    Json calls = Json::array();
    for (const auto& c : cases) calls.push_back({{"cmd", c.command}, {"args", c.args}});

    TestApp t;
    // The page awaits each call before the next, so its results line up with the table by index,
    // the late answers included.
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
    // Must be an ASSERT: the loop below indexes the report by the table's size.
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
    // The loopback server gives the frame an origin other than the app page's, which makes it
    // cross-origin.
    LoopbackServer server;
    // The frame tries both plain objects and JSON text, with a missing, empty, wrongly typed or
    // wrong secret, and one cut-off text. It writes to the handler directly and collects each
    // reply, then passes everything to its parent, since it has no way to report by itself.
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
          JSON.stringify({s: "0".repeat(64), cmd: "x", payload: {}}),
          JSON.stringify({cmd: "x", payload: {}}),
          JSON.stringify({s: {}, cmd: "x"}),
          JSON.stringify(["x"]),
          "{\"s\": ",
        ];
        const replies = [];
        if (h) for (const m of forged) {
          try {
            const r = await h.postMessage(m);
            replies.push(typeof r === "string" ? JSON.parse(r) : {notText: r});
          } catch (e) { replies.push({threw: String(e)}); }
        }
        parent.postMessage({globals, hasHandler: !!h, replies, origin: location.origin}, "*");
      })();
    </script>)HTML");

    TestApp t;
    // The app page forwards only messages that carry the loopback server's origin, so the report
    // surely comes from the frame.
    t.assets->put("/index.html",
                  app_page("window.addEventListener('message', (e) => { if (e.origin === '" + server.origin() +
                           "') report(e.data); });\n"
                           "const f = document.createElement('iframe');\n"
                           "f.src = '" +
                           server.url("/frame.html") +
                           "';\n"
                           "document.body.appendChild(f);"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    ASSERT_EQ(t.run(), 0) << "the frame never reported";
    const Json& r = *t.reported;
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["origin"], server.origin());
    // typeof gives the text "undefined" for a missing global, so this shows that none of the four
    // objects was put into the frame.
    EXPECT_EQ(r["globals"],
              (Json{{"internals", "undefined"}, {"host", "undefined"}, {"api", "undefined"}, {"events", "undefined"}}));
    // Without the handler in reach the forging below proves nothing.
    ASSERT_EQ(r["hasHandler"], true) << "the engine no longer exposes the handler to frames";
    // One reply for each of the eleven forged messages; a shorter list would let the loop below
    // pass without checking them all.
    ASSERT_EQ(r["replies"].size(), 11u);
    // The reply is the same for a wrong secret and for broken text, so it tells the sender nothing
    // about which of the two it was.
    for (const auto& reply : r["replies"]) EXPECT_EQ(reply, (Json{{"ok", false}, {"v", "invalid bridge message"}}));
    // The forged messages name the command "x"; the list holds only the page's own report, so none
    // of them was dispatched.
    EXPECT_EQ(t.commands, std::vector<std::string>{"report"});
}

// A page's message past the depth bound is answered with it, whether the page
// wrote the text itself (a message that once took the host down) or the bridge
// did; the host answers what comes after. The payload sits two levels into the
// message ({s, cmd, payload: {v}}), so 510 arrays are as deep as it goes.
TEST(Bridge, AMessageTooDeepIsAnsweredAndTheHostTalksOn) {
    TestApp t;
    // The raw text bypasses I.invoke, so the page parses that reply itself. The echoed value is
    // reported only as a depth: placed inside the report, 510 arrays would pass the bound again.
    // The helpers loop and do not recurse, so 20000 levels cost them no stack.
    t.assets->put("/index.html", app_page(R"JS(
      const deep = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
      const depth = (v) => { let d = 0; while (Array.isArray(v)) { v = v[0]; d++; } return d; };
      const h = window.webkit.messageHandlers.__desktop_bridge;
      const out = {};
      out.raw = JSON.parse(await h.postMessage("[".repeat(100000) + "]".repeat(100000)));
      const settle = (p) => p.then((v) => ({ok: true, v}), (e) => ({ok: false, v: e}));
      out.tooDeep = await settle(I.invoke("echo", {v: deep(20000)}));
      out.oneTooMany = await settle(I.invoke("echo", {v: deep(511)}));
      const back = await settle(I.invoke("echo", {v: deep(510)}));
      out.asDeepAsAllowed = {ok: back.ok, depth: back.ok ? depth(back.v.v) : back.v};
      out.after = await settle(I.invoke("echo", {n: 1}));
      report(out);)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    t.handler = answer;
    ASSERT_EQ(t.run(), 0) << "the page never reported";
    // One expected value serves both routes, because settle() builds the same {ok, v} shape as the
    // reply on the wire.
    const Json refused = {{"ok", false}, {"v", "bridge message nested deeper than 512 levels"}};
    // The message object and its payload object take two levels: 510 arrays make 512 and pass, 511
    // make 513 and are refused.
    EXPECT_EQ(*t.reported, (Json{{"raw", refused},
                                 {"tooDeep", refused},
                                 {"oneTooMany", refused},
                                 {"asDeepAsAllowed", {{"ok", true}, {"depth", 510}}},
                                 {"after", {{"ok", true}, {"v", {{"n", 1}}}}}}));
}

// The bridge keeps the engine's JSON functions as it found them: a page that
// replaces them afterwards still sends and reads its own values.
TEST(Bridge, APageThatReplacesTheJsonFunctionsStillTalksToTheHost) {
    TestApp t;
    // The replacements are made by the page's script, after the bridge was set up. A bridge that
    // looked up JSON at call time would send the forged "fail" and read "forged answer" for each
    // reply.
    t.assets->put("/index.html", app_page(R"JS(
      JSON.stringify = () => '{"s":"forged","cmd":"fail","payload":{"text":"forged"}}';
      JSON.parse = () => ({ok: true, v: "forged answer"});
      const out = [];
      out.push(await I.invoke("echo", {a: [1, "two"], b: {c: null}}));
      try { await I.invoke("fail", {text: "its own error"}); } catch (e) { out.push({rejected: e}); }
      out.push(await I.invoke("echo_later", {late: true}));
      report(out);)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    t.handler = answer;
    ASSERT_EQ(t.run(), 0) << "the page never reported";
    EXPECT_EQ(*t.reported, (Json::array({Json{{"a", {1, "two"}}, {"b", {{"c", nullptr}}}},
                                         Json{{"rejected", "its own error"}}, Json{{"late", true}}})));
    // The single "fail" is the call the page made itself; a forged message would show up here in
    // place of "echo".
    EXPECT_EQ(t.commands, (std::vector<std::string>{"echo", "fail", "echo_later", "report"}));
}

// Both kinds of window get the extra start-up scripts; only app pages get the
// bridge. The scripts answer through the page title, as service pages do.
TEST(Bridge, InitScriptsEverywhereBridgeOnlyInAppWindows) {
    LoopbackServer server;
    server.route("/service.html", "<!doctype html><title>service</title><p>outside");
    // Waits for DOMContentLoaded because the script runs before the page is parsed, and the page's
    // own title element would otherwise replace the probe's. The title lists the type of the
    // internals object, the type of the message handler and whether the host flag is exactly true.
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
        // Filled in by on_setup once the app exists; the title callback needs it to end the run
        // and is built earlier.
        fw::App handle;
        fw::WindowConfig cfg{.label = "w", .url = c.url};
        cfg.init_scripts = {probe};
        cfg.on_title_changed = [&](const std::string& title) {
            // The page's own title, "app" or "service", may be announced first and must not count
            // as the answer.
            if (title.rfind("probe:", 0) != 0) return;
            seen = title;
            handle.exit(0);
        };
        // push_back copies cfg, so the scripts and the callback have to be set before this line.
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        EXPECT_EQ(t.run(), 0) << "no probe title arrived";
        EXPECT_EQ(seen, c.expected);
    }
}

// The wire text as the page's JSON.stringify writes it, into host values and
// back. Lone surrogates have no UTF-8 form; they travel as their generalised
// UTF-8 bytes and come back as the same escapes.
TEST(Bridge, WireTextKeepsWhatThePageWrote) {
    struct Case {
        const char* name;
        std::string text;  // from the page
        Json host;         // what the host sees
    } cases[] = {
        {"lone high", R"("\ud800")", "\xED\xA0\x80"},
        {"lone low", R"("\udfff")", "\xED\xBF\xBF"},
        {"low before high", R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
        {"pair stays a pair", R"("a\ud83d\ude00b")",
         "a\xF0\x9F\x98\x80"
         "b"},
        {"high then another escape", R"("\udbff\u0041")",
         "\xED\xAF\xBF"
         "A"},
        {"hex-like text after a lone unit", R"("\ud800abc")",
         "\xED\xA0\x80"
         "abc"},
        {"escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
        {"marker character next to a lone unit", "[\"\\ud800\",\"\xEF\xB7\x90\\ufdd1\"]",
         Json::array({"\xED\xA0\x80", "\xEF\xB7\x90\xEF\xB7\x91"})},
        {"lone unit in a key", R"({"a":{"k\udc00":[1,"\ud800"]},"b":2})",
         Json{{"a", {{"k\xED\xB0\x80", {1, "\xED\xA0\x80"}}}}, {"b", 2}}},
        {"control characters and quotes", R"("\"\\\/\b\f\n\r\t\u0001")", "\"\\/\b\f\n\r\t\x01"},
        {"non-ASCII as is", "\"\xC3\xBC\xE2\x82\xAC\xE2\x80\xA8\"", "\xC3\xBC\xE2\x82\xAC\xE2\x80\xA8"},
        {"numbers", "[0,-0,17,-17,18446744073709551615,-9223372036854775808,1.5,-2.5e-3,1e+21,18446744073709551616]",
         Json::array({0u, 0, 17u, -17, 18446744073709551615u, INT64_MIN, 1.5, -2.5e-3, 1e21, 18446744073709551616.0})},
        {"literals, empty containers and white space", " { \"a\" : [ true , false , null , [ ] , { } ] } \n",
         Json{{"a", {true, false, nullptr, Json::array(), Json::object()}}}},
        {"a repeated key keeps the last", R"({"k":1,"k":[2]})", Json{{"k", {2}}}},
        {"as deep as allowed", std::string(fw::kBridgeMaxDepth, '[') + std::string(fw::kBridgeMaxDepth, ']'), Json()},
        {"a number too small for a double reads as zero", "[1e-400,-2.5e-999]", Json::array({0.0, -0.0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = fw::parse_bridge_text(c.text.data(), c.text.size());
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        // Only the "as deep as allowed" case starts with two brackets. Its host value is a
        // placeholder, so it is checked by writing the parsed value back and comparing the text.
        if (c.text[0] == '[' && c.text[1] == '[') {
            EXPECT_EQ(fw::bridge_text(parsed.value()), c.text);
            continue;
        }
        EXPECT_EQ(parsed.value(), c.host);
        // What goes back parses to the same value, and plain text is written
        // as the page's JSON.stringify writes it.
        std::string back = fw::bridge_text(c.host);
        auto again = fw::parse_bridge_text(back.data(), back.size());
        ASSERT_TRUE(again.ok()) << back;
        EXPECT_EQ(again.value(), c.host) << back;
    }
    // Containers nested past the reader's first levels close in order, and
    // the members after each inner one land in the right container.
    std::string nested = "1";
    Json nested_value = 1;
    // Each round wraps the last value in an array inside an object, starting with
    // {"a":[1,"x"],"b":0}; twenty rounds nest forty containers. The "x" and "b" follow a container
    // that has just closed, so a reader that returned to the wrong parent would misplace them.
    for (int i = 0; i < 20; ++i) {
        nested = "{\"a\":[" + nested + ",\"x\"],\"b\":" + std::to_string(i) + "}";
        nested_value = Json{{"a", Json::array({nested_value, "x"})}, {"b", i}};
    }
    auto nested_parsed = fw::parse_bridge_text(nested.data(), nested.size());
    ASSERT_TRUE(nested_parsed.ok()) << nested_parsed.error().text;
    EXPECT_EQ(nested_parsed.value(), nested_value);
    // Numbers and literals are written as the JSON library writes them.
    const Json plain = Json::array({0u, 0, 17u, -17, 18446744073709551615u, INT64_MIN, INT64_MAX, 1.5, -2.5e-3, 1e21,
                                    18446744073709551616.0, 0.1, -0.0, 5e-324, true, false, nullptr, std::nan("")});
    // The library's dump is the yardstick here, also for NaN, which it writes as null because JSON
    // has no such number.
    EXPECT_EQ(fw::bridge_text(plain), plain.dump(-1, ' ', false, Json::error_handler_t::replace));
    // The two extra arguments go around the text unchanged; the result need not be JSON itself.
    EXPECT_EQ(fw::bridge_text(Json("\xED\xA0\x80"
                                   "x\xED\xBF\xBF"),
                              "<", ">"),
              R"(<"\ud800x\udfff">)");
    EXPECT_EQ(fw::bridge_text(Json("\"\\/\b\x01\xC3\xBC")), "\"\\\"\\\\/\\b\\u0001\xC3\xBC\"");
    // Bytes that are no text at all become U+FFFD, surrogates kept beside them.
    EXPECT_EQ(fw::bridge_text(Json{{"k\xFF", "\xED\xA0\x80\xFE"}}), "{\"k\xEF\xBF\xBD\":\"\\ud800\xEF\xBF\xBD\"}");
    // Written over a buffer that held a longer text: nothing of that is left.
    std::string kept = fw::bridge_text(Json(std::string(100000, 'x')), "{\"v\":", "}");
    // This form writes into a string the caller keeps, so leftovers of the 100000 characters would
    // show behind the new text.
    fw::bridge_text(kept, Json::array({1, "a"}), "<", ">");
    EXPECT_EQ(kept, R"(<[1,"a"]>)");
    // Over the bounds: refused as such, however the text goes on.
    for (const std::string& deep :
         {std::string(fw::kBridgeMaxDepth + 1, '[') + std::string(fw::kBridgeMaxDepth + 1, ']'),
          std::string(100000, '[') + std::string(100000, ']'),
          std::string(fw::kBridgeMaxDepth, '[') + "{}" + std::string(fw::kBridgeMaxDepth, ']'),
          std::string(100000, '[')}) {
        // The third text holds 512 arrays and one object, so objects count as levels too. The last
        // is never closed, yet must be refused for its depth and not as broken syntax.
        auto parsed = fw::parse_bridge_text(deep.data(), deep.size());
        ASSERT_FALSE(parsed.ok());
        EXPECT_TRUE(parsed.error().is(fw::ErrorKind::TooLarge));
        EXPECT_EQ(parsed.error().text, "bridge message nested deeper than 512 levels");
    }
    // A text of the bound's size is read; one byte more (white space) is not.
    std::string at_bound = "\"" + std::string(fw::kBridgeMaxBytes - 2, 'x') + "\"";
    EXPECT_TRUE(fw::parse_bridge_text(at_bound.data(), at_bound.size()).ok());
    // A trailing space is valid JSON, so only the size can be the reason for the refusal.
    at_bound += ' ';
    auto over = fw::parse_bridge_text(at_bound.data(), at_bound.size());
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(over.error().is(fw::ErrorKind::TooLarge));
    EXPECT_EQ(over.error().text, "bridge message larger than 64 MiB");
    // Numbers too large for a double are refused, as 1.8e308 is just past the largest, whereas too
    // small ones read as zero above. The surrogate bytes ED A0 80 are refused when they arrive
    // raw: a page's lone surrogate is taken only as an escape.
    for (const char* bad : {"1e400",
                            "-1e400",
                            "[0,1.8e308]",
                            "{\"a\":1e99999999999999999999}",
                            "",
                            " ",
                            "{",
                            "[1,]",
                            "[1 2]",
                            "{\"a\" 1}",
                            "{\"a\":1,}",
                            "{1:2}",
                            "tru",
                            "nul",
                            "01",
                            "1.",
                            "-",
                            "1e",
                            "+1",
                            ".5",
                            "1 2",
                            "\"open",
                            "\"\\x\"",
                            "\"\\ud80\"",
                            "\"\xFF\"",
                            "\"\xED\xA0\x80\"",
                            "\"\xC3\"",
                            "\"tab\tinside\"",
                            "[\"a\"]]",
                            "'a'"}) {
        SCOPED_TRACE(bad);
        // strlen is enough for the length, as none of these texts contains a zero byte.
        EXPECT_FALSE(fw::parse_bridge_text(bad, std::strlen(bad)).ok());
    }
}

// The page's own message shape is read in place; any other shape of the same
// object reads the same as the general reader would have it.
TEST(Bridge, AMessageReadsTheSameWhateverItsShape) {
    // An empty optional means the member was missing or no string, which is not yet an error at
    // this step. A missing payload reads as null, just like an explicit one.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> secret, command;
        Json payload;
    } cases[] = {
        {"the page's own form", R"({"s":"k1","cmd":"ping","payload":{"i":1,"t":"x"}})", "k1", "ping",
         Json{{"i", 1}, {"t", "x"}}},
        {"escapes in the strings", R"({"s":"k\"1","cmd":"plugin:a|\u0062","payload":"\ud800"})", "k\"1", "plugin:a|b",
         "\xED\xA0\x80"},
        {"payload a scalar", R"({"s":"k","cmd":"c","payload":7})", "k", "c", 7},
        {"payload an empty object", R"({"s":"k","cmd":"c","payload":{}})", "k", "c", Json::object()},
        {"members in another order", R"({"payload":[1],"cmd":"c","s":"k"})", "k", "c", Json::array({1})},
        {"white space", R"( { "s" : "k" , "cmd" : "c" , "payload" : null } )", "k", "c", nullptr},
        {"no payload", R"({"s":"k","cmd":"c"})", "k", "c", nullptr},
        {"a repeated payload keeps the last", R"({"s":"k","cmd":"c","payload":{"a":1},"payload":2})", "k", "c", 2},
        {"a repeated secret after the payload", R"({"s":"k","cmd":"c","payload":1,"s":"other"})", "other", "c", 1},
        {"a secret that is no string", R"({"s":5,"cmd":"c","payload":1})", std::nullopt, "c", 1},
        {"no command", R"({"s":"k","payload":1})", "k", std::nullopt, 1},
        {"a command that is no string", R"({"s":"k","cmd":["c"],"payload":1})", "k", std::nullopt, 1},
    };
    // Read one after another into one record, as a window does, each message
    // reads as it does alone: nothing of the one before is left in it.
    fw::BridgeMessage kept;
    // In the second round even the first case is read into a record that the last case has filled,
    // so each message follows another one.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto m = fw::parse_bridge_message(c.text.data(), c.text.size());
            ASSERT_TRUE(m.ok()) << m.error().text;
            EXPECT_EQ(m.value().secret, c.secret);
            EXPECT_EQ(m.value().command, c.command);
            EXPECT_EQ(m.value().payload, c.payload);
            // The same text goes through the form that fills an existing record, and both forms
            // must agree on all three members.
            ASSERT_TRUE(fw::parse_bridge_message(c.text.data(), c.text.size(), kept).ok());
            EXPECT_EQ(kept.secret, c.secret);
            EXPECT_EQ(kept.command, c.command);
            EXPECT_EQ(kept.payload, c.payload);
        }
    // Besides wrong top-level types, these are messages in the page's own shape that go wrong only
    // at the end: a brace missing, no payload value, or something after the closing brace.
    for (const char* bad :
         {"", "[]", "\"s\"", R"({"s":"k","cmd":"c","payload":{"a":1})", R"({"s":"k","cmd":"c","payload":})",
          R"({"s":"k","cmd":"c","payload":1}})", R"({"s":"k","cmd":"c","payload":1}x)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fw::parse_bridge_message(bad, std::strlen(bad)).ok());
        EXPECT_FALSE(fw::parse_bridge_message(bad, std::strlen(bad), kept).ok());
    }
}

// The secret is compared where the page's bridge writes it; any other spelling
// or place of it goes through the general reader, so each case reads the same.
TEST(Bridge, OnlyTheWebViewsOwnSecretIsAccepted) {
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Changes one character and keeps the length and the hex alphabet, so only the comparison
    // itself can tell the result from the key.
    auto off_at = [&](size_t i) {
        std::string k = key;
        k[i] = k[i] == 'f' ? 'e' : 'f';
        return k;
    };
    // Builds a message with the secret first, as the bridge writes it: msg("k") gives
    // {"s":"k","cmd":"c","payload":{"a":[1]}}. A test that needs another tail passes rest, closing
    // brace included.
    auto msg = [](const std::string& s, const std::string& rest = R"("cmd":"c","payload":{"a":[1]}})") {
        return R"({"s":")" + s + R"(",)" + rest;
    };
    // Position 37 lies inside the key, away from both ends, for a comparison that works in words.
    // When "s" is repeated the last one counts, so a right secret followed by a wrong one is
    // refused and the reverse is accepted.
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"as the bridge writes it", msg(key), true},
        {"its first byte escaped", msg("\\u0030" + key.substr(1)), true},
        {"members in another order", R"({"cmd":"c","payload":1,"s":")" + key + R"("})", true},
        {"off in the first byte", msg(off_at(0)), false},
        {"off in a middle word", msg(off_at(37)), false},
        {"off in the last byte", msg(off_at(key.size() - 1)), false},
        {"one byte short", msg(key.substr(1)), false},
        {"one byte more", msg(key + "0"), false},
        {"another secret after the payload", msg(key, R"("cmd":"c","payload":1,"s":"x"})"), false},
        {"the right one after a wrong one", msg(off_at(3), R"("cmd":"c","payload":1,"s":")" + key + R"("})"), true},
        {"no command", msg(key, R"("payload":1})"), false},
    };
    fw::BridgeMessage kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the secret and the presence of a command in one step; the correct key without a
        // command is still refused.
        fw::Status st = fw::accept_bridge_message(c.text.data(), c.text.size(), key, kept);
        EXPECT_EQ(st.ok(), c.accepted) << (st.ok() ? std::string() : st.error().text);
        // After a refusal nothing is expected of the record, so its members are compared only for
        // accepted messages.
        if (!c.accepted) continue;
        EXPECT_EQ(kept.secret, key);
        EXPECT_EQ(kept.command, "c");
    }
    // An empty expected secret must match nothing, not even a message whose own secret is empty.
    EXPECT_FALSE(fw::accept_bridge_message(msg("").data(), msg("").size(), "", kept).ok());
}

// A value let go is left empty, whatever it held and however deep.
TEST(Bridge, ALetGoValueIsEmptied) {
    // A hundred arrays around an object, so the emptying has to reach well below the top level.
    std::string deep = std::string(100, '[') + "{\"k\":[1,\"x\"]}" + std::string(100, ']');
    auto parsed = fw::parse_bridge_text(deep.data(), deep.size());
    ASSERT_TRUE(parsed.ok());
    // Taken by value, since let_go changes what it is given.
    for (Json v : {Json{{"a", {{"b", Json::array({1, Json::object({{"c", "d"}})})}}}, {"e", 2}}, parsed.value(),
                   Json::array({Json::array(), Json::object()})}) {
        fw::let_go(v);
        // The value keeps its container type and loses only its contents; a scalar, as checked at
        // the end, is left as it was.
        EXPECT_TRUE(v.is_structured());
        EXPECT_TRUE(v.empty());
    }
    Json scalar = "kept";
    fw::let_go(scalar);
    EXPECT_EQ(scalar, "kept");
}

// Plain text is skipped a word at a time; a byte that ends the plain run must
// be seen wherever it falls in a word, and its plain neighbours must not stop it.
TEST(Bridge, WireTextSeesEveryByteWhereverItFalls) {
    // wire and written differ only where a character has more than one spelling. 0x7F is in the
    // table because it counts as plain: it is neither a control character in JSON nor escaped on
    // the way back.
    struct Case {
        const char* name;
        std::string wire;     // inside the page's string
        std::string host;     // what the host holds
        std::string written;  // what the host writes back
    } cases[] = {
        {"quote", "\\\"", "\"", "\\\""},
        {"backslash", "\\\\", "\\", "\\\\"},
        {"newline escape", "\\n", "\n", "\\n"},
        {"control escape", "\\u001f", "\x1F", "\\u001f"},
        {"plain neighbours of the specials", " !#[]~\x7F", " !#[]~\x7F", " !#[]~\x7F"},
        {"two-byte", "\xC3\xBC", "\xC3\xBC", "\xC3\xBC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone surrogate", "\\udbff", "\xED\xAF\xBF", "\\udbff"},
    };
    // Raw control characters, a byte that never occurs in UTF-8, a sequence cut short and a
    // continuation byte with no start.
    const char* refused[] = {"\x01", "\x1F", "\t", "\xFF", "\xC3", "\x80"};
    // Twenty offsets cover all positions in an eight-byte word more than twice, and those in a
    // sixteen-byte one once.
    for (size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'a'), after(9, 'b');
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            std::string wire = "\"" + before + c.wire + after + "\"";
            auto parsed = fw::parse_bridge_text(wire.data(), wire.size());
            ASSERT_TRUE(parsed.ok()) << parsed.error().text;
            EXPECT_EQ(parsed.value(), Json(before + c.host + after));
            EXPECT_EQ(fw::bridge_text(parsed.value()), "\"" + before + c.written + after + "\"");
        }
        for (const char* bad : refused) {
            // The cast makes the trace show 255 for 0xFF; plain char may be signed and would print
            // a negative number.
            SCOPED_TRACE(std::string("raw byte ") + std::to_string(static_cast<unsigned char>(bad[0])) + " at " +
                         std::to_string(at));
            std::string wire = "\"" + before + bad + after + "\"";
            EXPECT_FALSE(fw::parse_bridge_text(wire.data(), wire.size()).ok());
        }
        // The closing quote itself at every offset, with nothing after it.
        std::string ends = "\"" + before + "\"";
        // Nothing follows the closing quote, so a reader that fetches whole words must still stop
        // at the given size.
        auto parsed = fw::parse_bridge_text(ends.data(), ends.size());
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value(), Json(before));
        // An unterminated string is refused whatever its length.
        std::string open = "\"" + before;
        EXPECT_FALSE(fw::parse_bridge_text(open.data(), open.size()).ok());
    }
}

// The same values made on both sides: the page's from `gen` below, the host's
// from `host_value`. Each goes page -> host, host -> page and round trip.
struct SizeCase {
    // kind selects the same generator on both sides. n is the number of repeats of a text unit or
    // of entries in the nested list; the "keys" kind ignores it.
    const char* name;
    const char* kind;
    int n;
};

// The divisors are the UTF-8 sizes of one unit: 43 bytes for ascii, 10 for nonascii, 12 for emoji
// and 18 for lone. So (1 << 20) / 43 is 24385 repeats, or 1048555 bytes, just under 1 MiB.
const SizeCase kSizeCases[] = {
    {"empty", "ascii", 0},
    {"ascii 1 KB", "ascii", 24},
    {"ascii 1 MB", "ascii", (1 << 20) / 43},
    {"ascii 8 MB", "ascii", (8 << 20) / 43},
    {"non-ASCII 100 KB", "nonascii", 10000},
    {"non-ASCII 8 MB", "nonascii", (8 << 20) / 10},
    {"emoji 1 MB", "emoji", (1 << 20) / 12},
    {"lone surrogates", "lone", 1},
    {"lone surrogates 1 MB", "lone", (1 << 20) / 18},
    {"nested objects 2 MB", "nested", 20000},
    {"lone surrogates in keys", "keys", 1},
};

const char* kGen = R"JS(
  const units = {
    ascii: 'abcdefghijklmnopqrstuvwxyz0123456789 "\\/\t\n\u0001',
    nonascii: '\u00fc\u20ac\u00f1\ud55c',
    emoji: '\ud83d\ude00\ud83d\udc4d\ud83c\udffd',
    lone: '\ud800x\udc00\udbff\udfffy\udfff\udbff',
  };
  function gen(kind, n) {
    if (kind === "nested") {
      const list = [];
      for (let i = 0; i < n; i++)
        list.push({id: i, name: "n\u00fc" + i, sub: {deep: [[i, -i / 4, null, true]]}, tags: ["a", "\ud800", ""]});
      return {list, total: n};
    }
    if (kind === "keys") return {"k\ud800": "v", "k\udc00": {"\udbff": "\ud83d\ude00"}};
    return units[kind].repeat(n);
  })JS";

// Has to build the same value as gen in the page, with the text spelled as UTF-8 bytes; change the
// two together.
Json host_value(const SizeCase& c) {
    static const std::map<std::string, std::string> units = {
        {"ascii", "abcdefghijklmnopqrstuvwxyz0123456789 \"\\/\t\n\x01"},
        {"nonascii", "\xC3\xBC\xE2\x82\xAC\xC3\xB1\xED\x95\x9C"},
        {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
        {"lone", "\xED\xA0\x80x\xED\xB0\x80\xF4\x8F\xBF\xBFy\xED\xBF\xBF\xED\xAF\xBF"},
    };
    std::string kind = c.kind;
    if (kind == "nested") {
        Json list = Json::array();
        // Dividing by 4.0 matters: integer division would turn -1 / 4 into 0 where the page has
        // -0.25. The keys stand in the same order as in gen, which is also alphabetical, because
        // the page compares whole JSON texts and there the order counts.
        for (int i = 0; i < c.n; ++i)
            list.push_back({{"id", i},
                            {"name", "n\xC3\xBC" + std::to_string(i)},
                            {"sub", {{"deep", Json::array({Json::array({i, -i / 4.0, nullptr, true})})}}},
                            {"tags", {"a", "\xED\xA0\x80", ""}}});
        return {{"list", std::move(list)}, {"total", c.n}};
    }
    if (kind == "keys") return {{"k\xED\xA0\x80", "v"}, {"k\xED\xB0\x80", {{"\xED\xAF\xBF", "\xF0\x9F\x98\x80"}}}};
    // at() throws on a kind missing from the table, so a new kind cannot quietly test an empty
    // text.
    const std::string& u = units.at(kind);
    std::string s;
    s.reserve(u.size() * size_t(c.n));
    for (int i = 0; i < c.n; ++i) s += u;
    return s;
}

TEST(Bridge, LargeValuesArriveUnchangedBothWays) {
    Json cases = Json::array();
    for (const auto& c : kSizeCases) cases.push_back({{"kind", c.kind}, {"n", c.n}});
    TestApp t;
    // Each value makes three trips: "take" lets the host compare what it received, "give" lets the
    // page compare what the host made, and "echo" does both ways at once. The page reports only
    // verdicts and lengths, so a failure does not send megabytes back. Comparing stringified text
    // also evens out number spellings such as 1.0 and 1.
    t.assets->put("/index.html", app_page(std::string(kGen) + "\nconst cases = " + cases.dump() + R"JS(;
      const out = [];
      for (let i = 0; i < cases.length; i++) {
        const v = gen(cases[i].kind, cases[i].n);
        const want = JSON.stringify(v);
        const took = await I.invoke("take", {i, v});
        const given = JSON.stringify(await I.invoke("give", {i}));
        const echoed = JSON.stringify((await I.invoke("echo", {v})).v);
        out.push({took, given: given === want, echoed: echoed === want, wantLength: want.length,
                  givenLength: given.length, echoedLength: echoed.length});
      }
      report(out);)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    t.handler = [](fw::Invoke& inv) {
        if (inv.command == "take") {
            size_t i = inv.args.value("i", size_t(0));
            // The comparison is done in the host and only its result travels back, so this checks
            // the inward direction alone.
            inv.resolver.resolve(inv.args["v"] == host_value(kSizeCases[i]));
        } else if (inv.command == "give") {
            inv.resolver.resolve(host_value(kSizeCases[inv.args.value("i", size_t(0))]));
        } else if (inv.command == "echo") {
            // Moved, as the arguments may hold 8 MB and are not used again.
            inv.resolver.resolve(std::move(inv.args));
        } else {
            return false;
        }
        return true;
    };
    // Allows three minutes, since the larger values are built, sent and compared several times.
    ASSERT_EQ(t.run(180s), 0) << "the page never reported";
    const Json& r = *t.reported;
    ASSERT_TRUE(r.is_array()) << r.dump();
    // Fixes the size before the loop, which uses the report's index to look up the case name.
    ASSERT_EQ(r.size(), std::size(kSizeCases));
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(kSizeCases[i].name);
        EXPECT_EQ(r[i]["took"], true) << "the host got other bytes than the page sent";
        EXPECT_EQ(r[i]["given"], true) << r[i].dump();
        EXPECT_EQ(r[i]["echoed"], true) << r[i].dump();
    }
}

}  // namespace
}  // namespace gtktest
