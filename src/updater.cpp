// Update checks at start and every 900 s, the download with progress on the
// splash, the install with its post-update marker, and the relaunch.
#include "updater.hpp"
#include "floating.hpp"
#include "state_writes.hpp"

#include <atomic>

#include "capture.hpp"
#include "context/context.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "splash.hpp"
#include "state.hpp"
#include "states.hpp"
#include "tray.hpp"

namespace ivlo {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckPeriod = 900s;
constexpr uint64_t kProgressBytes = 1'000'000;

// One install per process: a second download would race the first over the
// same executable, splash and marker.
std::atomic<bool> g_installing{false};

// __int128 is a compiler extension rather than standard C++; __extension__ keeps pedantic builds
// from warning about it.
__extension__ typedef unsigned __int128 u128;

// Claims the process-wide install flag for as long as the object lives. Construction never waits:
// the caller must test held and back out when it is false.
struct InstallSlot {
    bool held = false;
    InstallSlot() {
        bool expected = false;
        // Test and set are one atomic step, so of two callers arriving together exactly one sees
        // false and gets the slot.
        held = g_installing.compare_exchange_strong(expected, true);
    }
    ~InstallSlot() {
        // A refused slot must not clear the flag, or it would release the install that is still
        // running.
        if (held) g_installing = false;
    }
};

SplashStatusValue status_of(std::string phase, const std::optional<std::string>& version = std::nullopt,
                            std::optional<uint64_t> downloaded = std::nullopt,
                            std::optional<uint64_t> total = std::nullopt) {
    return SplashStatusValue{std::move(phase), version, downloaded, total};
}

void announce_update(const fw::App& app, const std::string& version) {
    if (auto s = emit_to_all(app, "update-available", Json{{"version", version}}); !s.ok())
        FW_WARN(kLog, "failed to emit update-available: {}", s.error().text);
}

// The download's progress rule: a status per change of the whole percentage
// when the size is known, else one per million bytes more.
class Progress {
  public:
    Progress(const fw::App& app, std::string version) : app_(app), version_(std::move(version)) {}

    // Takes the size of one chunk, not a running total, and adds it up here.
    void chunk(size_t len, std::optional<uint64_t> total) {
        // The room left is tested before adding, so the sum sticks at UINT64_MAX instead of
        // wrapping round to a small count.
        downloaded_ = len > UINT64_MAX - downloaded_ ? UINT64_MAX : downloaded_ + len;
        bool emit = false;
        // A total of zero is treated as unknown, which also keeps it out of the division below.
        if (total && *total != 0) {
            // 128-bit product: no Content-Length can overflow it.
            auto pct = static_cast<uint64_t>(u128(std::min(downloaded_, *total)) * 100 / *total);
            // last_pct_ starts empty, so the first chunk reports even at 0 %. With a total of
            // 250,000,000, a count of 2,000,000 still gives 0 and sends nothing new, while
            // 3,000,000 gives 1 and sends a status.
            if (pct != last_pct_) {
                last_pct_ = pct;
                emit = true;
            }
        } else if (downloaded_ - std::min(downloaded_, last_bytes_) >= kProgressBytes) {
            // The mark moves to the actual count, not to a round million. With chunks of 600,000
            // bytes, statuses go out at 1,200,000 and then at 2,400,000.
            last_bytes_ = downloaded_;
            emit = true;
        }
        if (emit) set_splash_status(app_, status_of("downloading", version_, downloaded_, total));
    }

