#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>

#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"
#include "instance_socket.hpp"

namespace fw {
namespace {

using namespace instance_socket;

// Ids of recent hand-overs, so that the retries of one start are acted on once.
constexpr size_t kRememberedIds = 64;
constexpr auto kIdMemory = std::chrono::minutes(2);
constexpr size_t kMaxIdLength = 64;

using Steady = std::chrono::steady_clock;

bool valid_id(const std::string& id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

struct Message {
    std::vector<std::string> args;
    std::string cwd;
    std::string id;  // empty: a sender that does not retry under one id
};

// The strict form of a hand-over: {"cwd": text, "args": [text, …]}, optionally with
// "id": text, and nothing else.
std::optional<Message> parse_message(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Message m;
    size_t keys = 2;
    if (auto id = j.find("id"); id != j.end()) {
        if (!id->is_string() || !valid_id(id->get<std::string>())) return std::nullopt;
        m.id = id->get<std::string>();
        keys = 3;
    }
    if (j.size() != keys) return std::nullopt;
    auto cwd = j.find("cwd");
    auto args = j.find("args");
    if (cwd == j.end() || args == j.end() || !cwd->is_string() || !args->is_array() || args->empty())
        return std::nullopt;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        m.args.push_back(a.get<std::string>());
    }
    m.cwd = cwd->get<std::string>();
    return m;
}

// One connected second start, read without blocking until its message is whole.
struct Peer {
    int fd = -1;
    Steady::time_point deadline;
    std::string bytes;  // length prefix, then body
};

enum class Progress { more, whole, gone, too_large };

Progress read_some(Peer& p) {
    char chunk[16 * 1024];
    for (;;) {
        size_t want = 0;
        if (p.bytes.size() < sizeof(uint32_t)) {
            want = sizeof(uint32_t) - p.bytes.size();
        } else {
            uint32_t n = 0;
            std::memcpy(&n, p.bytes.data(), sizeof n);
            if (n > SingleInstance::kMaxMessage) return Progress::too_large;
            want = sizeof n + n - p.bytes.size();
            if (want == 0) return Progress::whole;
        }
        ssize_t r = recv(p.fd, chunk, std::min(want, sizeof chunk), 0);
        if (r > 0) {
            p.bytes.append(chunk, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::more;
        return Progress::gone;
    }
}

// Recent ids, newest last; bounded in number and age.
class RecentIds {
  public:
    // Whether `id` was seen recently; remembers it either way.
    bool seen(const std::string& id, Steady::time_point now) {
        while (!ids_.empty() && (ids_.size() > kRememberedIds || now - ids_.front().second > kIdMemory))
            ids_.pop_front();
        for (auto& [known, at] : ids_)
            if (known == id) return true;
        ids_.emplace_back(id, now);
        if (ids_.size() > kRememberedIds) ids_.pop_front();
        return false;
    }

  private:
    std::deque<std::pair<std::string, Steady::time_point>> ids_;
};

int ms_until(Steady::time_point t, Steady::time_point now) {
    if (t <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

SingleInstance::SingleInstance(Callback cb, std::string dir, std::chrono::milliseconds peer_timeout)
    : cb_(std::move(cb)), dir_(std::move(dir)), peer_timeout_(peer_timeout) {}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() {
    if (listen_fd_ >= 0) {
        if (thread_.joinable()) {
            // The server waits only in poll, which this wakes; it closes its peers as it ends.
            uint64_t one = 1;
            (void)!write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        close(listen_fd_);
        unlink(path_.c_str());
        listen_fd_ = -1;
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

Status SingleInstance::init(App& app) {
    const std::string& id = app.context().config.identifier;
    // What the front of this program found already, else the claim is made here.
    std::optional<Claim> adopted = take_adopted();
    Claim c = adopted ? *adopted : claim(id, process_arguments(), dir_);
    switch (c.outcome) {
        case Claim::Outcome::handed_over: std::exit(0);
        case Claim::Outcome::too_large: std::exit(2);
        case Claim::Outcome::unreachable:
        case Claim::Outcome::unguarded: return ok();
        case Claim::Outcome::primary: break;
    }
    lock_fd_ = c.lock_fd;
    path_ = c.socket_path;
    listen_fd_ = c.listen_fd;
    if (listen_fd_ < 0) return ok();
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        FW_WARN(kTarget, "single instance socket failed: {}", errno_text("eventfd"));
        close(listen_fd_);
        unlink(path_.c_str());
        listen_fd_ = -1;
        return ok();
    }
    thread_ = std::thread([this, app] { serve(app); });
    return ok();
}

void SingleInstance::serve(App app) {
    std::vector<Peer> peers;  // oldest first
    RecentIds recent;
    Steady::time_point accept_again{};  // set while out of descriptors

    auto drop = [](Peer& p) {
        close(p.fd);
        p.fd = -1;
    };
    // Acts on a whole message, answers and closes; a repeated id is only answered.
    auto finish = [&](Peer& p) {
        auto msg = parse_message(p.bytes.substr(sizeof(uint32_t)));
        if (!msg) {
            FW_WARN(kTarget, "refused a malformed hand-over");
            drop(p);
            return;
        }
        if (!msg->id.empty() && recent.seen(msg->id, Steady::now())) {
            FW_DEBUG(kTarget, "a repeated hand-over was answered without acting on it again");
        } else {
            auto cb = cb_;
            app.backend().post([cb, app, args = std::move(msg->args), cwd = std::move(msg->cwd)]() mutable {
                if (cb) cb(app, std::move(args), std::move(cwd));
            });
        }
        // The socket's buffer is empty, so one byte goes at once; a peer gone already misses it.
        char ack = 'A';
        (void)!send(p.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(p);
    };
    auto advance = [&](Peer& p) {
        switch (read_some(p)) {
            case Progress::more: return;
            case Progress::whole: finish(p); return;
            case Progress::too_large: FW_WARN(kTarget, "refused a malformed hand-over"); break;
            case Progress::gone: FW_DEBUG(kTarget, "a hand-over peer left before its message was whole"); break;
        }
        drop(p);
    };
    auto compact = [&] {
        peers.erase(std::remove_if(peers.begin(), peers.end(), [](const Peer& p) { return p.fd < 0; }), peers.end());
    };

    std::vector<pollfd> fds;
    bool serving = true;
    while (serving) {
        Steady::time_point now = Steady::now();
        bool listening = now >= accept_again;
        std::optional<Steady::time_point> wake_at;
        if (!peers.empty()) wake_at = peers.front().deadline;  // peers share one time-out
        if (!listening && (!wake_at || accept_again < *wake_at)) wake_at = accept_again;
        int timeout = wake_at ? ms_until(*wake_at, now) : -1;

        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
        for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            FW_WARN(kTarget, "hand-overs are no longer served: {}", errno_text("poll"));
            break;
        }
        if (ready > 0 && fds[0].revents) break;  // stop()

        now = Steady::now();
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = peers[i];
            if (ready > 0 && fds[2 + i].revents) advance(p);
            if (p.fd >= 0 && now >= p.deadline) {
                FW_WARN(kTarget, "dropped a hand-over peer that sent no whole message in {} ms", peer_timeout_.count());
                drop(p);
            }
        }
        compact();

        if (ready <= 0 || !fds[1].revents) continue;
        // Bounded, so that a stream of new peers cannot starve the ones being read.
        for (size_t accepted = 0; accepted < kMaxPeers; ++accepted) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Make room with the peer waited on longest, else pause accepting for a moment.
                    if (!peers.empty()) {
                        drop(peers.front());
                        peers.erase(peers.begin());
                        continue;
                    }
                    accept_again = Steady::now() + std::chrono::milliseconds(100);
                    break;
                }
                FW_WARN(kTarget, "hand-overs are no longer served: {}", errno_text("accept"));
                serving = false;
                break;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
                FW_WARN(kTarget, "refused a hand-over from another user (uid {})", cred.uid);
                close(fd);
                continue;
            }
            // A flood of silent peers must not lock out a real second start, which sends at
            // once: the peer waited on longest gives way.
            if (peers.size() >= kMaxPeers) {
                FW_WARN(kTarget, "too many hand-over peers at once; dropped the one waited on longest");
                drop(peers.front());
                peers.erase(peers.begin());
            }
            peers.push_back(Peer{fd, Steady::now() + peer_timeout_, {}});
            advance(peers.back());  // usually whole already
            compact();
        }
    }
    for (auto& p : peers)
        if (p.fd >= 0) close(p.fd);
}

}  // namespace fw
