/*
 * Runs the real host inside a test process and lets a script drive it from a second thread.
 * run_host keeps the main loop on the calling thread, while the Driver evaluates JavaScript in the
 * main window and waits for answers that come back as "e2e-message" events, gathered in a list
 * under one mutex. The services behind the host are a Node child process, steered by small HTTP
 * requests, and a loopback image server with its own thread. prepare_folders has to come before
 * run_host, because it redirects the environment that the host and its toolkit read.
 */
#include "service_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "context/context.hpp"
#include "fw/dialogs.hpp"
#include "fw/gtk.hpp"
#include "fw/log.hpp"
#include "fw/shortcuts.hpp"
#include "lib.hpp"
#include "src/host.hpp"

extern char** environ;

// What the executable's module provides; here the backend alone, no desktop facilities.
std::shared_ptr<fw::Backend> ivlo::make_platform_backend() { return fw::gtk::make_backend(); }
ivlo::PlatformFacilities ivlo::make_platform_facilities() { return {}; }

namespace svctest {

namespace {

std::string env_or(const char* name, const char* fallback) {
    // A variable that is set but empty counts as unset and gives the fallback.
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

int fakes_port() { return std::atoi(env_or("IVLO_SERVICE_FAKES_PORT", "0").c_str()); }

// Parents are not created, so the folder above must exist. A folder already there is accepted,
// which lets a root be used again.
std::string make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    // mkdir's mode is cut by the umask, and an existing folder keeps its old mode; this sets 0700
    // in both cases, as a runtime folder requires.
    chmod(path.c_str(), 0700);
    return path;
}

// One HTTP/1.0 exchange with the fakes' control port; the body of the answer.
std::optional<std::string> http(const std::string& method, const std::string& path, const std::string& body) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fakes_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // write may take just part of the request, so the loop goes on from the offset reached.
    for (size_t off = 0; off < req.size();) {
        ssize_t n = write(fd, req.data() + off, req.size() - off);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        off += size_t(n);
    }
    std::string resp;
    char buf[8192];
    // The request asks for HTTP/1.0, where the server closes the connection after its answer, so
    // end of file marks the end of the body.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, size_t(n));
    close(fd);
    // The status line is not examined: an error answer's body is returned like any other. The 4
    // added below skips the blank line's "\r\n\r\n".
    auto split = resp.find("\r\n\r\n");
    if (split == std::string::npos) return std::nullopt;
    return resp.substr(split + 4);
}

// argv[0] must be a path, as PATH is not searched. The pointer arrays borrow the strings of args
// and env, which outlive the call. Returns -1 when the process could not be started.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdout_fd = -1) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made on descriptor 1 loses the close-on-exec flag, so the child keeps it while the
    // pipe's original ends close in it.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::vector<std::string> current_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace

// ---- fakes ----

ServiceFakes::ServiceFakes() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = spawn({env_or("IVLO_NODE", "/usr/bin/node"), env_or("IVLO_SERVICE_FAKES", ""), "--port",
                  std::to_string(fakes_port()), "--pki", env_or("IVLO_SERVICE_PKI", "")},
                 current_env(), p[1]);
    // The parent's write end must go before the reading starts; otherwise a child that exits early
    // would never produce end of file and the loop below would hang.
    close(p[1]);
    std::string seen;
    char buf[256];
    // Blocks until the child prints "listening", so no request is sent to a port that is not open
    // yet. The text is gathered because the word may arrive split over two reads.
    while (pid_ > 0 && seen.find("listening") == std::string::npos) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    close(p[0]);
    ok_ = seen.find("listening") != std::string::npos;
    if (ok_) reset();
}

ServiceFakes::~ServiceFakes() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

// A null body is sent as an empty one. No answer or an empty one gives a JSON null, and text that
// does not parse gives a discarded value, so callers check the type before they iterate.
Json ServiceFakes::control(const std::string& method, const std::string& path, const Json& body) {
    auto text = http(method, path, body.is_null() ? std::string() : body.dump());
    if (!text || text->empty()) return nullptr;
    return Json::parse(*text, nullptr, false);
}

// ---- images ----

ImageServer::ImageServer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // url().
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return;
    }
    port_ = ntohs(a.sin_port);
    fd_ = fd;
    // Started last: loop() reads fd_ and wake_ without a lock, so they must be set by now.
    thread_ = std::thread([this] { loop(); });
}

ImageServer::~ImageServer() {
    // The byte in the pipe wakes the poll, which has no timeout. The join comes before the closes
    // below, since the thread uses these descriptors and adds to held_.
    if (thread_.joinable()) {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : held_) close(fd);
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

void ImageServer::serve(const std::string& path, const std::string& content_type, const std::string& body) {
    std::lock_guard lk(mu_);
    answers_[path] = Answer{false, content_type, body};
}

void ImageServer::stall(const std::string& path) {
    std::lock_guard lk(mu_);
    answers_[path] = Answer{true, {}, {}};
}

std::string ImageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ImageServer::requested() const {
    std::lock_guard lk(mu_);
    return requested_;
}

void ImageServer::loop() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, so the loop just polls again.
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Answered on this same thread, one connection after another: a client that is slow to
        // send its headers delays the others and the destructor's join.
        if (c >= 0) answer(c);
    }
}

