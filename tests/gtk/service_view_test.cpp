// Outside pages (service views) against the services' fakes: a proxy on
// loopback that answers the fake hosts with TLS from a test authority made for
// this run. The process's outside context takes the proxy and the authority
// from its first start, so one set of fakes serves every test here; a test
// that needs other settings, or a second process on the same folders, runs
// this binary again as a child (ServiceChild.Step) that is handed the fakes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "fw/log.hpp"
#include "harness.hpp"

extern char** environ;

namespace gtktest {
namespace {

using Clock = std::chrono::steady_clock;

std::string make_temp_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

bool make_pki(const std::string& dir) {
    return std::system(("'" FW_TEST_CMAKE "' -DDIR='" + dir + "' -P '" FW_TEST_SERVICE_PKI "' >/dev/null").c_str()) ==
           0;
}

// One request to the fakes' control interface; the answer's body, or null.
Json control(uint16_t port, const std::string& method, const std::string& path, const Json& body = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return nullptr;
    }
    std::string text = body.is_null() ? "" : body.dump();
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
                      text;
    (void)!write(fd, req.data(), req.size());
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    auto start = out.find("\r\n\r\n");
    if (start == std::string::npos) return nullptr;
    return Json::parse(out.substr(start + 4), nullptr, false);
}

// The fakes of this process: started here, or the parent's when run as a child.
class Fakes {
  public:
    static Fakes& get() {
        static Fakes f;
        return f;
    }

    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string& pki() const { return pki_; }
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void reset() { control(port_, "POST", "/__fake/reset"); }
    void route(const Json& entry) { control(port_, "POST", "/__fake/route", entry); }
    Json requests() { return control(port_, "GET", "/__fake/requests"); }

    // The paths `host` was asked for, with whether each carried the session.
    std::vector<std::pair<std::string, bool>> requests_of(const std::string& host) {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& r : requests())
            if (r.value("host", "") == host) out.emplace_back(r.value("path", ""), r.value("session", false));
        return out;
    }

    // What a child run of this binary needs to reach these fakes.
    std::string child_env() const {
        return "IVLO_TEST_FAKES_PORT=" + std::to_string(port_) + " IVLO_TEST_FAKES_PKI='" + pki_ + "'";
    }

  private:
    Fakes() {
        if (const char* port = std::getenv("IVLO_TEST_FAKES_PORT")) {
            port_ = uint16_t(std::atoi(port));
            pki_ = std::getenv("IVLO_TEST_FAKES_PKI");
            return;
        }
        pki_ = make_temp_dir("fw-service-pki");
        owned_ = true;
        if (!make_pki(pki_)) return;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<std::string> args{"node", FW_TEST_SERVICE_FAKES, "--port", "0", "--pki", pki_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string line;
        auto until = Clock::now() + 20s;
        while (pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 500) < 0) break;
            char c[64];
            ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? read(out[0], c, sizeof c) : 0;
            if (n < 0 || (n == 0 && (p.revents & POLLHUP))) break;
            line.append(c, size_t(std::max<ssize_t>(n, 0)));
        }
        close(out[0]);
        if (line.rfind("listening ", 0) == 0) port_ = uint16_t(std::atoi(line.c_str() + 10));
    }
    ~Fakes() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (owned_) std::filesystem::remove_all(pki_, ec);
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string pki_;
    bool owned_ = false;
};

// Outside pages of `t` use this process's fakes (and their authority unless another is named).
void use_fakes(TestApp& t, const std::string& ca = "") {
    t.service_proxy = Fakes::get().proxy();
    t.service_test_ca = ca.empty() ? Fakes::get().pki() + "/ca.pem" : ca;
}

class ServiceView : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Fakes::get().ready()) << "the services' fakes did not start";
        Fakes::get().reset();
    }
    Fakes& fakes() { return Fakes::get(); }
};

// Runs this binary again as ServiceChild.Step with `step`, on the XDG folders
// under `root`; returns its exit status and leaves its output in root/step.log.
int run_child(const std::string& root, const std::string& step, const std::string& extra_env = "") {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return std::system(("IVLO_TEST_XDG_ROOT='" + root + "' IVLO_TEST_SERVICE_STEP=" + step + " " +
                        Fakes::get().child_env() + " " + extra_env + " '" + self +
                        "' --gtest_filter=ServiceChild.Step >'" + root + "/" + step + ".log' 2>&1")
                           .c_str());
}