  private:
    fw::App app_;
    std::string version_;
    uint64_t downloaded_ = 0;
    std::optional<uint64_t> last_pct_;
    uint64_t last_bytes_ = 0;
};

// The newest accepted manifest's time, in the desktop state.
class DesktopStateManifestRecord : public fw::ManifestRecord {
  public:
    // A state that cannot be loaded is returned as an error, so it is not mistaken for "no
    // manifest accepted yet".
    fw::Result<std::optional<uint64_t>> newest_accepted(const fw::App& app) override {
        FW_TRY_ASSIGN(DesktopState st, load_desktop_state(app));
        return st.update_manifest_published_at;
    }
    // The recorded time only moves forward. With 200 stored, publishing 150 or 200 again changes
    // nothing and the callback answers false; 201 replaces it.
    fw::Status accept(const fw::App& app, uint64_t published) override {
        return update_desktop_state(app, [&](DesktopState& st) {
            if (st.update_manifest_published_at && *st.update_manifest_published_at >= published) return false;
            st.update_manifest_published_at = published;
            return true;
        });
    }
};

}  // namespace

// The record object keeps no data of its own, so every options value can carry a new one: they all
// read and write the same desktop state.
fw::UpdaterOptions updater_options() {
    fw::UpdaterOptions o;
    o.ca_file = updater_test_ca();
    o.pubkey_file = updater_test_pubkey();
    o.manifest_record = std::make_shared<DesktopStateManifestRecord>();
    return o;
}

// A snapshot that may be stale at once. It suits early refusals and waiting; the InstallSlot is
// what really decides who installs.
bool update_install_running() { return g_installing.load(); }

void set_pending_update(const fw::App& app, const std::string& version) {
    auto& p = app.state<PendingUpdate>();
    std::lock_guard lk(p.mu);
    p.version = version;
}

// Version and time are set in one state update so that they stay a pair. A failed write is only
// logged, and the relaunch goes ahead without the marker.
void persist_post_update_marker(const fw::App& app, const std::string& version) {
    auto s = update_desktop_state(app, [&](DesktopState& st) {
        st.update_relaunch_version = version;
        st.update_relaunch_at = fw::now_unix_ms();
        return true;
    });
    if (!s.ok()) FW_WARN(kLog, "persist post-update marker failed: {}", s.error().text);
}

void clear_post_update_marker(const fw::App& app) {
    auto s = update_desktop_state(app, [](DesktopState& st) {
        // Either field alone counts as a marker, so half of one is cleared too; with neither set
        // the callback reports no change.
        bool had = st.update_relaunch_version || st.update_relaunch_at;
        st.update_relaunch_version.reset();
        st.update_relaunch_at.reset();
        return had;
    });
    if (!s.ok()) FW_WARN(kLog, "clear post-update marker failed: {}", s.error().text);
}

// Returns only on refusal or failure, and the slot is released on each of those paths. The splash
// is left showing the last status, so cleaning it up after a failure is the caller's job.
std::string install_update_with_progress(const fw::App& app, fw::AppUpdater& updater, const fw::Update& update) {
    InstallSlot slot;
    if (!slot.held) {
        FW_WARN(kLog, "update install refused: {}", kUpdateInstallRunning);
        return kUpdateInstallRunning;
    }
    const std::string version = update.version;
    queue_update_splash(app);
    set_splash_status(app, status_of("downloading", version, 0));

    Progress progress(app, version);
    auto bytes = updater.download_update(
        update, [&](size_t len, std::optional<uint64_t> total) { progress.chunk(len, total); },
        [&] { set_splash_status(app, status_of("installing", version)); });
    if (!bytes.ok()) {
        FW_ERROR(kLog, "update download failed: {}", bytes.error().text);
        return bytes.error().text;
    }

    if (auto s = updater.install_update_package(update, *bytes); !s.ok()) {
        FW_ERROR(kLog, "update install failed: {}", s.error().text);
        return s.error().text;
    }
    // Only once the new program is in place: a killed install leaves no marker of an update.
    persist_post_update_marker(app, version);
    FW_INFO(kLog, "update {} installed; relaunching", version);
    // What the old process still had to write goes to the file before the new one reads it.
    forget_capture_seed_later(app);
    // The wait is bounded: when it runs out, the relaunch still happens and the warning is the
    // only trace.
    if (!pending_state_writes().wait(kStateWritesAtQuit)) FW_WARN(kLog, "relaunching with state writes still pending");
    updater.relaunch();
    fw::fatal("relaunch returned");
}

