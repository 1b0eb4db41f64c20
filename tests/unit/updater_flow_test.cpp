// The update flow on the headless backend with a scripted updater and virtual
// time: what the splash and the pages see, the logs, the pending version, the
// post-update marker and what is restored after each failure.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fw/runtime.hpp"
#include "fw/updater.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "state.hpp"
#include "states.hpp"
#include "updater.hpp"

namespace ivlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::Json;
using fw::log::Level;
using testing::Harness;

// Thrown by ScriptedAppUpdater::relaunch in place of ending the process. A test that expects it
// with EXPECT_THROW proves that the install got as far as the relaunch, and the test program lives
// on to inspect files, logs and windows.
struct Relaunched {};

// The notes and the signature stay unset, since the scripted updater ignores the update it is
// handed and answers from its Script alone.
fw::Update offer(const std::string& version) {
    fw::Update u;
    u.version = version;
    u.current_version = "1.2.94";
    u.download_url = "https://example.invalid/pkg";
    return u;
}

// What the updater answers, in order (the last answer repeats), and what it saw.
struct Script {
    // Guards the fields below. A held download blocks on another thread while the test goes on
    // pumping the driver, so both sides touch the script at once.
    std::mutex mu;
    // When set, for_app fails with this text, so no check or download is ever reached.
    std::optional<std::string> unavailable;
    // Set when the test ends: the periodic timers of its host outlive it in this
    // process and must not reach its gone windows.
    bool over = false;
    // By default one good answer that holds no update. Keep at least one entry, because
    // check_for_update clamps its index to size() - 1.
    std::vector<fw::Result<std::optional<fw::Update>>> checks{std::optional<fw::Update>()};
    // Counts checks and keeps growing past the end of the list; the clamp happens on reading. The
    // boot check already uses up one.
    size_t next_check = 0;
    // Handed to on_chunk with each chunk; nullopt plays a response without a length.
    std::optional<uint64_t> total;
    // Sizes reported to on_chunk, in order. They need not add up to `total` or to the bytes in
    // `download`, which is how a server that sends more than it announced is played.
    std::vector<size_t> chunks;
    fw::Result<std::string> download{std::string("package bytes")};
    fw::Status install;
    // Holds a download until released (one install at a time).
    bool hold = false, held = false;
    std::condition_variable cv;
    // `downloads` goes up before the wait on `hold`, so a download that is still held is counted
    // too.
    int downloads = 0, relaunches = 0;
    std::vector<std::string> installed;
    // Whether the state file named the relaunch version at the moment the package was installed.
    // It also stays false when there was no regular file to read.
    bool marker_while_installing = false;

    // The flag changes under the lock, so a download between testing it and going to sleep can't
    // miss the wake-up. `held` stays true afterwards: it records that a download started while
    // held, not that one is still waiting.
    void release() {
        std::lock_guard lk(mu);
        hold = false;
        cv.notify_all();
    }
};

