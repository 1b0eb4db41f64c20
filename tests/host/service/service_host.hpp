// The host's own code in this process on the real backend, with its service
// web views reaching the services' loopback fakes through this build's proxy.
// A test drives it from a second thread the way the main page would: commands
// are invoked and events heard inside main's page, by scripts evaluated there.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.hpp"

namespace svctest {

using fw::Json;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The fakes of the services (tests/fakes/service_fakes.mjs) on this build's port.
class ServiceFakes {
  public:
    ServiceFakes();
    ~ServiceFakes();
    ServiceFakes(const ServiceFakes&) = delete;
    ServiceFakes& operator=(const ServiceFakes&) = delete;
    bool ok() const { return ok_; }

    // One control request; the answer's JSON body (null when it had none or failed).
    static Json control(const std::string& method, const std::string& path, const Json& body = nullptr);
    static void reset() { control("POST", "/__fake/reset"); }
    static void route(const Json& r) { control("POST", "/__fake/route", r); }
    static void account(const Json& a) { control("POST", "/__fake/account", a); }
    // Requests seen since the last reset: [{host, method, path, session}].
    static Json requests() { return control("GET", "/__fake/requests"); }
    // What the publishing service was given: {images, attachments, notes, noteDrafts, drafts, tags}.
    static Json written() { return control("GET", "/__fake/substack"); }
    static void saved_list(const Json& items, int page_size) {
        control("POST", "/__fake/substack/saved", Json{{"items", items}, {"pageSize", page_size}});
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Images on a loopback port of their own, as the host downloads an article's
// media: a path answers its canned body, or stalls (reads the request and never
// answers until the server ends).
class ImageServer {
  public:
    ImageServer();
    ~ImageServer();
    ImageServer(const ImageServer&) = delete;
    ImageServer& operator=(const ImageServer&) = delete;
    bool ok() const { return fd_ >= 0; }
    void serve(const std::string& path, const std::string& content_type, const std::string& body);
    void stall(const std::string& path);
    std::string url(const std::string& path) const;
    // The paths asked for, in order.
    std::vector<std::string> requested() const;

  private:
    struct Answer {
        bool stall = false;
        std::string content_type, body;
    };
    void loop();
    void answer(int fd);
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requested_;
    std::vector<int> held_;
    std::thread thread_;
};

// What a driver thread sees of the running host.
class Driver {
  public:
    explicit Driver(fw::App app);
    ~Driver();
    fw::App& app() { return app_; }

    // Main's page has loaded and answers scripts.
    bool main_ready(Millis timeout = 60s);
    // The command as main's page invokes it: {ok, value} (value: the result, or
    // the rejection as text), none when no answer came in time.
    std::optional<Json> invoke(const std::string& command, const Json& args = Json::object(), Millis timeout = 60s);
    // From now on main's page hands every `event` it hears back to the test.
    void hear_in_main(const std::string& event);
    // Payloads of `event` that main's page heard so far, in order.
    std::vector<Json> heard(const std::string& event);
    // What main's page sent with {kind} through `send(kind, v)` of a script
    // run by eval_in_main (scripts may keep `send` for later), in order.
    std::vector<Json> sent(const std::string& kind);
    // Runs `js` in main's page; what it passes to `report(v)` comes back.
    std::optional<Json> eval_in_main(const std::string& js, Millis timeout = 30s);

  private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Json> messages;  // every "e2e-message" main's page sent
    };
    std::optional<Json> wait_message(const std::function<bool(const Json&)>& pick, Millis timeout);
    fw::App app_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    uint64_t listener_ = 0;
    uint64_t next_id_ = 1;
};

// What this process's clipboard holds for `target` ("text/html" …), read on
// GTK's thread while the caller waits; none when it holds none in time.
std::optional<std::string> clipboard_contents(const std::string& target, Millis timeout = 5s);

// Fresh per-user folders under /tmp for this process, or those of `root`
// when given (a second start on the first one's folders). Sets the
// environment the host reads (XDG folders, no session bus) before it starts.
std::string prepare_folders(std::optional<std::string> root = std::nullopt);

// Builds the host as `ivlo::run` does, on the real backend and without the
// desktop's facilities (tray, shortcuts, single instance), runs it on this
// thread and `script` on a driver thread; the app ends when `script` returns,
// or with 124 when `limit` passes first. Returns the loop's exit code.
int run_host(const std::function<void(Driver&)>& script, std::chrono::seconds limit = 150s);

// This test binary again as a child, running the one test `filter` on the same
// folders (`root`) and display; its exit code.
int run_child(const std::string& filter, const std::string& root);

}  // namespace svctest