// Whatever comes back is an error, since a successful install ends in the relaunch.
Body install_update(const fw::App& app) {
    // Checked first so that a refused request neither fetches nor touches the splash.
    if (update_install_running()) {
        FW_WARN(kLog, "update install refused: {}", kUpdateInstallRunning);
        return fw::Error(kUpdateInstallRunning);
    }
    auto updater = fw::updater_for_app(app);
    if (!updater.ok()) {
        FW_WARN(kLog, "updater unavailable: {}", updater.error().text);
        return std::move(updater).error();
    }
    auto found = (*updater)->check_for_update();
    if (!found.ok()) {
        FW_WARN(kLog, "update check failed: {}", found.error().text);
        return std::move(found).error();
    }
    // The check succeeded but holds no update. The periodic check takes that as normal; an
    // explicit install request has to answer it with an error.
    if (!*found) {
        FW_INFO(kLog, "install requested but no update available");
        return fw::Error("no update available");
    }
    std::string err = install_update_with_progress(app, **updater, **found);
    // Another install may have taken the slot after the test at the top, while this call was
    // checking for an update. The splash is then that install's and must not be reset.
    if (err != kUpdateInstallRunning) reset_update_splash(app);
    return fw::Error(err);
}

// Only makes a found update known and never installs it. A later tick that finds the same version
// records and announces it again.
void periodic_update_check(const fw::App& app) {
    FW_MUST_ASSIGN(auto updater, fw::updater_for_app(app), kLog, "updater unavailable");
    FW_MUST_ASSIGN(auto found, updater->check_for_update(), kLog, "update check failed");
    if (!found) {
        FW_INFO(kLog, "no update available");
        return;
    }
    const std::string& version = found->version;
    FW_INFO(kLog, "update available: {}", version);
    set_pending_update(app, version);
    announce_update(app, version);
    // Must follow set_pending_update, because the menu is rebuilt from PendingUpdate.
    refresh_tray_menu(app);
}

// Unlike the periodic check, this installs a found update at once and blocks its thread meanwhile.
// If the install succeeds the process is replaced; all other outcomes, failed checks included,
// meet at the steps after the branches.
void run_boot_update_check(const fw::App& app) {
    SplashStatusValue previous;
    {
        auto& s = app.state<SplashStatus>();
        std::lock_guard lk(s.mu);
        // Copied out under the lock so that the lock is not held during the network check and
        // download.
        previous = s.value;
    }
    set_splash_status(app, status_of("checking"));

    auto updater = fw::updater_for_app(app);
    if (!updater.ok()) {
        FW_WARN(kLog, "updater unavailable: {}", updater.error().text);
    } else if (auto found = (*updater)->check_for_update(); !found.ok()) {
        FW_WARN(kLog, "boot update check failed: {}", found.error().text);
    } else if (!*found) {
        FW_INFO(kLog, "no update available");
    } else {
        const std::string version = (*found)->version;
        FW_INFO(kLog, "boot update check: {} available; auto-installing", version);
        // Control comes back only when the install failed or was refused, so the lines below
        // handle just those cases and keep the version as pending.
        std::string err = install_update_with_progress(app, **updater, **found);
        FW_ERROR(kLog, "boot auto-update failed: {}", err);
        set_pending_update(app, version);
        announce_update(app, version);
        // Another caller's install owns the splash: the reveal waits for it to end.
        if (err == kUpdateInstallRunning)
            while (update_install_running()) fw::sleep_for(250ms);
        else end_failed_boot_install(app);
    }

    // Comes after the wait above, so the old status does not overwrite the progress of another
    // caller's install.
    set_splash_status(app, previous);
    mark_boot_check_done(app);

    // The periodic checks: the first one a full period after the boot check.
    fw::spawn_every(kCheckPeriod, kCheckPeriod, [app] { periodic_update_check(app); });
}

}  // namespace ivlo
