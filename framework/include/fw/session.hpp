// Desktop-session facilities: one instance per user, the URL scheme handler and
// launch at login, through the freedesktop conventions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/facilities.hpp"
#include "fw/fs.hpp"

namespace fw {

// One running instance per user and application identifier.
//
// The first process takes an advisory lock next to a Unix socket in the user's
// runtime folder and listens there; a later process finds the lock taken,
// hands its working directory and arguments over the socket and exits 0 before
// any window exists. The lock dies with its process, so a crashed instance's
// socket never blocks the next start. Hand-overs are accepted only from peers
// of the same user (kernel peer credentials), of bounded size, strictly parsed.
// When the running instance cannot be reached, the new process runs on as an
// ordinary instance.
//
// The starting side (`claim`) needs no App, so the program's front runs it before
// loading the toolkit and hands what it found to the guard (`adopt`), which then
// does not claim again. The socket is bound with the lock, so a start that comes
// while the instance still loads is queued and answered once it serves; a start
// that gives up on an answer tries again under the same id. Failure mode: an
// instance that hangs before it serves holds such starts for their whole patience
// (20 attempts of up to 2 s each), after which they run as ordinary instances.
//
// The running instance serves many peers at once, each with its own time-out, so
// a silent or slow peer holds up nobody else. A second start sends one id with
// every attempt; a repeated id is acknowledged without acting on it again.
class SingleInstance : public Facility {
  public:
    using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
    static constexpr size_t kMaxMessage = 64 * 1024;
    // How long a peer has, from its connection, to send its whole message.
    static constexpr std::chrono::milliseconds kPeerTimeout{3000};
    // Peers served at once; a newer one pushes out the one waited on longest.
    static constexpr size_t kMaxPeers = 64;

    // `dir` overrides the runtime folder and `peer_timeout` the peers' time-out (tests).
    explicit SingleInstance(Callback cb, std::string dir = "", std::chrono::milliseconds peer_timeout = kPeerTimeout);
    ~SingleInstance() override;
    std::string name() const override { return "single-instance"; }
    Status init(App& app) override;

    // Where the socket of `identifier` lives; empty when no private folder is usable.
    static std::string socket_path(const std::string& identifier, const std::string& dir = "");
    // The second instance's side: hands over and reports whether the running one took it.
    // Attempts of one start share one `id` (from `new_handover_id`) so that the running
    // instance acts once however many of them reach it; without an id every one is acted on.
    static Status hand_over(const std::string& socket_path, const std::string& cwd,
                            const std::vector<std::string>& args, const std::string& id = "");
    // A fresh random id for one start's hand-over: 32 lowercase hex digits.
    static std::string new_handover_id();

    // What a start found: it is the instance (and holds the lock), it handed over, the running
    // instance cannot take arguments this long, the running one could not be reached, or
    // there is no private folder to guard in. The last two run on as an ordinary instance.
    struct Claim {
        enum class Outcome { primary, handed_over, too_large, unreachable, unguarded };
        Outcome outcome = Outcome::unguarded;
        int lock_fd = -1;         // primary: the instance lock, held while this stays open
        int listen_fd = -1;       // primary: the socket, listening already; -1 when it failed
        std::string socket_path;  // primary: where it is bound
    };
    // A start's deciding step: takes the instance lock of `identifier` and binds its socket at
    // once, so later starts are queued while this process loads; or hands `args` and the
    // working folder to the instance that holds the lock, retried under one id while that one
    // loads; when it ends first, this start takes the lock after all. Logs what it found; the
    // caller ends a start that handed over (exit 0) or was too long (exit 2).
    static Claim claim(const std::string& identifier, const std::vector<std::string>& args,
                       const std::string& dir = "");
    // The next `init` in this process goes on from `claim` instead of claiming again.
    static void adopt(Claim claim);

    bool primary() const { return listen_fd_ >= 0; }
    // Stops listening, drops every peer being served and gives up the instance lock.
    void stop();

  private:
    static std::optional<Claim> take_adopted();
    void serve(App app);
    Callback cb_;
    std::string dir_;
    std::chrono::milliseconds peer_timeout_;
    std::string path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
};

// Deep links of the configured schemes: a start whose only argument is such a
// URL carries it; later ones arrive through `handle_args` from a second instance.
//
// Registering a scheme installs the application's one desktop entry
// (`xdg::app_desktop_file`), which is both its launcher, with the window icon
// and the windows' class, and the handler of every configured scheme, names it
// the user's default handler of that scheme, and removes the hidden handler
// entry earlier versions wrote for it. Blocks (fsync): never on the main thread.
class XdgDeepLinks : public DeepLinks {
  public:
    // `launch_args` overrides the process's own arguments (tests).
    explicit XdgDeepLinks(std::vector<std::string> schemes,
                          std::optional<std::vector<std::string>> launch_args = std::nullopt);
    Status init(App& app) override;
    Status register_scheme(const std::string& scheme) override;
    Result<std::vector<std::string>> current() override;
    // Acts only on [program, URL] with a URL of a configured scheme: the URL
    // becomes the current list and "deep-link://new-url" is emitted with it.
    void handle_args(const App& app, const std::vector<std::string>& args) override;

  private:
    std::optional<std::string> link_of(const std::vector<std::string>& args) const;
    std::vector<std::string> schemes_;
    std::optional<std::vector<std::string>> launch_args_;
    std::mutex mu_;
    std::vector<std::string> current_;
    std::string identifier_, product_;
    std::optional<Image> icon_;
};

// Launch at login through an XDG autostart entry that starts the program with no arguments.
class XdgAutostart : public Autostart {
  public:
    Status init(App& app) override;
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    // Empty when no home folder is known.
    std::string entry_path() const;

  private:
    std::string identifier_ = "app", product_ = "App";
};

// The base folders (config_home, data_home, runtime_dir …) are resolved in fw/fs.hpp.
namespace xdg {
// The file name of the application's desktop entry ("<identifier>.desktop"), under
// "<data home>/applications": its launcher (the taskbar badge names it) and its scheme handler.
std::string app_desktop_file(const std::string& identifier);
// The running executable's absolute path.
std::string executable_path();
// A desktop-entry string value, with the escapes the format defines.
std::string entry_value(const std::string& s);

// One Exec argument, escaped for a desktop-entry string value: quoted only when it holds a
// character the Exec key reserves (readers that take the program as the first word unquoted
// then still find it), "%" doubled.
std::string exec_quote(const std::string& arg);
// Sets `key` to `value` in group `group` of a desktop-entry-style text (mimeapps.list), changing
// nothing else: lines end in LF with any CR before it kept, blanks around "=" allowed, comments
// and blank lines kept. The key's value is replaced where present, else the key is added after
// the group's last entry, else the group is appended. Added lines end as the text's first line does.
std::string set_ini_key(const std::string& text, const std::string& group, const std::string& key,
                        const std::string& value);
}  // namespace xdg

}  // namespace fw
