// Times cold starts of the host beside the bare WebKitGTK window, from outside:
// it execs each program in a fresh profile, watches the X server for its
// windows (map events, and Damage events to spot the first page paint), stamps
// its log lines as they arrive on standard error, reads its memory and that of
// its web processes from /proc once the page has painted, and ends it. While it
// starts, the web processes' resident memory is sampled every 100 ms for its peak.
//
// First paint: a window counts as painted once no corner still shows the bare
// screen (black) and some pixel is neither the page background (#222222) nor
// black. Until the toolkit draws, a newly mapped window shows what lay under
// it (the black root, the splash), so both halves are needed.
//
// Usage: coldstart_probe --host EXE --bare EXE [--runs N] [--settle-ms M]
//                        [--second-starts K] [--bare-second-window]
//                        [--mark NAME=TEXT]... [--dump DIR]
// --bare-second-window gives the bare windows the host's second window (a
// hidden one on floating.html, 3 s after the page loaded): for memory figures
// taken with a settle time past it, e.g. --settle-ms 30000.
// --dump writes, per run, the window image each paint check last said no to
// and the one it said yes to, as PPM files.
// Runs alternate host, bare, bare with the GL compositor off, host, … so that a
// busy machine hurts them all alike.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kBackground = 0x222222;
constexpr double kGiveUpMs = 40000;

int g_damage_event = 0;
Damage g_damage = 0;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool near(unsigned long px, unsigned long rgb, int tolerance) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((px >> shift) & 0xff) - int((rgb >> shift) & 0xff)) > tolerance) return false;
    return true;
}

std::string g_dump_dir;

// The image as a PPM file, to look at what the check decided on.
void dump(XImage* img, const std::string& name) {
    std::FILE* f = std::fopen((g_dump_dir + "/" + name + ".ppm").c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            unsigned long px = XGetPixel(img, x, y);
            unsigned char rgb[3] = {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)};
            std::fwrite(rgb, 1, 3, f);
        }
    std::fclose(f);
}

// `name` set: the image of a positive answer is dumped as name, a negative
// one replaces name-before.
bool painted(Display* d, Window w, const std::string& name = "") {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 40 || a.height < 40) return false;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    bool bare = false, content = false;
    for (auto [x, y] : {std::pair{10, 10}, {a.width - 11, 10}, {10, a.height - 11}, {a.width - 11, a.height - 11}})
        if (near(XGetPixel(img, x, y), 0, 8)) bare = true;
    for (int y = 0; !bare && !content && y < a.height; y += 2)
        for (int x = 0; x < a.width; x += 2) {
            unsigned long px = XGetPixel(img, x, y);
            if (!near(px, kBackground, 40) && !near(px, 0, 8)) {
                content = true;
                break;
            }
        }
    if (!g_dump_dir.empty() && !name.empty()) dump(img, !bare && content ? name : name + "-before");
    XDestroyImage(img);
    return !bare && content;
}

std::optional<long> window_pid(Display* d, Window w) {
    Atom prop = XInternAtom(d, "_NET_WM_PID", False), actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, AnyPropertyType, &actual, &format, &n, &after, &data) == Success &&
        data && format == 32 && n == 1)
        pid = long(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

// ---- /proc ----

std::map<long, long> parents() {
    std::map<long, long> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid;
        if (rest >> state >> ppid) out[std::stol(name)] = ppid;
    }
    return out;
}

std::vector<long> descendants(long root) {
    auto pp = parents();
    std::vector<long> out;
    std::set<long> seen{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto [pid, ppid] : pp)
            if (seen.count(ppid) && !seen.count(pid)) {
                seen.insert(pid);
                out.push_back(pid);
                grew = true;
            }
    }
    return out;
}

// kB of a "Key:  123 kB" line of a /proc file.
double proc_kb(long pid, const char* file, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n);
    return 0;
}

std::string comm(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(f, c);
    return c;
}

// ---- one run ----

struct Run {
    std::map<std::string, double> at;  // figure -> ms since exec
    double rss_self = 0, pss_self = 0, rss_web = 0, pss_web = 0;
    int web_processes = 0;
    // During the start: the largest sampled sum of the web processes' RSS, the
    // sum of each one's own peak (VmHWM, also of those gone by the end), and
    // the most web processes seen at once.
    double peak_rss_web = 0, hwm_web = 0;
    int peak_web_processes = 0;
    std::vector<double> second_starts;
    bool ok = false;
};