class ScriptedAppUpdater : public fw::AppUpdater {
  public:
    explicit ScriptedAppUpdater(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    fw::Result<std::optional<fw::Update>> check_for_update() override {
        std::lock_guard lk(s_->mu);
        // With two answers, successive calls read index 0, 1, 1, 1 and so on.
        size_t i = std::min(s_->next_check++, s_->checks.size() - 1);
        return s_->checks[i];
    }
    fw::Result<std::string> download_update(const fw::Update&, const fw::ChunkCallback& on_chunk,
                                            const fw::FinishedCallback& on_finished) override {
        {
            // The lock lives only in this block. The callbacks below run without it, so whatever
            // they set off can take the script's mutex without a deadlock.
            std::unique_lock lk(s_->mu);
            ++s_->downloads;
            // Set before the wait, so a test can pump until `held` is true and then know that the
            // download has started and is blocked.
            s_->held = s_->hold;
            s_->cv.wait(lk, [&] { return !s_->hold; });
        }
        for (size_t c : s_->chunks) on_chunk(c, s_->total);
        // A failed download still reports its chunks but never the finish, so the "installing"
        // phase isn't announced for it.
        if (s_->download.ok()) on_finished();
        return s_->download;
    }
    // Keeps the bytes it was given, so a test can compare them with the downloaded ones, and looks
    // at the state file at this exact moment to pin the order of install and marker.
    fw::Status install_update_package(const fw::Update&, const std::string& verified) override {
        std::lock_guard lk(s_->mu);
        s_->installed.push_back(verified);
        const std::string state_path = std::string(std::getenv("XDG_CONFIG_HOME")) + "/Ombrel/desktop-state.json";
        // A missing file, or a folder put in its place, is skipped and leaves the flag as it was.
        if (std::filesystem::is_regular_file(state_path)) {
            std::ifstream state(state_path);
            std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
            s_->marker_while_installing = text.find("updateRelaunchVersion") != std::string::npos;
        }
        return s_->install;
    }
    // The base class promises that this never returns; throwing keeps that promise. The inner
    // block drops the lock before the exception starts to unwind through the caller.
    [[noreturn]] void relaunch() override {
        {
            std::lock_guard lk(s_->mu);
            ++s_->relaunches;
        }
        throw Relaunched{};
    }

  private:
    std::shared_ptr<Script> s_;
};

// Hands out a fresh ScriptedAppUpdater per request, all sharing one Script, so the place in
// `checks` and the counters carry over from the boot check to the periodic checks and the install
// command.
struct ScriptedUpdater : fw::Updater {
    std::shared_ptr<Script> s;
    explicit ScriptedUpdater(std::shared_ptr<Script> script) : s(std::move(script)) {}
    fw::Result<std::shared_ptr<fw::AppUpdater>> for_app(const fw::App&) override {
        std::lock_guard lk(s->mu);
        // Comes before the other answers, so a timer left over from an ended test gets a plain
        // error, whatever its script says.
        if (s->over) return fw::Error("test over");
        if (s->unavailable) return fw::Error(*s->unavailable);
        return std::shared_ptr<fw::AppUpdater>(std::make_shared<ScriptedAppUpdater>(s));
    }
};

// Host listeners see every emission from the first one on, before any page exists.
struct Recorder : fw::Facility {
    std::mutex mu;
    std::vector<Json> statuses, announcements;
    std::string name() const override { return "test-recorder"; }
    // Runs while the host is being set up, which is why the "checking" status of the boot check is
    // caught. The listeners capture `this`; Host holds a shared pointer to the recorder for as
    // long as the test runs.
    fw::Status init(fw::App& app) override {
        app.listen("splash-status", [this](const std::string& p) {
            std::lock_guard lk(mu);
            statuses.push_back(Json::parse(p));
        });
        app.listen("update-available", [this](const std::string& p) {
            std::lock_guard lk(mu);
            announcements.push_back(Json::parse(p));
        });
        return fw::ok();
    }
    // Returns a copy taken under the lock, so a test can compare it while further statuses arrive.
    std::vector<Json> phases() {
        std::lock_guard lk(mu);
        return statuses;
    }
    // Drops what the boot check emitted, so that the test sees only what its own action causes.
    void clear() {
        std::lock_guard lk(mu);
        statuses.clear();
        announcements.clear();
    }
};

// The same path that install_update_package looks at. XDG_CONFIG_HOME must be set, because a
// std::string can't be built from a null pointer.
std::string state_file() { return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Ombrel/desktop-state.json"; }

// A missing file reads as an empty object, so checks that a key is absent also hold when nothing
// was ever written. Text that isn't JSON throws and fails the test.
Json stored_state() {
    std::ifstream in(state_file());
    if (!in) return Json::object();
    return Json::parse(in);
}

// The folder is made first, because an ofstream doesn't create it and the host may not have run
// yet.
void store_state(const Json& j) {
    fs::create_directories(fs::path(state_file()).parent_path());
    std::ofstream(state_file()) << j.dump(2);
}

// A base class of Host rather than a member: bases are built before members, so the virtual clock
// is in place before the harness starts any timer, and it goes away after the harness.
struct VirtualTime {
    std::shared_ptr<fw::VirtualClock> clock = fw::install_virtual_clock();
};

// The whole host with the scripted updater; `before` runs before it starts.
struct Host : VirtualTime {
    // Declared before `h`, as are the script and the recorder, so they exist when the harness
    // boots and are destroyed only after it.
    fw::log::CaptureSink sink;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<Harness> h;

    explicit Host(const std::function<void(Script&)>& before = {}, bool with_updater = true,
                  std::function<void(fw::headless::Driver&)> prepare = {}) {
        // The boot check runs inside the Harness constructor, so anything it should meet has to be
        // scripted here. Changes made after construction reach only later checks.
        if (before) before(*script);
        h = std::make_unique<Harness>(
            true,
            [&](fw::Builder& b) {
                // Left out, the host has no updater facility at all, which is a different failure
                // from a registered one that can't be built.
                if (with_updater) b.plugin(std::make_shared<ScriptedUpdater>(script));
                b.plugin(recorder);
            },
            std::nullopt, std::move(prepare));
    }
    // The body runs before any member is destroyed, so `over` is already set when the harness and
    // its windows go. The registered updater shares ownership of the script and can still read it
    // afterwards.
    ~Host() {
        std::lock_guard lk(script->mu);
        script->over = true;
    }
    // Moving the clock makes timers due; settling then lets the work they start finish, so
    // expectations can follow directly.
    void advance(fw::Duration d) {
        clock->advance(d);
        h->driver.settle();
    }
    // Plays the main page reporting that it is ready, which lets the splash give way to main.
    void page_ready() {
        (void)h->app.emit_to_all("desktop-main-ready", nullptr);
        h->driver.settle();
    }
    bool revealed() { return h->app.state<SplashHandoff>().revealed.load(); }
    // Needs the exact text, level and target, so a message with an extra prefix or from another
    // log target doesn't count.
    size_t count(Level level, const std::string& message) {
        size_t n = 0;
        for (const auto& r : sink.records())
            n += r.level == level && r.message == message && r.target == "ombrel_desktop_lib";
        return n;
    }
    // Asks through the command, as a page would, and gives JSON null when no version is pending.
    Json pending() { return h->call("get_pending_update")->value; }
};

// Payloads compare as JSON values: key order is the writer's business.
Json j(const char* text) { return Json::parse(text); }
// A boot that installs nothing goes through exactly these two statuses, in this order.
const Json kChecking = j(R"({"phase":"checking"})");
const Json kStarting = j(R"({"phase":"starting"})");

// The four outcomes look the same to the splash and to the user; only the log line and its level
// tell them apart. A failing updater must not hold up the start.
TEST(BootCheck, StatusSequenceLogsAndRevealForEachOutcome) {
    struct Case {
        const char* name;
        std::function<void(Script&)> script;
        bool with_updater;
        std::vector<Json> statuses;
        Level level;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"no newer release", {}, true, {kChecking, kStarting}, Level::Info, "no update available"},
        {"check fails",
         [](Script& s) { s.checks = {fw::Error("feed down")}; },
         true,
         {kChecking, kStarting},
         Level::Warn,
         "boot update check failed: feed down"},
        {"updater cannot be built",
         [](Script& s) { s.unavailable = "no endpoint"; },
         true,
         {kChecking, kStarting},
         Level::Warn,
         "updater unavailable: no endpoint"},
        {"no updater registered",
         {},
         false,
         {kChecking, kStarting},
         Level::Warn,
         "updater unavailable: the updater facility is not registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case boots its own host, so the whole boot check is over when the constructor
        // returns.
        Host host(c.script, c.with_updater);
        EXPECT_EQ(host.recorder->phases(), c.statuses);
        EXPECT_EQ(host.count(c.level, c.log), 1u);
        // Finishing the check isn't enough to reveal main; the page has to report as well. The
        // order of these lines shows that both are needed.
        EXPECT_FALSE(host.revealed()) << "revealed before the page was ready";
        host.page_ready();
        EXPECT_TRUE(host.revealed());
        EXPECT_TRUE(host.h->driver.window("main")->visible);
        EXPECT_EQ(host.pending(), Json(nullptr));
        EXPECT_TRUE(host.recorder->announcements.empty());
    }
}

TEST(BootCheck, AfterARelaunchTheFinishingStatusComesBack) {
    // Leaves the marker of an install five seconds ago. It has to be on disk before the host
    // starts, since the host reads it while booting.
    store_state({{"updateRelaunchVersion", "1.3.0"}, {"updateRelaunchAt", fw::now_unix_ms() - 5000}});
    Host host;
    const Json finishing = j(R"({"phase":"finishing-update","version":"1.3.0"})");
    // The finishing status takes the place of "starting", which otherwise follows the check.
    EXPECT_EQ(host.recorder->phases(), (std::vector<Json>{kChecking, finishing}));
    EXPECT_EQ(host.h->call("get_splash_status")->value, finishing);
    // Booting uses the marker up, so the start after this one doesn't announce a finished update
    // again.
    EXPECT_FALSE(stored_state().contains("updateRelaunchVersion"));
}

TEST(BootCheck, AFailedAutoInstallLeavesTheVersionPendingAndRevealsMain) {
    Host host([](Script& s) {
        s.checks = {std::optional<fw::Update>(offer("1.3.0"))};
        s.download = fw::Error("Download request failed with status: 404");
    });
    auto phases = host.recorder->phases();
    // Only the first two statuses and the last are fixed; how many come between them is left open.
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), kChecking);
    EXPECT_EQ(phases[1], j(R"({"phase":"downloading","version":"1.3.0","downloaded":0})"));
    EXPECT_EQ(phases.back(), kStarting) << "the status from before the check is put back";
    EXPECT_EQ(host.count(Level::Info, "boot update check: 1.3.0 available; auto-installing"), 1u);
    EXPECT_EQ(host.count(Level::Error, "boot auto-update failed: Download request failed with status: 404"), 1u);
    // The failed version stays on offer: the pages can ask for it, and it was announced once.
    EXPECT_EQ(host.pending(), Json("1.3.0"));
    ASSERT_EQ(host.recorder->announcements.size(), 1u);
    EXPECT_EQ(host.recorder->announcements[0], j(R"({"version":"1.3.0"})"));
    host.page_ready();
    EXPECT_TRUE(host.revealed());
    EXPECT_FALSE(host.h->driver.exists("splash"));
    // The download failed, so nothing was installed and the next start must not claim a finished
    // update.
    EXPECT_FALSE(stored_state().contains("updateRelaunchVersion"));
}