// One request per connection; the host sends nothing after its headers.
void ImageServer::answer(int fd) {
    std::string head;
    char buf[4096];
    // Reading stops at the blank line, at 64 KiB, at end of file or after five seconds of silence;
    // whatever has arrived by then is parsed.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
    }
    // "GET /path HTTP/1.1"
    size_t sp1 = head.find(' '), sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    // For "GET /one.png HTTP/1.1" the spaces are at 3 and 12, so this takes 8 characters from
    // index 4: "/one.png". A malformed line gives an empty path, which is still recorded.
    std::string path = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    bool known = false;
    {
        std::lock_guard lk(mu_);
        requested_.push_back(path);
        if (auto it = answers_.find(path); it != answers_.end()) {
            a = it->second;
            known = true;
        }
        if (known && a.stall) {
            // The descriptor now belongs to held_, so the client waits on an open connection until
            // the destructor closes it.
            held_.push_back(fd);
            return;
        }
    }
    std::string resp = known ? "HTTP/1.1 200 OK\r\nContent-Type: " + a.content_type + "\r\n"
                             : std::string("HTTP/1.1 404 Not Found\r\n");
    resp += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    for (size_t off = 0; off < resp.size();) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
    }
    close(fd);
}

// ---- driver ----

Driver::Driver(fw::App app) : app_(std::move(app)) {
    // The handler holds its own reference to the shared state rather than to the Driver, so a late
    // delivery does not touch a destroyed object.
    listener_ = app_.listen("e2e-message", [s = shared_](const std::string& payload) {
        Json v = Json::parse(payload, nullptr, false);
        std::lock_guard lk(s->mu);
        s->messages.push_back(std::move(v));
        s->cv.notify_all();
    });
}

Driver::~Driver() { app_.unlisten(listener_); }

// Searches from the oldest message and removes none, so one that came before the call is found
// too. pick runs with the mutex held and must not call back into the Driver's message methods.
std::optional<Json> Driver::wait_message(const std::function<bool(const Json&)>& pick, Millis timeout) {
    std::unique_lock lk(shared_->mu);
    std::optional<Json> found;
    shared_->cv.wait_for(lk, timeout, [&] {
        for (const auto& m : shared_->messages)
            if (pick(m)) {
                found = m;
                return true;
            }
        return false;
    });
    return found;
}

// The script has to call report(...) itself, or the wait runs into the timeout. A thrown exception
// comes back as {pageError: ...}, and undefined is sent as null so that the key v survives
// serialisation.
std::optional<Json> Driver::eval_in_main(const std::string& js, Millis timeout) {
    auto main = app_.get_window("main");
    if (!main) return std::nullopt;
    // A fresh id for each evaluation keeps the late report of one that timed out from being taken
    // as the answer to the next.
    uint64_t id = next_id_++;
    // The test's own script; what it reports travels back as an event of main's page.
    std::string script =
        "(async function(){const report=(v)=>window.__DESKTOP__.event.emit('e2e-message',"
        "{kind:'report',id:" +
        std::to_string(id) +
        ",v:v===undefined?null:v});"
        "const send=(kind,v)=>window.__DESKTOP__.event.emit('e2e-message',{kind:kind,v:v});"
        "try{" +
        js + "}catch(e){report({pageError:String(e)});}})();";
    if (!main->eval(script).ok()) return std::nullopt;
    auto m = wait_message([&](const Json& m) { return m.value("kind", "") == "report" && m.value("id", 0u) == id; },
                          timeout);
    if (!m) return std::nullopt;
    return (*m)["v"];
}

