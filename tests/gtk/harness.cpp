/*
 * Runs a real app against pages held in memory or served over loopback HTTP, and gives tests ways
 * to look at the result on screen. A test fills in a TestApp and calls run, which builds the
 * backend, opens the windows and blocks until the page invokes "report", something else exits the
 * app or the time limit passes. The loopback server answers each connection on its own thread; one
 * mutex guards its routes, holds and request lists, and one condition variable wakes both held
 * responses and waiting tests. The screen helpers shell out to import and xdotool.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace gtktest {

namespace {

// Tests never touch the user's own web data: every run gets fresh XDG folders.
// A child run of a restart test is handed its parent's folders instead.
struct FreshXdg {
    std::string root;
    // False when the folders came from a parent run, which still needs them after this process
    // ends.
    bool owned = true;
    FreshXdg() {
        char tmpl[] = "/tmp/fw-gtk-test-XXXXXX";
        if (const char* given = std::getenv("IVLO_TEST_XDG_ROOT")) {
            root = given;
            owned = false;
        } else {
            // This runs during static initialization, before any test exists that could fail, so
            // the process stops instead.
            if (!mkdtemp(tmpl)) std::abort();
            root = tmpl;
        }
        // The variable's name doubles as the folder's name below root. Being set before main, the
        // values are there before any test starts GTK or WebKit.
        for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            std::string dir = root + "/" + v;
            std::filesystem::create_directories(dir);
            setenv(v, dir.c_str(), 1);
        }
        // GL drivers would keep writing caches into the folder we remove.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    }
    ~FreshXdg() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        if (owned) std::filesystem::remove_all(root, ec);
    }
} g_fresh_xdg;

}  // namespace

// ---- MemAssets ----

void MemAssets::put(const std::string& path, std::string body, std::string type,
                    std::vector<std::pair<std::string, std::string>> headers, int status) {
    std::lock_guard lk(mu_);
    files_[path] = fw::AssetResponse{status, std::move(type), std::move(body), std::move(headers)};
}

fw::AssetResponse MemAssets::serve(const std::string& path) {
    std::lock_guard lk(mu_);
    // Recorded before the lookup, so paths answered with 404 are listed too.
    requested_.push_back(path);
    auto it = files_.find(path);
    if (it == files_.end()) return fw::AssetResponse{404, "text/plain", "not found", {}};
    return it->second;
}

std::vector<std::string> MemAssets::requested() const {
    std::lock_guard lk(mu_);
    return requested_;
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below; test runs side
    // by side do not collide.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening socket set up above.
    thread_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag and the notify free handlers stuck on a held path, and joining the
// accept thread first means nobody adds to workers_ while it is walked. The socket is closed once
// no thread uses it.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& t : workers_) t.join();
    close(listen_fd_);
}

void LoopbackServer::route(const std::string& path, std::string body, std::string type) {
    std::lock_guard lk(mu_);
    routes_[path] = {std::move(body), std::move(type)};
}

// A request for a held path is recorded at once but gets its response only after release or when
// the server is destroyed. The path is given without a query.
void LoopbackServer::hold(const std::string& path) {
    std::lock_guard lk(mu_);
    held_[path] = true;
}

void LoopbackServer::release(const std::string& path) {
    {
        std::lock_guard lk(mu_);
        held_[path] = false;
    }
    cv_.notify_all();
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

// Waits for a request to have arrived or, with served, for its response to have been written.
// Queries are ignored: a request for "/a?x=1" satisfies "/a". Earlier requests count too, and
// false means the limit passed.
bool LoopbackServer::wait_for(const std::string& path, std::chrono::milliseconds limit, bool served) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
        const auto& list = served ? served_ : requests_;
        for (const auto& p : list)
            if (p.substr(0, p.find('?')) == path) return true;
        return false;
    });
}

void LoopbackServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for this loop to see stopping_.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void LoopbackServer::handle(int fd) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a body is not waited for. A client that
    // stays silent for 2 s or closes is handled with what has come so far.
    while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
    }
    std::string target;
    if (auto sp = req.find(' '); sp != std::string::npos) {
        auto sp2 = req.find(' ', sp + 1);
        // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1", and the path below is "/a".
        target = req.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    }
    std::string path = target.substr(0, target.find('?'));
    std::string body = "not found", type = "text/plain", status = "404 Not Found";
    {
        std::unique_lock lk(mu_);
        requests_.push_back(target);
        cv_.notify_all();
        // The route is looked up only after this wait, so a test can hold a path, change its body
        // and then release it.
        cv_.wait(lk, [&] { return stopping_ || !held_[path]; });
        if (auto it = routes_.find(path); it != routes_.end()) {
            body = it->second.first;
            type = it->second.second;
            status = "200 OK";
        }
    }
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    size_t off = 0;
    // A write may take only part of the data, so the next one goes on from off.
    while (off < out.size()) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    close(fd);
    std::lock_guard lk(mu_);
    served_.push_back(target);
    cv_.notify_all();
}

// ---- TestApp ----

int TestApp::run(std::chrono::seconds limit) {
    fw::Context ctx;
    ctx.assets = assets;
    ctx.default_window_icon = icon;
    ctx.config.data_folder_name = data_folder_name;
    ctx.service_proxy = service_proxy;
    ctx.service_test_ca = service_test_ca;
    auto backend = fw::gtk::make_backend();
    fw::Builder builder;
    for (const auto& f : facilities) builder.plugin(f);
    auto built = builder.backend(backend)
                     .invoke_handler([this](fw::Invoke& inv) {
                         {
                             std::lock_guard lk(mu);
                             commands.push_back(inv.command);
                         }
                         // The page's report ends the run with code 0 and never reaches the test's
                         // own handler.
                         if (inv.command == "report") {
                             reported = inv.args.value("v", Json());
                             inv.resolver.resolve(nullptr);
                             inv.app.exit(0);
                             return true;
                         }
                         return handler && handler(inv);
                     })
                     .on_window_event([this](fw::Window& w, fw::WindowEvent& ev) {
                         if (on_window_event) on_window_event(w, ev);
                     })
                     .setup([this](fw::App& app) -> fw::Status {
                         // Windows are made before on_setup runs, so that hook can find them. The
                         // first one that fails stops the setup with its error.
                         for (const auto& cfg : windows) {
                             auto w = app.create_window(cfg);
                             if (!w.ok()) return w.error();
                         }
                         if (on_setup) on_setup(app);
                         return fw::ok();
                     })
                     .build(ctx);
    if (!built.ok()) {
        ADD_FAILURE() << "building the app failed: " << built.error().text;
        return -1;
    }
    fw::App app = built.value();
    // Holds no App: a pending timer must not keep this test's windows alive.
    auto watchdog = fw::spawn_after(limit, [weak = std::weak_ptr<fw::Backend>(backend)] {
        // Code 124 lets a caller tell the time limit from a page that reported.
        if (auto b = weak.lock()) b->quit(124);
    });
    int code = app.run();
    watchdog.cancel();
    for (auto& w : app.windows()) (void)w.destroy();
    return code;
}

std::string app_page(const std::string& script, const std::string& head) {
    return "<!doctype html><html><head><meta charset=\"utf-8\">" + head +
           "</head><body><script>\n"
           "const I = window.__DESKTOP_INTERNALS__;\n"
           "const report = (v) => I.invoke('report', {v});\n"
           "window.addEventListener('error', (e) => report({pageError: String(e.message)}));\n"
           "(async () => {\ntry {\n" +
           script +
           "\n} catch (e) { report({pageError: String(e && e.message ? e.message : e)}); }\n})();\n"
           "</script></body></html>";
}

// ---- screen ----

std::array<int, 3> Shot::at(int x, int y) const {
    // Rows follow each other with three bytes per pixel: in a picture 10 wide, x 2 and y 1 start
    // at byte 36. The point must lie inside the picture.
    size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Gives the command's standard output without trailing newlines and spaces; the exit status is
// dropped, and a command that could not be started gives an empty string.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

Shot capture_screen(const std::string& name) {
    Shot s;
    if (const char* dir = std::getenv("IVLO_TEST_SHOTS"))
        run_command("import -window root '" + std::string(dir) + "/" + name + ".png' 2>/dev/null");
    std::string ppm = run_command("import -window root -depth 8 ppm:- 2>/dev/null");
    // "P6\n<w> <h>\n255\n" then the pixels.
    int w = 0, h = 0, maxv = 0, used = 0;
    // %n stores the characters read and is not counted in the result, hence 3. For "P6\n900
    // 600\n255" it is 14, and one more byte of whitespace puts the pixels at 15.
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &maxv, &used) != 3 || maxv != 255) return s;
    size_t start = size_t(used) + 1;
    if (ppm.size() < start + size_t(w) * size_t(h) * 3) return s;
    s.width = w;
    s.height = h;
    s.rgb.assign(ppm.begin() + long(start), ppm.begin() + long(start + size_t(w) * size_t(h) * 3));
    return s;
}

// Searches at least once, even with a zero limit, and returns 0 when no window turned up. The
// title is matched as a regular expression over the whole name.
unsigned long find_x_window(const std::string& title, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
        std::string out = run_command("xdotool search --name '^" + title + "$' 2>/dev/null | head -n1");
        if (!out.empty()) return std::stoul(out);
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return 0;
}

}  // namespace gtktest