TEST(BootCheck, WithoutAStartUpSplashAFailedAutoInstallGivesMainBack) {
    // The splash cannot be built at all: main is shown at setup, hidden for the
    // update, and nothing else would ever show it again.
    Host host(
        [](Script& s) {
            s.checks = {std::optional<fw::Update>(offer("1.3.0"))};
            s.download = fw::Error("Download request failed with status: 404");
        },
        true, [](fw::headless::Driver& d) { d.set_create_fails("splash", true); });
    EXPECT_EQ(host.count(Level::Error, "boot auto-update failed: Download request failed with status: 404"), 1u);
    auto main = host.h->driver.window("main");
    ASSERT_TRUE(main);
    // page_ready is never called here, so it is the failed install itself that has to show main.
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(host.h->driver.exists("splash"));
}

TEST(PeriodicCheck, AnnouncesAtEveryTickAndNeverInstalls) {
    // The boot check takes the first answer, no update. The first tick takes the second, and later
    // ticks repeat it.
    Host host([](Script& s) { s.checks = {std::optional<fw::Update>(), std::optional<fw::Update>(offer("1.3.0"))}; });
    host.page_ready();
    // One second short of the 900-second period; the next second completes it.
    host.advance(899s);
    EXPECT_TRUE(host.recorder->announcements.empty()) << "the first periodic check comes a full period later";
    host.advance(1s);
    ASSERT_EQ(host.recorder->announcements.size(), 1u);
    EXPECT_EQ(host.recorder->announcements[0], j(R"({"version":"1.3.0"})"));
    EXPECT_EQ(host.pending(), Json("1.3.0"));
    host.advance(900s);
    EXPECT_EQ(host.recorder->announcements.size(), 2u) << "the same version is announced again";
    EXPECT_EQ(host.count(Level::Info, "update available: 1.3.0"), 2u);
    // Unlike the boot check, which installs on its own, a tick only announces and leaves the
    // install to the user.
    EXPECT_EQ(host.script->downloads, 0);
    EXPECT_EQ(host.pending(), Json("1.3.0"));
}