struct Options {
    std::string host, bare;
    int runs = 7;
    double settle_ms = 2000;
    int second_starts = 5;
    bool bare_second_window = false;
    std::vector<std::pair<std::string, std::string>> marks;
};

struct Sandbox {
    std::string root;
    Sandbox() {
        char t[] = "/tmp/ivlo-coldstart-XXXXXX";
        root = mkdtemp(t) ? t : "/tmp/ivlo-coldstart-fallback";
        for (const char* d : {"config", "data", "cache", "run", "home"}) mkdir((root + "/" + d).c_str(), 0700);
    }
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::vector<std::string> env() const {
        std::vector<std::string> e = {"XDG_CONFIG_HOME=" + root + "/config",
                                      "XDG_DATA_HOME=" + root + "/data",
                                      "XDG_CACHE_HOME=" + root + "/cache",
                                      "XDG_RUNTIME_DIR=" + root + "/run",
                                      "HOME=" + root + "/home",
                                      "IVLO_LOG=debug",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                      "NO_AT_BRIDGE=1",
                                      "GSETTINGS_BACKEND=memory"};
        for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LANG"})
            if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
        return e;
    }
};

pid_t spawn(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s, int err_fd,
            const std::string& cwd) {
    std::vector<char*> argv, envp;
    auto a = argv_s;
    auto e = env_s;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Ends the program and every process it started, and waits until they are gone.
void end_all(pid_t pid) {
    auto family = descendants(pid);
    kill(pid, SIGTERM);
    double until = now_ms() + 5000;
    int st;
    while (waitpid(pid, &st, WNOHANG) == 0 && now_ms() < until) usleep(10000);
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    for (long p : family) {
        until = now_ms() + 3000;
        while (kill(pid_t(p), 0) == 0 && now_ms() < until) usleep(10000);
        if (kill(pid_t(p), 0) == 0) kill(pid_t(p), SIGKILL);
    }
}

// Which program a run starts: the host, or the bare window with the engine's
// default compositing or with the GL compositor off (the host's setting until
// its reveal, so the like-for-like one).
enum class Variant { host, bare, bare_off };

Run run_once(Display* d, const Options& opt, Variant variant) {
    const bool host = variant == Variant::host;
    Run r;
    Sandbox box;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const std::string exe = host ? opt.host : opt.bare;

    XSync(d, True);  // forget what earlier runs left queued
    const double t0 = now_ms();
    auto env = box.env();
    if (variant == Variant::bare_off) env.push_back("BARE_GL_COMPOSITING=off");
    if (!host && opt.bare_second_window) env.push_back("BARE_SECOND_WINDOW=1");
    pid_t pid = spawn({exe}, env, fds[1], box.root + "/home");
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    auto since = [&] { return now_ms() - t0; };

    Window first = 0, main = 0;
    bool looked_at_map = false;
    std::set<Window> checked;  // windows whose pid is known not to be ours
    std::string partial;
    double settle_until = 0, last_poll = 0, last_sample = 0;
    std::map<long, double> hwm;  // web process -> its VmHWM, kB
    auto sample_memory = [&] {
        double sum = 0;
        int n = 0;
        for (long c : descendants(pid)) {
            if (comm(c).rfind("WebKit", 0) != 0) continue;
            ++n;
            sum += proc_kb(c, "status", "VmRSS:");
            double h = proc_kb(c, "status", "VmHWM:");
            if (h > hwm[c]) hwm[c] = h;
        }
        r.peak_rss_web = std::max(r.peak_rss_web, sum);
        r.peak_web_processes = std::max(r.peak_web_processes, n);
    };
    const int xfd = ConnectionNumber(d);

    auto consider = [&](Window w) {
        if (w == first || w == main || checked.count(w)) return;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.override_redirect) return;
        auto owner = window_pid(d, w);
        if (!owner) return;  // the pid may come later; ask again at the next event
        if (*owner != pid) {
            checked.insert(w);
            return;
        }
        if (!first) {
            first = w;
            r.at["first window mapped"] = since();
        }
        if (!main && a.width >= 640) {
            main = w;
            r.at["main mapped"] = since();
        }
    };
    // Stamped when the image is taken, not after it has been looked at.
    const std::string tag = host ? "host" : variant == Variant::bare ? "bare" : "bare-off";
    auto check_paint = [&] {
        std::optional<bool> first_now;
        if (first && !r.at.count("first window painted")) {
            double t = since();
            if (*(first_now = painted(d, first, tag + (first == main ? "-main" : "-first"))))
                r.at["first window painted"] = t;
        }
        if (main && !r.at.count("main painted")) {
            double t = since();
            bool yes = first == main && first_now ? *first_now : painted(d, main, tag + "-main");
            if (yes) {
                r.at["main painted"] = t;
                if (first == main) r.at["first window painted"] = t;
                settle_until = now_ms() + opt.settle_ms;
            }
        }
    };

    for (;;) {
        if (since() > kGiveUpMs) break;
        if (settle_until && now_ms() >= settle_until) {
            r.ok = true;
            break;
        }
        pollfd p[2] = {{xfd, POLLIN, 0}, {fds[0], POLLIN, 0}};
        poll(p, 2, 50);
        if (p[1].revents & POLLIN) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) partial.append(buf, size_t(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, nl);
                partial.erase(0, nl + 1);
                for (const auto& [name, text] : opt.marks)
                    if (!r.at.count(name) && line.find(text) != std::string::npos) r.at[name] = since();
            }
        }
        bool damaged = false;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify) consider(ev.xmap.window);
            if (ev.type == g_damage_event + XDamageNotify) damaged = true;
        }
        if (damaged) XDamageSubtract(d, g_damage, None, None);  // re-arms the report
        // A map can come before the window's pid is set: look at the pending ones again.
        if (!main) {
            Window root, parent, *kids = nullptr;
            unsigned nk = 0;
            if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &nk)) {
                for (unsigned i = 0; i < nk; ++i) consider(kids[i]);
                if (kids) XFree(kids);
            }
        }
        // Damage drives the checks; a slow poll covers drawing that reports none,
        // and a window is looked at as soon as it maps (a background the server
        // fills in at the map reports no damage).
        const bool just_mapped = main && !looked_at_map;
        if (just_mapped) looked_at_map = true;
        if (damaged || just_mapped || now_ms() - last_poll > 100) {
            last_poll = now_ms();
            check_paint();
        }
        if (now_ms() - last_sample >= 100) {
            last_sample = now_ms();
            sample_memory();
        }
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            break;
        }
    }
    for (const auto& [_, kb] : hwm) r.hwm_web += kb;
    close(fds[0]);
    if (pid < 0) {
        r.ok = false;
        return r;
    }

    if (r.ok) {
        r.rss_self = proc_kb(pid, "status", "VmRSS:");
        r.pss_self = proc_kb(pid, "smaps_rollup", "Pss:");
        for (long c : descendants(pid)) {
            if (comm(c).rfind("WebKit", 0) != 0) continue;
            ++r.web_processes;
            r.rss_web += proc_kb(c, "status", "VmRSS:");
            r.pss_web += proc_kb(c, "smaps_rollup", "Pss:");
        }
        // Second starts hand their arguments over and must exit 0.
        for (int i = 0; host && i < opt.second_starts; ++i) {
            double s0 = now_ms();
            pid_t s = spawn({exe, "ivlo://open/bench"}, box.env(), -1, box.root + "/home");
            int st = 0;
            if (s > 0 && waitpid(s, &st, 0) == s && WIFEXITED(st) && WEXITSTATUS(st) == 0)
                r.second_starts.push_back(now_ms() - s0);
        }
    }
    end_all(pid);
    return r;
}