// Puts the page's answer in its title as "R:" + JSON (an outside page has no
// bridge; the engine collapses runs of white space, so answers hold none);
// the test app ends with the first such title.
std::string answer_in_title(const std::string& body) {
    return "(async () => { let r; try { r = await (async () => {" + body +
           "})(); } catch (e) { r = {thrown: String(e)}; } document.title = 'R:' + JSON.stringify(r); })();";
}

Json run_for_answer(TestApp& t, fw::WindowConfig cfg, const std::string& script_after_load,
                    std::chrono::seconds limit = 60s) {
    Json answer;
    fw::App handle;
    bool asked = false;
    cfg.on_title_changed = [&](const std::string& title) {
        if (title.rfind("R:", 0) != 0) return;
        answer = Json::parse(title.substr(2), nullptr, false);
        handle.exit(0);
    };
    cfg.on_page_load = [&, label = cfg.label](const fw::PageLoad& l) {
        if (l.stage != fw::PageLoad::Stage::Finished || asked) return;
        asked = true;
        if (auto w = handle.get_window(label)) (void)w->eval(answer_in_title(script_after_load));
    };
    t.windows.push_back(cfg);
    t.on_setup = [&](fw::App& app) { handle = app; };
    EXPECT_EQ(t.run(limit), 0) << "no answer from the page";
    return answer;
}

// The page of `path` on `host`, served by the fakes.
void serve_page(const std::string& host, const std::string& path, const std::string& markup) {
    Fakes::get().route(
        {{"host", host}, {"path", path}, {"bodyText", "<!doctype html><meta charset=\"utf-8\">" + markup}});
}

using Loads = std::vector<std::pair<fw::PageLoad::Stage, std::string>>;
constexpr auto kStarted = fw::PageLoad::Stage::Started;
constexpr auto kFinished = fw::PageLoad::Stage::Finished;

