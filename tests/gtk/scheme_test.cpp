// The app:// scheme as pages see it: what the provider answers arrives intact,
// and the origin behaves like a secure web origin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness.hpp"

namespace gtktest {
namespace {

// Table-driven, with one app run for all rows: the page fetches each address in turn and reports
// an array, so entry i of the report belongs to row i of the table. Every row is checked twice, by
// what the page received and by the path the provider was asked for.
TEST(Scheme, ResponsesCarryStatusTypeHeadersAndBody) {
    struct Case {
        const char* name;
        const char* fetch;          // what the page asks for
        const char* provider_path;  // what the provider must be asked for
        int status;
        const char* type;
        std::vector<std::pair<std::string, std::string>> headers;
        // A std::string built with an explicit length can hold the NUL bytes of the binary row.
        std::string body;
    };
    const std::vector<Case> cases = {
        {"json with a custom header",
         "/data.json",
         "/data.json",
         200,
         "application/json",
         {{"X-Fw-Test", "yes"}},
         "{\"x\":1}"},
        {"provider's own 404", "/missing.txt", "/missing.txt", 404, "text/plain", {{"X-Fw-Test", "gone"}}, "nope"},
        {"query and fragment dropped, escapes kept",
         "/a b.txt?q=1#frag",
         "/a%20b.txt",
         200,
         "text/plain",
         {},
         "spaced"},
        {"non-ASCII path stays percent-encoded",
         "/\xC3\xBC.txt",
         "/%C3%BC.txt",
         200,
         "text/plain; charset=utf-8",
         {},
         "\xC3\xBC"},
        {"binary body",
         "/bytes.bin",
         "/bytes.bin",
         200,
         "application/octet-stream",
         {},
         std::string("\x00\x01\xFF\x00z", 5)},
        {"server error", "/boom", "/boom", 503, "text/plain", {{"Retry-After", "5"}}, "later"},
    };
    TestApp t;
    Json asks = Json::array();
    for (const auto& c : cases) {
        // The provider is keyed by the expected path while the page gets the raw spelling, so the
        // two meet only through the scheme's own mapping: "/a b.txt?q=1#frag" has to arrive as
        // "/a%20b.txt".
        t.assets->put(c.provider_path, c.body, c.type, c.headers, c.status);
        asks.push_back(c.fetch);
    }
    // The dumped JSON array is also a valid JavaScript literal. Awaiting each fetch keeps the
    // results in table order, and reading the body as an array buffer avoids text decoding, which
    // would alter bytes such as 0xFF.
    t.assets->put("/index.html", app_page("const asks = " + asks.dump() + R"JS(;
      const out = [];
      for (const a of asks) {
        const r = await fetch(a);
        const bytes = Array.from(new Uint8Array(await r.arrayBuffer()));
        out.push({status: r.status, type: r.headers.get("content-type"), header: r.headers.get("x-fw-test"),
                  retry: r.headers.get("retry-after"), bytes});
      }
      report(out);)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    ASSERT_EQ(t.run(), 0);
    // Must stop the test on a mismatch, because the loop below indexes the report by row.
    ASSERT_EQ(t.reported->size(), cases.size()) << t.reported->dump();
    auto requested = t.assets->requested();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const Json& r = (*t.reported)[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["type"], c.type);
        // Looks up what the row promises, giving null for a header it does not set, just as
        // headers.get() does in the page. The first row thus expects "yes" for X-Fw-Test and null
        // for Retry-After.
        auto header = [&](const char* name) -> Json {
            for (const auto& [k, v] : c.headers)
                if (k == name) return v;
            return nullptr;
        };
        EXPECT_EQ(r["header"], header("X-Fw-Test"));
        EXPECT_EQ(r["retry"], header("Retry-After"));
        std::vector<int> bytes(c.body.begin(), c.body.end());
        // Where char is signed, 0xFF widens to -1; the mask makes it 255 again, as Uint8Array
        // reports it. The binary row becomes 0, 1, 255, 0, 122.
        for (auto& b : bytes) b &= 0xFF;
        EXPECT_EQ(r["bytes"], Json(bytes));
        // Only membership is checked, since the list also covers requests beyond this row's.
        EXPECT_NE(std::find(requested.begin(), requested.end(), c.provider_path), requested.end());
    }
}

TEST(Scheme, OriginIsSecureAndSharedBetweenWindows) {
    TestApp t;
    // The first window stores a value; the second, a separate web view, reads it.
    t.assets->put("/writer.html", app_page("localStorage.setItem('k', 'from-writer'); await I.invoke('written');"));
    // Browsers offer crypto.subtle only in secure contexts. Catching the error turns its absence
    // into a string in the report, so the comparison shows the cause instead of the script ending
    // without reporting. Byte 97 is "a", and the first four digest bytes are enough to compare.
    t.assets->put("/reader.html", app_page(R"JS(
      let digest = null;
      try { digest = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", new Uint8Array([97])))).slice(0, 4); }
      catch (e) { digest = String(e); }
      report({origin: location.origin, secure: window.isSecureContext, uuid: typeof crypto.randomUUID === "function",
              digest, stored: localStorage.getItem("k")});)JS"));
    // Only the writer exists at start; the reader is created from the handler, after setItem has
    // run, so it cannot look for the value too early.
    t.windows.push_back(fw::WindowConfig{.label = "writer", .url = "writer.html"});
    t.handler = [](fw::Invoke& inv) {
        if (inv.command != "written") return false;
        inv.resolver.resolve(nullptr);
        auto w = inv.app.create_window(fw::WindowConfig{.label = "reader", .url = "reader.html"});
        // Without a reader nothing would report, so a failed creation ends the run with a code the
        // assertion on run() rejects.
        if (!w.ok()) inv.app.exit(3);
        return true;
    };
    ASSERT_EQ(t.run(), 0);
    // SHA-256("a") starts ca 97 81 12.
    EXPECT_EQ(*t.reported, (Json{{"origin", "app://localhost"},
                                 {"secure", true},
                                 {"uuid", true},
                                 {"digest", {0xca, 0x97, 0x81, 0x12}},
                                 {"stored", "from-writer"}}));
}

// A policy header set by the provider is enforced on the document it came with.
TEST(Scheme, ContentSecurityPolicyHeaderIsEnforced) {
    TestApp t;
    // Both frames get the same markup, so the policy header alone can account for a difference
    // between them.
    const std::string inline_page = "<!doctype html><script>window.ran = true;</script>";
    t.assets->put("/open.html", inline_page);
    t.assets->put("/locked.html", inline_page, "text/html", {{"Content-Security-Policy", "script-src 'none'"}});
    // A frame's load event fires even when its script is blocked, so the promise settles either
    // way; comparing with true turns the unset variable into false. The frames share the page's
    // origin, which is what lets it read contentWindow.ran.
    t.assets->put("/index.html", app_page(R"JS(
      const load = (src) => new Promise((resolve) => {
        const f = document.createElement("iframe");
        f.onload = () => resolve(f.contentWindow.ran === true);
        f.src = src;
        document.body.appendChild(f);
      });
      report({open: await load("/open.html"), locked: await load("/locked.html")});)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    ASSERT_EQ(t.run(), 0);
    EXPECT_EQ(*t.reported, (Json{{"open", true}, {"locked", false}}));
}

// Page storage lives in the persistent data folder the context names: a
// second process of the program finds what the first one stored.
TEST(Scheme, StorageSurvivesARestart) {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/fw-gtk-restart-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string root = tmpl;
    // Resolved here because inside the shell command /proc/self would mean another process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Runs one step to completion in a fresh process, with both steps sharing the root folder. The
    // step name selects the child's role and names its log; the result is zero only if the shell
    // command succeeded.
    auto child = [&](const char* step) {
        return std::system(("IVLO_TEST_XDG_ROOT=" + root + " IVLO_TEST_PERSIST=" + step + " '" + self +
                            "' --gtest_filter=PersistChild.Step >" + root + "/" + step + ".log 2>&1")
                               .c_str());
    };
    // The write step has to finish before the read step starts. The log is printed only when the
    // expectation fails.
    EXPECT_EQ(child("write"), 0) << run_command("cat " + root + "/write.log");
    EXPECT_EQ(child("read"), 0) << run_command("cat " + root + "/read.log");
    std::error_code ec;
    // With an error code passed, a missing folder gives false instead of an exception.
    EXPECT_TRUE(std::filesystem::is_directory(root + "/XDG_DATA_HOME/" + TestApp().data_folder_name + "/webdata", ec));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/XDG_CACHE_HOME/" + TestApp().data_folder_name, ec));
    std::filesystem::remove_all(root, ec);
}

// Both halves of the restart test live here, chosen by the environment variable; in an ordinary
// run it is unset and the test skips before building an app.
TEST(PersistChild, Step) {
    const char* step = std::getenv("IVLO_TEST_PERSIST");
    if (!step) GTEST_SKIP() << "run by Scheme.StorageSurvivesARestart";
    TestApp t;
    // Any step other than "write" reads. The writer reports only after its transaction completes,
    // with strict durability requested because the process ends soon afterwards. The reader also
    // creates the store if the database is new, so lost data shows up as null rather than as an
    // error about a missing store.
    t.assets->put("/index.html", app_page(std::string(step) == "write" ? R"JS(
      localStorage.setItem("kept", "across restarts");
      const db = await new Promise((ok, no) => {
        const r = indexedDB.open("fw-test", 1);
        r.onupgradeneeded = () => r.result.createObjectStore("kv");
        r.onsuccess = () => ok(r.result);
        r.onerror = () => no(String(r.error));
      });
      await new Promise((ok, no) => {
        const tx = db.transaction("kv", "readwrite", {durability: "strict"});
        tx.objectStore("kv").put("across restarts", "kept");
        tx.oncomplete = ok;
        tx.onerror = () => no(String(tx.error));
      });
      report({local: localStorage.getItem("kept"), idb: "across restarts"});)JS"
                                                                       : R"JS(
      const db = await new Promise((ok, no) => {
        const r = indexedDB.open("fw-test", 1);
        r.onupgradeneeded = () => r.result.createObjectStore("kv");
        r.onsuccess = () => ok(r.result);
        r.onerror = () => no(String(r.error));
      });
      const idb = await new Promise((ok) => {
        const g = db.transaction("kv").objectStore("kv").get("kept");
        g.onsuccess = () => ok(g.result === undefined ? null : g.result);
        g.onerror = () => ok(null);
      });
      report({local: localStorage.getItem("kept"), idb});)JS"));
    t.windows.push_back(fw::WindowConfig{.label = "main", .url = "index.html"});
    ASSERT_EQ(t.run(), 0);
    // One expectation fits both steps, as the writer reports the same values the reader must find.
    EXPECT_EQ(*t.reported, (Json{{"local", "across restarts"}, {"idb", "across restarts"}}));
}

}  // namespace
}  // namespace gtktest
