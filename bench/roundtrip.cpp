// Command round trips page -> host -> page and event bursts host -> page on
// the GTK backend, beside bare WebKit doing the same with no framework around
// it. The bare page sends the same message two ways: as a structured object
// (the engine converts it) and as the JSON text the framework's page sends.
//
// Latency: the page awaits one call after another; the host stamps each call's
// arrival with the steady clock, so the gap between two arrivals is one whole
// round trip (the page's timer is too coarse for this). Throughput: the page
// puts 10,000 calls in flight at once and times until the last answer. Burst:
// the host sends 2,000 small events to the page at once; the page times from
// asking until the last one arrived.
//
// The machine is often shared, and its load moves within seconds, so the
// variants take turns: a round is cut into slices (each size, the in-flight
// runs, the bursts) and every slice runs on each variant in turn, the order
// rotating, before the next slice starts. In-flight runs and bursts repeat
// within their slice and their median is given.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/gtk.hpp"
#include "fw/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    const char* name;
    int warmup, calls;
    int bytes;  // of the argument's text
};
constexpr Size kSizes[] = {{"small", 300, 3000, 5}, {"100 KB", 30, 400, 100 * 1024}, {"1 MB", 10, 60, 1 << 20}};
constexpr int kInFlight = 10000;
constexpr int kBurst = 2000;
constexpr int kInFlightRuns = 3;  // after one run not counted (the page's first calls compile it)
constexpr int kBursts = 7;
constexpr int kTurns = 5;          // page loads per variant and round
constexpr int kInFlightTurns = 9;  // the figure that moves most with the machine

// What one page load of a variant does.
struct Slice {
    const char* name;
    std::vector<size_t> sizes;  // indexes into kSizes
    int in_flight_runs = 0;
    int bursts = 0;
    int turns = 1;  // page loads per variant in a round, taking turns with the others
};
const std::vector<Slice> kSlices = {
    {"small", {0}, 0, 0, kTurns}, {"100 KB", {1}, 0, 0, kTurns},
    {"1 MB", {2}, 0, 0, kTurns},  {"in flight", {}, kInFlightRuns, 0, kInFlightTurns},
    {"bursts", {}, 0, kBursts},
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A size's p50 and p90 gaps, one pair per page load; a round gives the median
// over its page loads.
struct Figures {
    std::map<std::string, std::vector<double>> median_ms, p90_ms;
    std::vector<double> in_flight_ms, burst_ms;
    std::vector<double> in_flight_turn_ms;  // each page load's median, for the paired ratios
    bool ok = false;

    double in_flight() const { return median(in_flight_ms); }
    double burst() const { return median(burst_ms); }
    double p50(const std::string& size) const { return median(median_ms.at(size)); }
    double p90(const std::string& size) const { return median(p90_ms.at(size)); }
    // Slices of one round add up; the round is whole when every slice finished.
    void add(const Figures& slice, bool first) {
        ok = (first || ok) && slice.ok;
        for (const auto& [k, v] : slice.median_ms) median_ms[k].insert(median_ms[k].end(), v.begin(), v.end());
        for (const auto& [k, v] : slice.p90_ms) p90_ms[k].insert(p90_ms[k].end(), v.begin(), v.end());
        in_flight_ms.insert(in_flight_ms.end(), slice.in_flight_ms.begin(), slice.in_flight_ms.end());
        in_flight_turn_ms.insert(in_flight_turn_ms.end(), slice.in_flight_turn_ms.begin(),
                                 slice.in_flight_turn_ms.end());
        burst_ms.insert(burst_ms.end(), slice.burst_ms.begin(), slice.burst_ms.end());
    }
};

// Arrivals per phase of the sequential calls, and the page's own timings.
struct Recorder {
    std::string phase;
    std::map<std::string, std::vector<Clock::time_point>> arrivals;
    Figures f;
    WebKitWebView* view = nullptr;  // bare only

    void mark(const std::string& p) { phase = p; }
    void ping() {
        if (!phase.empty()) arrivals[phase].push_back(Clock::now());
    }
    // `page`: the page's {inFlight: [ms...], burst: [ms...]}.
    void finish(const fw::Json& page) {
        for (auto& [name, at] : arrivals) {
            std::vector<double> gaps;
            for (size_t i = 1; i < at.size(); ++i)
                gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
            if (gaps.empty()) continue;
            std::sort(gaps.begin(), gaps.end());
            auto pct = [&](double p) { return gaps[std::min(gaps.size() - 1, size_t(p * double(gaps.size())))]; };
            f.median_ms[name] = {pct(0.5)};
            f.p90_ms[name] = {pct(0.9)};
        }
        f.in_flight_ms = page.value("inFlight", std::vector<double>());
        if (!f.in_flight_ms.empty()) f.in_flight_turn_ms = {median(f.in_flight_ms)};
        f.burst_ms = page.value("burst", std::vector<double>());
        f.ok = true;
    }
};

// The same page logic for every variant: `call(cmd, payload)` returns a
// promise; the "burst" command makes the host send events, which reach `onTick`.
std::string page_script(const std::string& definitions, const Slice& slice) {
    std::string sizes = "[";
    for (size_t i : slice.sizes) {
        const Size& s = kSizes[i];
        sizes += "[\"" + std::string(s.name) + "\"," + std::to_string(s.warmup) + "," + std::to_string(s.calls) + "," +
                 std::to_string(s.bytes) + "],";
    }
    sizes += "]";
    return definitions + R"JS(
let onTick = () => {};
(async () => {
  await setup();
  for (const [name, warmup, n, bytes] of )JS" +
           sizes + R"JS() {
    const text = "hello" + "x".repeat(bytes - 5);
    for (let i = 0; i < warmup; i++) await call("ping", {i, text});
    await call("mark", {phase: name});
    for (let i = 0; i < n; i++) await call("ping", {i, text});
    await call("mark", {phase: ""});
  }
  const inFlight = [];
  for (let r = 0; r < )JS" +
           std::to_string(slice.in_flight_runs ? slice.in_flight_runs + 1 : 0) + R"JS(; r++) {
    const t0 = performance.now();
    const calls = [];
    for (let i = 0; i < )JS" +
           std::to_string(kInFlight) + R"JS(; i++) calls.push(call("ping", {i, text: "hello"}));
    await Promise.all(calls);
    if (r > 0) inFlight.push(performance.now() - t0);
  }
  const burst = [];
  for (let r = 0; r < )JS" +
           std::to_string(slice.bursts) + R"JS(; r++) {
    burst.push(await new Promise((resolve) => {
      let got = 0;
      const b0 = performance.now();
      onTick = () => { if (++got === )JS" +
           std::to_string(kBurst) + R"JS() resolve(performance.now() - b0); };
      call("burst", {});
    }));
  }
  await call("done", {inFlight, burst});
})();
)JS";
}