bool Driver::main_ready(Millis timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // A script evaluated while the page is still loading may be lost, so each try waits one
        // second at most and is then repeated.
        if (eval_in_main("report(!!(window.__DESKTOP__ && document.readyState === 'complete'));", 1s) == Json(true))
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::optional<Json> Driver::invoke(const std::string& command, const Json& args, Millis timeout) {
    // Dumped JSON doubles as JavaScript literals, which takes care of the quoting. The inner catch
    // turns a rejected command into a value such as {"ok":false,"value":"instagram 401"}; an empty
    // result means that no report came.
    std::string js = "try{report({ok:true,value:await window.__DESKTOP_INTERNALS__.invoke(" + Json(command).dump() +
                     "," + args.dump() + ")});}catch(e){report({ok:false,value:String(e)});}";
    auto v = eval_in_main(js, timeout);
    if (v && v->is_object() && v->contains("value") && (*v)["value"].is_null()) (*v)["value"] = nullptr;
    return v;
}

void Driver::hear_in_main(const std::string& event) {
    (void)eval_in_main("await window.__DESKTOP__.event.listen(" + Json(event).dump() +
                       ",(e)=>window.__DESKTOP__.event.emit('e2e-message',{kind:'heard',event:" + Json(event).dump() +
                       ",payload:e.payload}));report(true);");
}

// Payloads in order of arrival since the Driver was made; reading them does not clear them.
std::vector<Json> Driver::heard(const std::string& event) {
    std::lock_guard lk(shared_->mu);
    std::vector<Json> out;
    for (const auto& m : shared_->messages)
        if (m.value("kind", "") == "heard" && m.value("event", "") == event) out.push_back(m["payload"]);
    return out;
}

std::vector<Json> Driver::sent(const std::string& kind) {
    std::lock_guard lk(shared_->mu);
    std::vector<Json> out;
    for (const auto& m : shared_->messages)
        if (m.value("kind", "") == kind) out.push_back(m["v"]);
    return out;
}

// ---- the host ----

std::optional<std::string> clipboard_contents(const std::string& target, Millis timeout) {
    struct Ask {
        std::string target;
        std::promise<std::optional<std::string>> answer;
    };
    // On the heap because the request can outlive this call: after a timeout the GTK callback
    // still writes to it and then frees it.
    auto* ask = new Ask{target, {}};
    auto got = ask->answer.get_future();
    // GTK may be used on the main loop's thread alone, so the request is passed there. Calling
    // this from that thread would block the very loop that has to deliver the answer.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            auto* a = static_cast<Ask*>(data);
            gtk_clipboard_request_contents(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(a->target.c_str(), FALSE),
                +[](GtkClipboard*, GtkSelectionData* sel, gpointer data) {
                    std::unique_ptr<Ask> a(static_cast<Ask*>(data));
                    const guchar* bytes = sel ? gtk_selection_data_get_data(sel) : nullptr;
                    int n = sel ? gtk_selection_data_get_length(sel) : -1;
                    a->answer.set_value(bytes && n >= 0 ? std::optional<std::string>(std::string(
                                                              reinterpret_cast<const char*>(bytes), size_t(n)))
                                                        : std::nullopt);
                },
                a);
            return G_SOURCE_REMOVE;
        },
        ask);
    if (got.wait_for(timeout) != std::future_status::ready) return std::nullopt;  // the request stays GTK's
    return got.get();
}

std::string prepare_folders(std::optional<std::string> root) {
    std::string r;
    if (root) {
        r = *root;
    } else {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/ivlo-svc-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        r = tmpl;
    }
    setenv("XDG_CONFIG_HOME", make_dir(r + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", make_dir(r + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", make_dir(r + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", make_dir(r + "/run").c_str(), 1);
    setenv("HOME", make_dir(r + "/home").c_str(), 1);
    // No session bus: nothing may start one that outlives the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    return r;
}

int run_host(const std::function<void(Driver&)>& script, std::chrono::seconds limit) {
    fw::log::init_from_env("IVLO_LOG", "IVLO_LOG_STYLE", "debug");
    fw::Builder b;
    auto backend = ivlo::make_platform_backend();
    b.backend(backend);
    // Shortcuts as a model: no key grabs on the test's display.
    ivlo::configure(b, {std::shared_ptr<fw::Facility>(fw::gtk::make_dialogs()), fw::make_model_shortcuts()});
    auto built = b.build(ivlo::generated_context());
    if (!built.ok()) {
        std::fprintf(stderr, "building the host failed: %s\n", built.error().text.c_str());
        return -1;
    }
    fw::App app = built.value();
    // Ends a run whose script hangs, with code 124. The weak pointer keeps the pending timer from
    // holding the backend alive.
    auto watchdog = fw::spawn_after(limit, [weak = std::weak_ptr<fw::Backend>(backend)] {
        if (auto be = weak.lock()) be->quit(124);
    });
    std::atomic<bool> done{false};
    // The script needs its own thread because it blocks on answers that the loop in app.run()
    // delivers. A failed ASSERT in it merely returns from the script, so the exit code is still 0
    // and the failure is in gtest's record.
    std::thread driver([&] {
        {
            // The inner scope destroys the Driver, and so removes its listener, before the loop is
            // told to exit.
            Driver d(app);
            script(d);
        }
        done = true;
        app.exit(0);
    });
    int code = app.run();
    watchdog.cancel();
    // The driver may still wait on the gone loop's answers: they fail at once now.
    driver.join();
    for (auto& w : app.windows()) (void)w.destroy();
    return done ? code : 124;
}

int run_child(const std::string& filter, const std::string& root) {
    std::vector<std::string> env = current_env();
    // The old entry is removed first, since a lookup in an environment with two entries of one
    // name would find the earlier one.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("IVLO_SERVICE_ROOT="); });
    env.push_back("IVLO_SERVICE_ROOT=" + root);
    char self[4096];
    // readlink adds no terminating zero, hence the byte kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    pid_t pid = spawn({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, env);
    if (pid <= 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives 128 plus its number, as shells do: SIGSEGV, 11, becomes
    // 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace svctest