// ---- report ----

struct Stat {
    double median = 0, lo = 0, hi = 0;
    size_t n = 0;
};

Stat stat_of(std::vector<double> v) {
    Stat s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

std::string cell(const Stat& s, const char* unit, double scale = 1) {
    if (!s.n) return "-";
    char b[96];
    std::snprintf(b, sizeof b, "%.0f %s (%.0f-%.0f)", s.median * scale, unit, s.lo * scale, s.hi * scale);
    if (scale != 1)
        std::snprintf(b, sizeof b, "%.1f %s (%.1f-%.1f)", s.median * scale, unit, s.lo * scale, s.hi * scale);
    return b;
}

std::vector<double> figure(const std::vector<Run>& runs, const std::string& name) {
    std::vector<double> v;
    for (const auto& r : runs)
        if (r.ok && r.at.count(name)) v.push_back(r.at.at(name));
    return v;
}

template <class F>
std::vector<double> each(const std::vector<Run>& runs, F f) {
    std::vector<double> v;
    for (const auto& r : runs)
        if (r.ok) v.push_back(f(r));
    return v;
}

void row(const char* label, const std::string& a, const std::string& b, const std::string& c) {
    std::printf("  %-72s %-26s %-26s %s\n", label, a.c_str(), b.c_str(), c.c_str());
}

// host median / bare median, for one figure.
std::string ratio(const std::vector<double>& host, const std::vector<double>& bare) {
    Stat h = stat_of(host), b = stat_of(bare);
    if (!h.n || !b.n || b.median <= 0) return "-";
    char out[32];
    std::snprintf(out, sizeof out, "%.2f x", h.median / b.median);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") opt.host = next();
        else if (a == "--bare") opt.bare = next();
        else if (a == "--runs") opt.runs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--settle-ms") opt.settle_ms = std::atof(next().c_str());
        else if (a == "--second-starts") opt.second_starts = std::atoi(next().c_str());
        else if (a == "--dump") g_dump_dir = next();
        else if (a == "--bare-second-window") opt.bare_second_window = true;
        else if (a == "--mark") {
            std::string m = next();
            auto eq = m.find('=');
            if (eq != std::string::npos) opt.marks.emplace_back(m.substr(0, eq), m.substr(eq + 1));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (opt.host.empty() || opt.bare.empty()) {
        std::fprintf(stderr,
                     "usage: coldstart_probe --host EXE --bare EXE [--runs N] [--settle-ms M] "
                     "[--second-starts K] [--bare-second-window] [--mark NAME=TEXT]...\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    int err_base = 0;
    if (!XDamageQueryExtension(d, &g_damage_event, &err_base)) {
        std::fprintf(stderr, "the X server has no Damage extension\n");
        return 1;
    }
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    // Damage of the root covers drawing into every window on the screen.
    g_damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    XSync(d, False);

    // One discarded start of each warms the file cache.
    for (Variant v : {Variant::host, Variant::bare, Variant::bare_off}) run_once(d, opt, v);
    std::vector<Run> host, bare, off;
    for (int i = 0; i < opt.runs; ++i) {
        host.push_back(run_once(d, opt, Variant::host));
        bare.push_back(run_once(d, opt, Variant::bare));
        off.push_back(run_once(d, opt, Variant::bare_off));
        std::fprintf(stderr, "run %d/%d: host %s, bare %s, bare with the compositor off %s\n", i + 1, opt.runs,
                     host.back().ok ? "ok" : "FAILED", bare.back().ok ? "ok" : "FAILED",
                     off.back().ok ? "ok" : "FAILED");
    }

    auto ok_count = [](const std::vector<Run>& v) {
        return std::count_if(v.begin(), v.end(), [](const Run& r) { return r.ok; });
    };
    // One row: the same figure of the three programs.
    auto line = [&](const char* label, auto&& values, const char* unit, double scale = 1) {
        row(label, cell(stat_of(values(host)), unit, scale), cell(stat_of(values(bare)), unit, scale),
            cell(stat_of(values(off)), unit, scale));
    };
    auto fig = [](const char* name) { return [name](const std::vector<Run>& v) { return figure(v, name); }; };
    std::printf("cold start, median (min-max) of %d runs each, alternating; fresh profile per run, warm file cache\n",
                opt.runs);
    row("", "host (ivlo)", "bare, default compositing", "bare, GL compositor off");
    row("runs that reached the page's first paint", std::to_string(ok_count(host)), std::to_string(ok_count(bare)),
        std::to_string(ok_count(off)));
    line("exec -> first window mapped (host: splash)", fig("first window mapped"), "ms");
    line("exec -> first window painted (host: splash)", fig("first window painted"), "ms");
    // Lines no program wrote (a host without them yet) are left out. Marks of
    // one name (the host's line and the bare window's for one moment) share a row.
    std::vector<std::string> shown;
    for (const auto& [name, text] : opt.marks) {
        if (std::find(shown.begin(), shown.end(), name) != shown.end()) continue;
        shown.push_back(name);
        if (figure(host, name).empty() && figure(bare, name).empty() && figure(off, name).empty()) continue;
        std::string texts;
        for (const auto& [other, t] : opt.marks)
            if (other == name) texts += (texts.empty() ? "\"" : " / \"") + t + "\"";
        std::string label = "exec -> log " + texts;
        line(label.c_str(), fig(name.c_str()), "ms");
    }
    line("exec -> main mapped (host: revealed)", fig("main mapped"), "ms");
    line("exec -> first paint of the main page", fig("main painted"), "ms");
    // The reveal as the user meets it: the host's log line, the bare window's load finished.
    auto reveal_key = [&](const std::vector<Run>& runs) { return &runs == &host ? "revealed" : "loaded"; };
    auto from_reveal = [&](const char* to) {
        return [&, to](const std::vector<Run>& runs) {
            std::vector<double> v;
            for (const auto& r : runs)
                if (r.ok && r.at.count(reveal_key(runs)) && r.at.count(to))
                    v.push_back(r.at.at(to) - r.at.at(reveal_key(runs)));
            return v;
        };
    };
    auto reveal_times = [&](const std::vector<Run>& runs) { return figure(runs, reveal_key(runs)); };
    std::printf("the reveal (host: \"main window revealed\"; bare: its load finished)\n");
    line("exec -> reveal", reveal_times, "ms");
    line("exec -> first paint of main", fig("main painted"), "ms");
    line("reveal -> first paint of main", from_reveal("main painted"), "ms");
    auto map_to_paint = [](const Run& r) {
        return r.at.count("main painted") && r.at.count("main mapped")
                   ? r.at.at("main painted") - r.at.at("main mapped")
                   : 0;
    };
    // What the reveal gate waited for: from the splash's creation in the setup hook.
    auto gate = [](const Run& r) {
        return r.at.count("setup") && r.at.count("main mapped") ? r.at.at("main mapped") - r.at.at("setup") : 0;
    };
    if (!figure(host, "setup").empty())
        row("setup creates the splash -> main mapped", cell(stat_of(each(host, gate)), "ms"), "-", "-");
    auto per = [](auto f) { return [f](const std::vector<Run>& v) { return each(v, f); }; };
    line("main mapped -> its first paint", per(map_to_paint), "ms");
    constexpr double kMiB = 1.0 / 1024;
    std::printf("resident memory %.0f ms after the first paint (MiB; PSS shares common pages)\n", opt.settle_ms);
    auto rss_self = per([](const Run& r) { return r.rss_self; });
    auto peak_web = per([](const Run& r) { return r.peak_rss_web; });
    line("RSS of the UI process", rss_self, "MiB", kMiB);
    line("PSS of the UI process", per([](const Run& r) { return r.pss_self; }), "MiB", kMiB);
    line("web processes at once, most during the start", per([](const Run& r) { return double(r.peak_web_processes); }),
         "");
    line("web processes' RSS summed, peak during the start", peak_web, "MiB", kMiB);
    line("web processes' own peaks (VmHWM) summed", per([](const Run& r) { return r.hwm_web; }), "MiB", kMiB);
    line("web processes (count)", per([](const Run& r) { return double(r.web_processes); }), "");
    line("RSS of the web processes, summed", per([](const Run& r) { return r.rss_web; }), "MiB", kMiB);
    line("PSS of the web processes, summed", per([](const Run& r) { return r.pss_web; }), "MiB", kMiB);
    auto pss_all = per([](const Run& r) { return r.pss_self + r.pss_web; });
    line("PSS of the UI and every web process", pss_all, "MiB", kMiB);
    // Both ratios: the compositor-off bare window starts as the host's main window does.
    std::printf("host / bare, medians (like for like: the GL compositor off)\n");
    auto both = [&](const char* label, auto&& values) {
        row(label, "", ratio(values(host), values(bare)), ratio(values(host), values(off)));
    };
    both("exec -> main page's load committed", fig("committed"));
    both("exec -> main page's load finished", fig("loaded"));
    both("exec -> reveal (bare: its load finished, no page on its screen yet)", reveal_times);
    // The bare window has no reveal: the moment its page reaches the screen is
    // its first paint, the host's is its reveal (main comes to the screen drawn).
    row("exec -> reveal (bare: its first paint, its page on the screen)", "",
        ratio(reveal_times(host), figure(bare, "main painted")), ratio(reveal_times(host), figure(off, "main painted")));
    both("exec -> first paint of main", fig("main painted"));
    both("web processes' RSS, peak during the start", peak_web);
    both("RSS of the UI process", rss_self);
    both("PSS of the UI and every web process", pss_all);
    std::vector<double> seconds;
    for (const auto& r : host) seconds.insert(seconds.end(), r.second_starts.begin(), r.second_starts.end());
    std::printf("second start with a link, exec -> exit 0 (%zu starts)\n", seconds.size());
    row("", cell(stat_of(seconds), "ms"), "-", "-");
    XCloseDisplay(d);
    return ok_count(host) && ok_count(bare) && ok_count(off) ? 0 : 1;
}