// ---- through the framework ----

class PageAssets : public fw::AssetProvider {
  public:
    explicit PageAssets(const Slice& slice) : slice_(slice) {}
    fw::AssetResponse serve(const std::string& path) override {
        if (path != "/index.html") return {404, "text/plain", "not found", {}};
        std::string html = "<!doctype html><body><script>" +
                           page_script(
                               "const call = (cmd, args) => window.__DESKTOP_INTERNALS__.invoke(cmd, args);\n"
                               "const setup = () => window.__DESKTOP__.event.listen('tick', (e) => onTick(e));",
                               slice_) +
                           "</script>";
        return {200, "text/html", html, {}};
    }

  private:
    Slice slice_;
};

Figures run_framework(const Slice& slice) {
    Recorder rec;
    fw::Context ctx;
    ctx.assets = std::make_shared<PageAssets>(slice);
    auto backend = fw::gtk::make_backend();
    auto built = fw::Builder()
                     .backend(backend)
                     .invoke_handler([&](fw::Invoke& inv) {
                         if (inv.command == "ping") {
                             rec.ping();
                             inv.resolver.resolve(std::move(inv.args));
                         } else if (inv.command == "mark") {
                             rec.mark(inv.args.value("phase", std::string()));
                             inv.resolver.resolve(nullptr);
                         } else if (inv.command == "burst") {
                             for (int i = 0; i < kBurst; ++i) (void)inv.app.emit_to("bench", "tick", {{"seq", i}});
                             inv.resolver.resolve(nullptr);
                         } else if (inv.command == "done") {
                             rec.finish(inv.args);
                             inv.resolver.resolve(nullptr);
                             inv.app.exit(0);
                         } else {
                             return false;
                         }
                         return true;
                     })
                     .setup([](fw::App& app) -> fw::Status {
                         auto w = app.create_window(fw::WindowConfig{.label = "bench", .url = "index.html"});
                         if (!w.ok()) return w.error();
                         return fw::ok();
                     })
                     .build(ctx);
    if (!built.ok()) {
        std::fprintf(stderr, "building the app failed: %s\n", built.error().text.c_str());
        return {};
    }
    fw::App app = built.value();
    auto watchdog = fw::spawn_after(std::chrono::seconds(300), [weak = std::weak_ptr<fw::Backend>(backend)] {
        if (auto b = weak.lock()) b->quit(1);
    });
    app.run();
    watchdog.cancel();
    for (auto& w : app.windows()) (void)w.destroy();
    return rec.f;
}