TEST(PeriodicCheck, FailuresAreLoggedAtEveryTickAndTheTaskGoesOn) {
    Host host([](Script& s) { s.unavailable = "bad key"; });
    host.page_ready();
    EXPECT_TRUE(host.revealed()) << "an unavailable updater does not hold the reveal";
    // Two ticks of 900 seconds pass here. With the boot check that makes the three warnings
    // expected below.
    host.advance(1800s);
    EXPECT_EQ(host.count(Level::Warn, "updater unavailable: bad key"), 3u);

    // The running task asks for the updater anew at each tick, so the changed script takes effect
    // without a restart.
    host.script->unavailable.reset();
    host.script->checks = {fw::Error("timed out")};
    host.advance(900s);
    // The periodic check words its failure without the "boot" prefix, so this line can't come from
    // the boot check.
    EXPECT_EQ(host.count(Level::Warn, "update check failed: timed out"), 1u);
    host.script->checks = {std::optional<fw::Update>()};
    host.advance(900s);
    EXPECT_EQ(host.count(Level::Info, "no update available"), 1u);
}

// Statuses of one download, in the JSON the splash page gets.
std::vector<Json> download_statuses(Host& host) {
    std::vector<Json> out;
    std::lock_guard lk(host.recorder->mu);
    // Leaves out the other phases, such as the "starting" that is put back after a failure.
    for (auto& s : host.recorder->statuses)
        if (s["phase"] == "downloading" || s["phase"] == "installing") out.push_back(s);
    return out;
}

