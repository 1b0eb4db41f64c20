// Shared pieces of the real-backend tests: an in-memory asset provider, a tiny
// loopback HTTP server, an app runner with a watchdog, and screen capture.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.hpp"
#include "fw/gtk.hpp"
#include "fw/runtime.hpp"

namespace gtktest {

using fw::Json;
using namespace std::chrono_literals;

class MemAssets : public fw::AssetProvider {
  public:
    void put(const std::string& path, std::string body, std::string type = "text/html",
             std::vector<std::pair<std::string, std::string>> headers = {}, int status = 200);
    fw::AssetResponse serve(const std::string& path) override;
    std::vector<std::string> requested() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, fw::AssetResponse> files_;
    std::vector<std::string> requested_;
};

// Serves fixed bodies on 127.0.0.1 at a random port. A held path answers only
// once released, which lets a test keep a page from painting as long as it likes.
class LoopbackServer {
  public:
    LoopbackServer();
    ~LoopbackServer();
    void route(const std::string& path, std::string body, std::string type = "text/html");
    void hold(const std::string& path);
    void release(const std::string& path);
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }
    // Paths of the requests seen so far (query kept).
    std::vector<std::string> requests() const;
    // Waits until `path` (query ignored) was requested and, when served is
    // true, answered.
    bool wait_for(const std::string& path, std::chrono::milliseconds limit, bool served = false) const;

  private:
    void accept_loop();
    void handle(int fd);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, std::pair<std::string, std::string>> routes_;
    std::map<std::string, bool> held_;
    std::vector<std::string> requests_;
    std::vector<std::string> served_;
    std::vector<std::thread> workers_;
};

// One application on the real backend. Pages end the run by invoking "report"
// with {v: ...}; the value lands in `reported`.
struct TestApp {
    std::shared_ptr<MemAssets> assets = std::make_shared<MemAssets>();
    std::optional<fw::Image> icon;
    // The web engine's folder under the (fresh) XDG data and cache folders.
    std::string data_folder_name = "Fw Test Data";
    // Outside pages' proxy and test authority (the web context takes them from
    // the first run of a process).
    std::string service_proxy, service_test_ca;
    std::vector<fw::WindowConfig> windows;
    std::function<bool(fw::Invoke&)> handler;
    std::function<void(fw::App&)> on_setup;
    // Registered with the application before it is built.
    std::vector<std::shared_ptr<fw::Facility>> facilities;
    std::function<void(fw::Window&, fw::WindowEvent&)> on_window_event;
    std::optional<Json> reported;
    std::vector<std::string> commands;  // every command that reached the host
    std::mutex mu;

    // Returns the loop's exit code: 0 after a report, 124 when the watchdog fired.
    int run(std::chrono::seconds limit = 60s);
};

// The markup of a page whose script body runs in an async function with
// `I` = the host bridge and `report(v)` at hand.
std::string app_page(const std::string& script, const std::string& head = "");

// The whole X screen as RGB rows; empty when the capture failed. With
// IVLO_TEST_SHOTS set to a folder a PNG copy named `name` is left there.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool ok() const { return width > 0; }
    std::array<int, 3> at(int x, int y) const;
};
Shot capture_screen(const std::string& name);

// Runs a command, returns its standard output (trimmed).
std::string run_command(const std::string& cmd);

// The X window id of the top-level window with this exact title, or 0.
unsigned long find_x_window(const std::string& title, std::chrono::milliseconds limit = 15s);

}  // namespace gtktest