// ---- bare WebKit ----

// What the framework sends for each event of a burst, one script per event.
void bare_burst(WebKitWebView* view) {
    for (int i = 0; i < kBurst; ++i) {
        std::string js = "onTick({\"event\":\"tick\",\"id\":1,\"payload\":{\"seq\":" + std::to_string(i) + "}})";
        webkit_web_view_evaluate_javascript(view, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

std::string string_prop(JSCValue* obj, const char* name) {
    JSCValue* v = jsc_value_object_get_property(obj, name);
    char* c = jsc_value_to_string(v);
    std::string out = c ? c : "";
    g_free(c);
    g_object_unref(v);
    return out;
}

fw::Json json_of(JSCValue* v) {
    char* text = jsc_value_to_json(v, 0);
    fw::Json j = fw::Json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    return j;
}

void bare_command(Recorder& rec, const std::string& cmd, JSCValue* payload) {
    if (cmd == "ping") {
        rec.ping();
    } else if (cmd == "mark") {
        rec.mark(string_prop(payload, "phase"));
    } else if (cmd == "burst") {
        bare_burst(rec.view);
    } else if (cmd == "done") {
        rec.finish(json_of(payload));
    }
}

// The message as an object: only the command is read; the same value goes back.
gboolean on_raw_object(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* rec = static_cast<Recorder*>(data);
    std::string cmd = string_prop(value, "cmd");
    JSCValue* payload = jsc_value_object_get_property(value, "payload");
    bare_command(*rec, cmd, payload);
    g_object_unref(payload);
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// Control commands (everything but "ping") are read whole; pings are known by
// their head alone.
void text_command(Recorder& rec, JSCValue* value, const char* text, gsize n) {
    std::string_view head(text, std::min<gsize>(n, 96));
    if (head.find("\"cmd\":\"ping\"") != std::string_view::npos) {
        rec.ping();
        return;
    }
    JSCContext* ctx = jsc_value_get_context(value);
    JSCValue* msg = jsc_value_new_from_json(ctx, text);
    JSCValue* payload = jsc_value_object_get_property(msg, "payload");
    bare_command(rec, string_prop(msg, "cmd"), payload);
    g_object_unref(payload);
    g_object_unref(msg);
}

// The message as JSON text, read once as bytes, handled; the answer is the
// host's own bytes, {"ok":true,"v":<payload>}. The payload is the message's
// last member, so it is cut out, not parsed.
std::unique_ptr<std::string> text_answer(Recorder& rec, JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize n = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    text_command(rec, value, text, n);
    std::string_view msg(text, n);
    constexpr std::string_view kKey = ",\"payload\":";
    size_t at = msg.find(kKey);
    std::string_view payload = at == std::string_view::npos || msg.empty()
                                   ? std::string_view("null")
                                   : msg.substr(at + kKey.size(), msg.size() - 1 - (at + kKey.size()));
    auto answer = std::make_unique<std::string>();
    answer->reserve(payload.size() + 16);
    answer->append("{\"ok\":true,\"v\":").append(payload).append("}");
    g_bytes_unref(bytes);
    return answer;
}

// The answer made as a new engine string from bytes with their length, as the
// host made it before its answers went as error text.
gboolean on_raw_text(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    std::string* answer = text_answer(*static_cast<Recorder*>(data), value).release();
    GBytes* out = g_bytes_new_with_free_func(
        answer->data(), answer->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, answer);
    JSCValue* v = jsc_value_new_string_from_bytes(jsc_value_get_context(value), out);
    g_bytes_unref(out);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

// The answer's bytes as the reply's error text, the way the host answers: the
// engine hands that text over without making a value of it.
gboolean on_raw_error(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto answer = text_answer(*static_cast<Recorder*>(data), value);
    webkit_script_message_reply_return_error_message(reply, answer->c_str());
    return TRUE;
}

// The message as JSON text, and the very same engine value handed back: the
// floor of a text round trip, which no answer with other bytes can reach.
gboolean on_raw_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* rec = static_cast<Recorder*>(data);
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize n = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    text_command(*rec, value, text, n);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

enum class Bare { Object, Text, Echo, Error };

Figures run_bare(Bare kind, const Slice& slice) {
    Recorder rec;
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    GCallback handler = kind == Bare::Object ? G_CALLBACK(on_raw_object)
                        : kind == Bare::Text ? G_CALLBACK(on_raw_text)
                        : kind == Bare::Echo ? G_CALLBACK(on_raw_echo)
                                             : G_CALLBACK(on_raw_error);
    g_signal_connect(ucm, "script-message-with-reply-received::raw", handler, &rec);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "raw", nullptr);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    rec.view = WEBKIT_WEB_VIEW(view);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show_all(win);
    const std::string secret(64, 'a');
    const std::string send = "h.postMessage(JSON.stringify({s: '" + secret + "', cmd, payload}))";
    std::string call =
        kind == Bare::Object ? "const call = (cmd, payload) => h.postMessage({s: '" + secret + "', cmd, payload});"
        : kind == Bare::Text ? "const call = (cmd, payload) => " + send + ".then((r) => JSON.parse(r).v);"
        : kind == Bare::Echo ? "const call = (cmd, payload) => " + send + ".then((r) => JSON.parse(r).payload);"
                             : "const call = (cmd, payload) => " + send +
                                   ".then(() => { throw new Error('no answer'); }, (e) => JSON.parse(e.message).v);";
    std::string html = "<!doctype html><body><script>" +
                       page_script("const h = window.webkit.messageHandlers.raw;\n" + call +
                                       "\nconst setup = async () => {}; window.onTick = (e) => onTick(e);",
                                   slice) +
                       "</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "https://bench.invalid/");
    auto until = Clock::now() + std::chrono::seconds(300);
    while (!rec.f.ok && Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    gtk_widget_destroy(win);
    g_object_unref(ucm);
    g_object_unref(ctx);
    return rec.f;
}

constexpr int kVariants = 5;
const char* const kNames[kVariants] = {"host", "object", "text", "echo", "error"};

// Host / variant per turn, the median over the turns: the variants of one turn
// run within seconds of each other, so a machine that speeds up or slows down
// between turns moves both sides of each ratio alike. `rate` for figures where
// more is better (the series holds times, the ratio is of the rates).
double paired_ratio(const std::vector<double>& host, const std::vector<double>& other, bool rate) {
    if (host.empty() || host.size() != other.size()) {
        double h = median(host), o = median(other);
        if (h <= 0 || o <= 0) return 0;
        return rate ? o / h : h / o;
    }
    std::vector<double> r;
    for (size_t i = 0; i < host.size(); ++i)
        if (host[i] > 0 && other[i] > 0) r.push_back(rate ? other[i] / host[i] : host[i] / other[i]);
    return median(r);
}

// Host beside each bare variant; ratios against bare text (the same bytes both
// ways), the echo (the floor of a value answer) and bare err (the host's own way
// of answering, with nothing of the host's work).
void print_round(const Figures (&f)[kVariants]) {
    for (int v = 0; v < kVariants; ++v)
        if (!f[v].ok) {
            std::printf("  a variant did not finish (%s)\n", kNames[v]);
            return;
        }
    // `value(v)` is a variant's figure; `series(v)` its per-turn times for the ratios.
    auto row = [&](const std::string& what, auto value, auto series, bool rate) {
        std::printf("  %-28s %10.3f %10.3f %10.3f %10.3f %10.3f", what.c_str(), value(f[0]), value(f[1]), value(f[2]),
                    value(f[3]), value(f[4]));
        for (int v = 1; v < kVariants; ++v) std::printf(" %7.2f", paired_ratio(series(f[0]), series(f[v]), rate));
        std::printf("\n");
    };
    std::printf("  %-28s %10s %10s %10s %10s %10s %7s %7s %7s %7s\n", "", "host", "bare obj", "bare text", "bare echo",
                "bare err", "h/obj", "h/text", "h/echo", "h/err");
    for (const auto& s : kSizes) {
        bool all = true;
        for (const auto& x : f) all = all && x.median_ms.count(s.name);
        if (!all) continue;
        const std::string name = s.name;
        row(
            "round trip p50 ms, " + name, [&](const Figures& x) { return x.p50(name); },
            [&](const Figures& x) { return x.median_ms.at(name); }, false);
        row(
            "round trip p90 ms, " + name, [&](const Figures& x) { return x.p90(name); },
            [&](const Figures& x) { return x.p90_ms.at(name); }, false);
    }
    auto per_s = [](double count, double ms) { return ms > 0 ? count / (ms / 1000.0) : 0.0; };
    if (!f[0].in_flight_ms.empty())
        row(
            "10,000 in flight, calls/s", [&](const Figures& x) { return per_s(kInFlight, x.in_flight()); },
            [](const Figures& x) { return x.in_flight_turn_ms; }, true);
    if (!f[0].burst_ms.empty())
        row(
            "2,000-event burst, events/s", [&](const Figures& x) { return per_s(kBurst, x.burst()); },
            [](const Figures& x) { return std::vector<double>{x.burst()}; }, true);
}

void print_one(const Figures& f) {
    if (!f.ok) {
        std::printf("  the variant did not finish\n");
        return;
    }
    for (const auto& s : kSizes)
        if (f.median_ms.count(s.name))
            std::printf("  round trip ms, %-8s p50 %8.3f  p90 %8.3f\n", s.name, f.p50(s.name), f.p90(s.name));
    if (!f.in_flight_ms.empty())
        std::printf("  10,000 in flight, calls/s  %10.0f\n", kInFlight / (f.in_flight() / 1000.0));
    if (!f.burst_ms.empty()) std::printf("  2,000-event burst, events/s %10.0f\n", kBurst / (f.burst() / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    // Fresh web data for every run, and never the user's own.
    char tmpl[] = "/tmp/fw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("XDG_DATA_HOME", tmpl, 1);
    setenv("XDG_CACHE_HOME", tmpl, 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display (run through bench/run-roundtrip)\n");
        return 1;
    }
    std::printf(
        "page -> host -> page round trips (sequential, after warm-up): small %d, 100 KB %d, 1 MB %d calls;\n"
        "%d small calls in flight (median of %d runs: %d page loads of %d after one warm-up run);\n"
        "a burst of %d events host -> page (median of %d). Round trips: median of %d page loads.\n"
        "Variants take turns slice by slice. Bare text answers with the host's bytes in a new\n"
        "engine string; bare echo hands the message's own value back; bare err gives the host's\n"
        "bytes as the reply's error text, as the host does. Ratios: host / bare, the\n"
        "median of each turn's ratio where a figure has several turns\n"
        "(round trips: below 1 is better; calls/s and events/s: above 1 is better).\n",
        kSizes[0].calls, kSizes[1].calls, kSizes[2].calls, kInFlight, kInFlightRuns * kInFlightTurns, kInFlightTurns,
        kInFlightRuns, kBurst, kBursts, kTurns);
    // BENCH_ONLY=host|object|text|echo|error runs that variant alone (for a profiler).
    const char* only_env = std::getenv("BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    // BENCH_SLICE=<slice name>[,<slice name>...] runs those slices alone ("small", "in flight", ...).
    const char* slice_env = std::getenv("BENCH_SLICE");
    const std::string only_slice = slice_env ? slice_env : "";
    // BENCH_TURNS=<n> gives every slice n page loads per variant (1 for a profiler).
    const char* turns_env = std::getenv("BENCH_TURNS");
    const int turns_override = turns_env ? std::max(1, std::atoi(turns_env)) : 0;
    for (int r = 0; r < rounds; ++r) {
        std::printf("round %d\n", r + 1);
        Figures f[kVariants];
        bool first_slice = true;
        for (size_t si = 0; si < kSlices.size(); ++si) {
            if (!only_slice.empty() &&
                ("," + only_slice + ",").find("," + std::string(kSlices[si].name) + ",") == std::string::npos)
                continue;
            for (int t = 0; t < (turns_override ? turns_override : kSlices[si].turns); ++t)
                for (size_t k = 0; k < kVariants; ++k) {
                    size_t v = (k + si + size_t(r) + size_t(t)) % kVariants;  // the order rotates
                    if (!only.empty() && only != kNames[v]) continue;
                    Figures got = v == 0   ? run_framework(kSlices[si])
                                  : v == 1 ? run_bare(Bare::Object, kSlices[si])
                                  : v == 2 ? run_bare(Bare::Text, kSlices[si])
                                  : v == 3 ? run_bare(Bare::Echo, kSlices[si])
                                           : run_bare(Bare::Error, kSlices[si]);
                    if (!got.ok) std::fprintf(stderr, "%s: slice %s did not finish\n", kNames[v], kSlices[si].name);
                    f[v].add(got, first_slice && t == 0);
                }
            first_slice = false;
        }
        if (only.empty()) {
            print_round(f);
        } else {
            for (int v = 0; v < kVariants; ++v)
                if (only == kNames[v]) print_one(f[v]);
        }
        std::fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