// 10,000,000 bytes in chunks of 16,384 give 610 full chunks and a last one of 5,760. An exact
// multiple gets no empty chunk at the end.
std::vector<size_t> chunks_of(uint64_t bytes, size_t chunk) {
    std::vector<size_t> out(bytes / chunk, chunk);
    if (bytes % chunk) out.push_back(bytes % chunk);
    return out;
}

TEST(DownloadProgress, StatusesFollowTheProgressRule) {
    // Half of this times 100 already overflows 64 bits, so a plain bytes * 100 / total would give
    // a wrong percentage in the last case.
    constexpr uint64_t kHuge = uint64_t{1} << 63;
    struct Case {
        const char* name;
        std::optional<uint64_t> total;
        std::vector<size_t> chunks;
        // Expected "downloaded" values after the first status, and whether "total" is sent.
        std::vector<uint64_t> downloaded;
    };
    // Works out the expected statuses for a known length: one whenever the whole percentage
    // changes. A chunk is about 0.16 per cent, so no percentage is skipped and the list has 101
    // entries, 0 to 100.
    std::vector<uint64_t> per_percent;
    {
        uint64_t d = 0;
        // Starts empty, so the first chunk counts as a change although it is still at 0 per cent.
        std::optional<uint64_t> last;
        for (size_t c : chunks_of(10'000'000, 16'384)) {
            d += c;
            uint64_t pct = d * 100 / 10'000'000;
            if (pct != last) per_percent.push_back(d), last = pct;
        }
    }
    // Without a usable length, 61 chunks make 999,424 bytes and the 62nd gives 1,015,808, the
    // first status past a million. The next comes 62 chunks later, so the step is counted from the
    // last status, not from round millions. A length of 0 follows the same rule but is still sent
    // as "total". In the case of 60 bytes three times out of 100, the percentage stops at 100: 120
    // is reported and 180 is not.
    const std::vector<Case> cases = {
        {"known length", 10'000'000, chunks_of(10'000'000, 16'384), per_percent},
        {"unknown length", std::nullopt, chunks_of(2'500'000, 16'384), {1'015'808, 2'031'616}},
        {"length 0", 0, chunks_of(2'500'000, 16'384), {1'015'808, 2'031'616}},
        {"more than announced", 100, {60, 60, 60}, {60, 120}},
        {"a length near the 64-bit limit", kHuge, {size_t{1} << 62, size_t{1} << 62}, {uint64_t{1} << 62, kHuge}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.page_ready();
        host.recorder->clear();
        host.script->total = c.total;
        host.script->chunks = c.chunks;
        // The failure comes after the chunks, so the function returns its text instead of
        // installing and relaunching, while the progress statuses are still sent.
        host.script->download = fw::Error("stop here");
        auto updater = fw::updater_for_app(host.h->app);
        ASSERT_TRUE(updater.ok());
        EXPECT_EQ(install_update_with_progress(host.h->app, **updater, offer("1.3.0")), "stop here");

        auto got = download_statuses(host);
        // One more than the chunks account for: the status with 0 bytes goes out before the first
        // chunk and carries no "total".
        ASSERT_EQ(got.size(), c.downloaded.size() + 1);
        EXPECT_EQ(got[0], j(R"({"phase":"downloading","version":"1.3.0","downloaded":0})"));
        for (size_t i = 0; i < c.downloaded.size(); ++i) {
            const Json& s = got[i + 1];
            EXPECT_EQ(s["downloaded"], c.downloaded[i]) << i;
            if (c.total) EXPECT_EQ(s["total"], *c.total) << i;
            else EXPECT_FALSE(s.contains("total")) << i;
        }
        if (c.total == 10'000'000u) {
            EXPECT_EQ(got.size(), 102u) << "0 bytes, then 0 to 100 per cent";
            EXPECT_EQ(got.back()["downloaded"], 10'000'000u);
        }
    }
}

TEST(Install, ASuccessfulInstallWritesTheMarkerAndRelaunches) {
    Host host;
    host.page_ready();
    host.recorder->clear();
    // Fixes the wall clock, so the time stored in the marker can be compared exactly.
    host.clock->set_system(std::chrono::milliseconds(1'750'000'000'000));
    // "package bytes" is 13 bytes long, so one chunk completes the announced length.
    host.script->chunks = {13};
    host.script->total = 13;
    auto updater = fw::updater_for_app(host.h->app);
    // The exception leaves from relaunch, the last step, so what follows sees the state a real
    // process would end in.
    EXPECT_THROW((void)install_update_with_progress(host.h->app, **updater, offer("1.3.0")), Relaunched);
    host.h->driver.settle();

    EXPECT_EQ(host.script->relaunches, 1);
    EXPECT_EQ(host.script->installed, std::vector<std::string>{"package bytes"}) << "the downloaded bytes go in";
    EXPECT_FALSE(host.script->marker_while_installing) << "the marker came before the new program was in place";
    Json st = stored_state();
    EXPECT_EQ(st["updateRelaunchVersion"], "1.3.0");
    EXPECT_EQ(st["updateRelaunchAt"], 1'750'000'000'000u);
    EXPECT_EQ(host.count(Level::Info, "update 1.3.0 installed; relaunching"), 1u);
    auto got = download_statuses(host);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), j(R"({"phase":"installing","version":"1.3.0"})"));
    // The splash stays up in front of a hidden main until the process ends.
    EXPECT_TRUE(host.h->driver.exists("splash"));
    EXPECT_FALSE(host.h->driver.window("main")->visible);
}

TEST(InstallCommand, EachFailureRejectsWithItsTextAndRestoresTheWindows) {
    struct Case {
        const char* name;
        std::function<void(Script&)> script;
        std::string error;
        Level level;
        std::string log;
        // Tells failures before the download, which must leave splash and main alone, from later
        // ones, which have to undo the update splash.
        bool showed_splash;
    };
    auto offered = [](Script& s) { s.checks = {std::optional<fw::Update>(offer("1.3.0"))}; };
    const std::vector<Case> cases = {
        {"updater unavailable", [](Script& s) { s.unavailable = "no key"; }, "no key", Level::Warn,
         "updater unavailable: no key", false},
        {"check failed", [](Script& s) { s.checks = {fw::Error("feed down")}; }, "feed down", Level::Warn,
         "update check failed: feed down", false},
        {"no newer release",
         {},
         "no update available",
         Level::Info,
         "install requested but no update available",
         false},
        {"download refused",
         [&](Script& s) {
             offered(s);
             s.download = fw::Error("Download request failed with status: 404");
         },
         "Download request failed with status: 404", Level::Error,
         "update download failed: Download request failed with status: 404", true},
        {"installer failed",
         [&](Script& s) {
             offered(s);
             s.install = fw::Error("disk full");
         },
         "disk full", Level::Error, "update install failed: disk full", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Boots with the default script and changes it only afterwards. Scripted earlier, the
        // offered version would be installed by the boot check, not by the command.
        Host host;
        host.page_ready();
        host.recorder->clear();
        if (c.script) c.script(*host.script);
        // Makes the command read the first answer, whatever the boot check used up.
        host.script->next_check = 0;
        auto a = host.h->call("install_update");
        ASSERT_TRUE(a->done());
        EXPECT_FALSE(a->ok);
        // The page gets the bare error text, while the log line may put words in front of it.
        EXPECT_EQ(a->value, Json(c.error));
        EXPECT_EQ(host.count(c.level, c.log), 1u);
        EXPECT_FALSE(stored_state().contains("updateRelaunchVersion")) << "no marker is left behind";
        EXPECT_FALSE(stored_state().contains("updateRelaunchAt"));
        EXPECT_EQ(host.script->relaunches, 0);
        auto phases = host.recorder->phases();
        if (c.showed_splash) {
            ASSERT_FALSE(phases.empty());
            // The status from before the install is put back, so a splash page that asks later
            // doesn't see a stale download.
            EXPECT_EQ(phases.back(), kStarting);
        } else {
            EXPECT_TRUE(phases.empty()) << "the splash status was touched";
            EXPECT_FALSE(host.sink.contains_text("update splash shown"));
        }
        EXPECT_FALSE(host.h->driver.exists("splash"));
        EXPECT_TRUE(host.h->driver.window("main")->visible);
        EXPECT_TRUE(host.h->driver.window("main")->focused);
    }
}

TEST(InstallCommand, ASecondRequestWhileOneRunsIsRefused) {
    Host host;
    host.page_ready();
    host.script->checks = {std::optional<fw::Update>(offer("1.3.0"))};
    host.script->download = fw::Error("gone");
    host.script->hold = true;
    auto first = host.h->driver.invoke("main", "install_update");
    // Waits until the first install is blocked in its download. Without this, the second request
    // could arrive before the first had started.
    ASSERT_TRUE(host.h->driver.pump_until([&] {
        std::lock_guard lk(host.script->mu);
        return host.script->held;
    }));
    // The statuses of the first install end here, so whatever is recorded next comes from the
    // second request.
    host.recorder->clear();
    auto second = host.h->driver.invoke("main", "install_update");
    ASSERT_TRUE(host.h->driver.pump_until([&] { return second->done(); }));
    EXPECT_EQ(second->value, Json(kUpdateInstallRunning));
    EXPECT_TRUE(host.recorder->phases().empty()) << "the refusal touched the running install's splash";
    EXPECT_TRUE(host.h->driver.exists("splash"));

    // Lets the first install run on to its scripted failure. The refused request must not have
    // changed its result or the restoring of its windows.
    host.script->release();
    ASSERT_TRUE(host.h->driver.pump_until([&] { return first->done(); }));
    host.h->driver.settle();
    EXPECT_EQ(first->value, Json("gone"));
    EXPECT_EQ(host.script->downloads, 1);
    EXPECT_FALSE(host.h->driver.exists("splash"));
}

TEST(Install, AnUnreadableStateFileIsNeverReplacedAndTheRelaunchGoesOn) {
    Host host;
    host.page_ready();
    fs::create_directories(state_file());  // a folder where the file should be: reads fail
    auto updater = fw::updater_for_app(host.h->app);
    EXPECT_THROW((void)install_update_with_progress(host.h->app, **updater, offer("1.3.0")), Relaunched);
    // Losing the marker costs only the finishing message after the restart, so the install and the
    // relaunch go ahead.
    EXPECT_EQ(host.script->installed.size(), 1u);
    EXPECT_EQ(host.script->relaunches, 1);
    EXPECT_TRUE(fs::is_directory(state_file()));
    size_t persist = 0, clear = 0;
    for (const auto& r : host.sink.records()) {
        // Compares only the start of the message, since what follows it is the error text of the
        // failed read.
        persist += r.level == Level::Warn && r.message.rfind("persist post-update marker failed: ", 0) == 0;
        clear += r.level == Level::Warn && r.message.rfind("clear post-update marker failed: ", 0) == 0;
    }
    EXPECT_EQ(persist, 1u);
    EXPECT_EQ(clear, 0u);
}

}  // namespace
}  // namespace ivlo