// Each fake host is reached through the proxy and its certificate accepted;
// the load the certificate first failed is not reported, only the one after.
TEST_F(ServiceView, ServicePagesLoadThroughTheProxy) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
        const char* title;
    } cases[] = {
        {"https://substack.com/home", "substack.com", "/home", "Substack"},
        {"https://pub.substack.com/", "pub.substack.com", "/", "Substack"},
        {"https://www.instagram.com/", "www.instagram.com", "/", "Instagram"},
        {"https://x.com/compose/articles", "x.com", "/compose/articles", "X Articles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fakes().reset();
        fw::log::CaptureSink logged;
        TestApp t;
        use_fakes(t);
        Loads loads;
        std::string title;
        fw::App handle;
        auto done = [&] {
            if (title == c.title && !loads.empty() && loads.back().first == kFinished) handle.exit(0);
        };
        fw::WindowConfig cfg{.label = "service", .url = c.url};
        cfg.on_page_load = [&](const fw::PageLoad& l) {
            loads.emplace_back(l.stage, l.url);
            done();
        };
        cfg.on_title_changed = [&](const std::string& s) {
            title = s;
            done();
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        ASSERT_EQ(t.run(), 0) << "the page never finished loading (title \"" << title << "\")";
        EXPECT_EQ(loads, (Loads{{kStarted, c.url}, {kFinished, c.url}}));
        using Seen = std::vector<std::pair<std::string, bool>>;
        EXPECT_EQ(fakes().requests_of(c.host), (Seen{{c.path, false}}));
        // Each host appears once in this process, so its certificate is new here.
        EXPECT_TRUE(logged.contains_text(std::string("accepted the certificate of ") + c.host));
    }
}

// A request of the page to another fake host: the engine reports a
// subresource's certificate error only to the resource, so the first request
// fails and the certificate, checked against the authority, is allowed for
// the page's next one.
TEST_F(ServiceView, SubresourceHostIsAcceptedAfterItsFirstFailure) {
    serve_page("first.substack.com", "/p", "<title>p</title>");
    TestApp t;
    use_fakes(t);
    Json answer = run_for_answer(t, fw::WindowConfig{.label = "service", .url = "https://first.substack.com/p"},
                                 "const read = async () => { try {"
                                 " return (await fetch('https://second.substack.com/api/v1/settings',"
                                 " {credentials: 'include'})).status; } catch (e) { return 'failed'; } };"
                                 "const first = await read();"
                                 "return {first, second: await read()};");
    EXPECT_EQ(answer, (Json{{"first", "failed"}, {"second", 401}}));
    using Seen = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(fakes().requests_of("second.substack.com"), (Seen{{"/api/v1/settings", false}}));
}

// The proxy is the outside pages' alone: an app page reaches a loopback
// server directly, while an outside page's request goes to the proxy, which
// forwards nothing.
TEST_F(ServiceView, OnlyOutsidePagesUseTheProxy) {
    struct Case {
        const char* name;
        std::string url;
        bool reaches_server;
    } cases[] = {
        {"app page", "index.html", true},
        {"outside page", "https://proxy.substack.com/home", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.route("/direct", "direct", "text/plain");
        TestApp t;
        use_fakes(t);
        t.assets->put("/index.html", "<!doctype html><title>app</title>");
        Json answer = run_for_answer(t, fw::WindowConfig{.label = "w", .url = c.url},
                                     "try { await fetch('" + server.url("/direct") +
                                         "', {mode: 'no-cors'}); return 'sent'; } catch (e) { return 'failed'; }");
        EXPECT_TRUE(answer.is_string()) << answer.dump();
        EXPECT_EQ(!server.requests().empty(), c.reaches_server);
    }
}

// A certificate from any other authority still fails as the engine makes it
// fail: the page never gets a request through.
TEST_F(ServiceView, CertificateOfAnotherAuthorityFails) {
    const std::string root = make_temp_dir("fw-service-other-ca");
    const std::string other = root + "/other-pki";
    ASSERT_TRUE(make_pki(other));
    EXPECT_EQ(run_child(root, "other-authority", "IVLO_TEST_FAKES_CA='" + other + "/ca.pem'"), 0)
        << run_command("cat '" + root + "/other-authority.log'");
    EXPECT_TRUE(fakes().requests_of("substack.com").empty()) << fakes().requests().dump();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// The session cookie the service sets is kept on disk: a second process on the
// same folders is still signed in.
TEST_F(ServiceView, SessionCookieSurvivesARestart) {
    const std::string root = make_temp_dir("fw-service-restart");
    EXPECT_EQ(run_child(root, "sign-in"), 0) << run_command("cat '" + root + "/sign-in.log'");
    EXPECT_EQ(run_child(root, "signed-in"), 0) << run_command("cat '" + root + "/signed-in.log'");
    using Seen = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(fakes().requests_of("substack.com"), (Seen{{"/home", false},
                                                         {"/api/v1/user/self", false},
                                                         {"/sign-in?as=ann", false},
                                                         {"/home", true},
                                                         {"/api/v1/user/self", true},
                                                         // the second process
                                                         {"/home", true},
                                                         {"/api/v1/user/self", true}}));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_regular_file(
        root + "/XDG_DATA_HOME/" + TestApp().data_folder_name + "/service-webdata/cookies.sqlite", ec));
    std::filesystem::remove_all(root, ec);
}

// Asked URLs, shared with a worker that may outlive a table row.
struct Asked {
    std::mutex mu;
    std::vector<std::string> urls;
    void add(const std::string& u) {
        std::lock_guard lk(mu);
        urls.push_back(u);
    }
    bool has(const std::string& u) {
        std::lock_guard lk(mu);
        return std::find(urls.begin(), urls.end(), u) != urls.end();
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return urls;
    }
};

// Once `asked` holds `url` (or never), and a moment for a wrongly allowed
// load to land, the page reports where it is.
void report_location_after(fw::App app, std::shared_ptr<Asked> asked, std::string url) {
    fw::spawn([app, asked, url]() mutable {
        for (int i = 0; i < 500 && !asked->has(url); ++i) fw::sleep_for(20ms);
        fw::sleep_for(800ms);
        if (auto w = app.get_window("service"))
            (void)w->eval("document.title = 'R:' + JSON.stringify(location.pathname);");
    });
}

// window.open and target=_blank of an outside page ask the navigation hook:
// allowed, the address opens in the same view; refused, nothing is requested.
TEST_F(ServiceView, NewWindowRequestsGoToTheHook) {
    const std::string host = "popup.substack.com";
    const std::string b = "https://" + host + "/b";
    struct Case {
        const char* name;
        const char* js;  // run by the host once the page has loaded; B is the address
        bool allow;
        const char* final_path;
    } cases[] = {
        {"window.open allowed", "window.open(B);", true, "/b"},
        {"window.open refused", "window.open(B);", false, "/a"},
        {"target=_blank allowed",
         "const a = document.createElement('a'); a.href = B; a.target = '_blank';"
         " document.body.appendChild(a); a.click();",
         true, "/b"},
        {"target=_blank refused",
         "const a = document.createElement('a'); a.href = B; a.target = '_blank';"
         " document.body.appendChild(a); a.click();",
         false, "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes().reset();
        serve_page(host, "/a", "<title>a</title><body>a</body>");
        serve_page(host, "/b", "<title>b</title><body>b</body>");
        TestApp t;
        use_fakes(t);
        auto asked = std::make_shared<Asked>();
        fw::App handle;
        Json where;
        size_t windows_seen = 0;
        fw::WindowConfig cfg{.label = "service", .url = "https://" + host + "/a"};
        cfg.on_navigation = [asked, b, allow = c.allow](const std::string& url) {
            asked->add(url);
            return url != b || allow;
        };
        bool acted = false;
        cfg.on_page_load = [&](const fw::PageLoad& l) {
            if (l.stage != kFinished || acted) return;
            acted = true;
            (void)handle.get_window("service")->eval("const B = '" + b + "';" + c.js);
            // An allowed request ends with b's own title, however long it takes.
            if (!c.allow) report_location_after(handle, asked, b);
        };
        cfg.on_title_changed = [&](const std::string& title) {
            if (title == "b") where = "/b";
            else if (title.rfind("R:", 0) == 0) where = Json::parse(title.substr(2), nullptr, false);
            else return;
            windows_seen = handle.windows().size();
            handle.exit(0);
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        ASSERT_EQ(t.run(), 0);
        EXPECT_EQ(where, Json(c.final_path));
        EXPECT_EQ(windows_seen, 1u);
        auto urls = asked->all();
        EXPECT_EQ(std::count(urls.begin(), urls.end(), b), 1) << "the hook is asked once per request";
        auto seen = fakes().requests_of(host);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::pair<std::string, bool>{"/b", false}), c.allow ? 1 : 0);
    }
}

// A redirect is judged by where it leads: the hook sees the final address of
// the response, not the one the page asked for.
TEST_F(ServiceView, RedirectsAreJudgedByTheirTarget) {
    const std::string host = "redirect.substack.com";
    const std::string a = "https://" + host + "/a", b = "https://" + host + "/b";
    struct Case {
        const char* name;
        bool allow;
        const char* final_path;
    } cases[] = {
        {"refused target", false, "/a"},
        {"allowed target", true, "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes().reset();
        serve_page(host, "/a",
                   "<title>a</title><script>addEventListener('load', () => setTimeout(() => {"
                   " location.href = '/r'; }, 50));</script>");
        fakes().route({{"host", host}, {"path", "/r"}, {"status", 302}, {"headers", {{"Location", b}}}});
        serve_page(host, "/b", "<title>b</title>");
        TestApp t;
        use_fakes(t);
        auto asked = std::make_shared<Asked>();
        fw::App handle;
        Json where;
        fw::WindowConfig cfg{.label = "service", .url = a};
        cfg.on_navigation = [asked, b, allow = c.allow](const std::string& url) {
            asked->add(url);
            return url != b || allow;
        };
        cfg.on_title_changed = [&](const std::string& title) {
            if (title == "b") where = "/b";
            else if (title.rfind("R:", 0) == 0) where = Json::parse(title.substr(2), nullptr, false);
            else return;
            handle.exit(0);
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) {
            handle = app;
            if (!c.allow) report_location_after(app, asked, b);
        };
        ASSERT_EQ(t.run(), 0);
        EXPECT_EQ(where, Json(c.final_path));
        EXPECT_EQ(asked->all(), (std::vector<std::string>{a, b}));
        auto seen = fakes().requests_of(host);
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, bool>{"/r", false}), seen.end());
    }
}

// An outside page never reaches the host's commands: no bridge object, no
// message handler, and no way onto the application's own pages.
TEST_F(ServiceView, NoBridgeEvenTowardsAppAddresses) {
    const std::string host = "bridge.substack.com";
    struct Case {
        const char* name;
        const char* page_js;        // run in the page once it has loaded, or null
        const char* host_navigate;  // the host navigates the window here, or null
    } cases[] = {
        {"page goes to an app address", "location.href = 'app://localhost/index.html';", nullptr},
        {"page opens an app address", "window.open('app://localhost/index.html');", nullptr},
        {"page frames an app address",
         "const f = document.createElement('iframe'); f.src = 'app://localhost/index.html';"
         " document.body.appendChild(f);",
         nullptr},
        {"host sends it to an app address", nullptr, "app://localhost/index.html"},
        {"host sends it to an app page", nullptr, "index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes().reset();
        serve_page(host, "/p", "<title>p</title><body>p</body>");
        TestApp t;
        use_fakes(t);
        t.assets->put("/index.html", app_page("await I.invoke('from-app-page'); report('app page ran');"));
        fw::App handle;
        Json answer;
        std::optional<fw::Status> navigated;
        fw::WindowConfig cfg{.label = "service", .url = "https://" + host + "/p"};
        bool acted = false;
        cfg.on_page_load = [&](const fw::PageLoad& l) {
            if (l.stage != kFinished || acted) return;
            acted = true;
            auto w = handle.get_window("service");
            if (c.page_js) (void)w->eval(c.page_js);
            if (c.host_navigate) navigated = w->navigate(c.host_navigate);
            fw::spawn([app = handle]() mutable {
                fw::sleep_for(1000ms);
                if (auto w = app.get_window("service"))
                    (void)w->eval(
                        "document.title = 'R:' + JSON.stringify({href: location.href,"
                        " internals: typeof window.__DESKTOP_INTERNALS__, flag: typeof window.__DESKTOP_HOST__,"
                        " handler: typeof (window.webkit && window.webkit.messageHandlers &&"
                        " window.webkit.messageHandlers.__desktop_bridge)});");
            });
        };
        cfg.on_title_changed = [&](const std::string& title) {
            if (title.rfind("R:", 0) != 0) return;
            answer = Json::parse(title.substr(2), nullptr, false);
            handle.exit(0);
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        ASSERT_EQ(t.run(), 0) << (t.reported ? "the app page ran: " + t.reported->dump() : "no answer");
        EXPECT_EQ(answer, (Json{{"href", "https://" + host + "/p"},
                                {"internals", "undefined"},
                                {"flag", "undefined"},
                                {"handler", "undefined"}}));
        EXPECT_TRUE(t.commands.empty());
        EXPECT_TRUE(t.assets->requested().empty());
        if (c.host_navigate) {
            ASSERT_TRUE(navigated.has_value());
            EXPECT_FALSE(navigated->ok());
        }
    }
}

// What the page-title hook of an outside page receives: every change of the
// top document's title, after navigations too. The engine collapses white
// space as it does; the percent-encoded result form has none and arrives whole.
TEST_F(ServiceView, TitlesReachTheHook) {
    const std::string host = "title.substack.com";
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    // JSON.stringify of the page's object, then encodeURIComponent.
    const std::string json = R"({"ok":true,"name":"Ann  Lee","note":"tab\there\nline","s":"ü €%+&"})";
    std::string encoded;
    for (unsigned char ch : json) {
        if (std::isalnum(ch) || std::strchr("-_.!~*'()", ch)) encoded += char(ch);
        else encoded += fmt::format("%{:02X}", ch);
    }
    serve_page(host, "/t",
               "<title>Start</title><script>"
               "const steps = ['a  b\\tc\\n', '__IVLO_PENDING__', '__IVLO_RESULT__" +
                   nonce +
                   ":' +"
                   " encodeURIComponent(JSON.stringify({ok: true, name: 'Ann  Lee', note: 'tab\\there\\nline',"
                   " s: '\\u00fc \\u20ac%+&'})), 'done'];"
                   "addEventListener('load', async () => {"
                   " for (const s of steps) { await new Promise((ok) => setTimeout(ok, 30)); document.title = s; }"
                   " location.href = '/t2'; });</script>");
    serve_page(host, "/t2", "<title>  second \t page </title>");
    TestApp t;
    use_fakes(t);
    fw::App handle;
    std::vector<std::string> titles;
    fw::WindowConfig cfg{.label = "service", .url = "https://" + host + "/t"};
    cfg.on_title_changed = [&](const std::string& title) {
        if (title.empty()) return;  // between documents
        titles.push_back(title);
        if (title == "second page") handle.exit(0);
    };
    t.windows.push_back(cfg);
    t.on_setup = [&](fw::App& app) { handle = app; };
    ASSERT_EQ(t.run(), 0) << "the second page's title never came";
    EXPECT_EQ(titles, (std::vector<std::string>{"Start", "a b c", "__IVLO_PENDING__",
                                                "__IVLO_RESULT__" + nonce + ":" + encoded, "done", "second page"}));
}

TEST(ServiceChild, Step) {
    const char* step_env = std::getenv("IVLO_TEST_SERVICE_STEP");
    if (!step_env) GTEST_SKIP() << "run by the ServiceView tests";
    const std::string step = step_env;
    ASSERT_TRUE(Fakes::get().ready());
    const char* ca = std::getenv("IVLO_TEST_FAKES_CA");
    TestApp t;
    use_fakes(t, ca ? ca : "");
    const std::string self_read =
        "const r = await fetch('/api/v1/user/self', {credentials: 'include'});"
        "return {status: r.status, body: await r.json()};";
    const Json account = {{"id", 7},
                          {"handle", "ann"},
                          {"name", "Ann Lee"},
                          {"photo_url", "https://substackcdn.com/image/fetch/w_48,h_48/ann.png"}};
    if (step == "sign-in") {
        // Signed out first, then signed in through the service's own page.
        Json answer = run_for_answer(t, fw::WindowConfig{.label = "service", .url = "https://substack.com/home"},
                                     "const before = await fetch('/api/v1/user/self', {credentials: 'include'});"
                                     "const b = before.status;"
                                     "await new Promise((ok) => { const f = document.createElement('iframe');"
                                     " f.onload = ok; f.src = '/sign-in?as=ann'; document.body.appendChild(f); });"
                                     "const after = await fetch('/api/v1/user/self', {credentials: 'include'});"
                                     "return {before: b, status: after.status, body: await after.json()};");
        EXPECT_EQ(answer, (Json{{"before", 401}, {"status", 200}, {"body", account}}));
    } else if (step == "signed-in") {
        Json answer =
            run_for_answer(t, fw::WindowConfig{.label = "service", .url = "https://substack.com/home"}, self_read);
        EXPECT_EQ(answer, (Json{{"status", 200}, {"body", account}}));
    } else if (step == "other-authority") {
        std::vector<std::string> titles;
        fw::App handle;
        fw::WindowConfig cfg{.label = "service", .url = "https://substack.com/home"};
        cfg.on_title_changed = [&](const std::string& s) { titles.push_back(s); };
        // The engine's error page, or nothing at all within the bound.
        cfg.on_page_load = [&](const fw::PageLoad& l) {
            if (l.stage == kFinished) handle.exit(0);
        };
        t.windows.push_back(cfg);
        t.on_setup = [&](fw::App& app) { handle = app; };
        int code = t.run(15s);
        EXPECT_TRUE(code == 0 || code == 124) << code;
        EXPECT_EQ(std::count(titles.begin(), titles.end(), "Substack"), 0);
    } else {
        FAIL() << "unknown step " << step;
    }
}

}  // namespace
}  // namespace gtktest
