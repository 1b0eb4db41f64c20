// The real host run in the test's own process on the GTK backend under Xvfb,
// with a window manager: a driver thread plays the user (real clicks and keys
// through xdotool) and reads back what a page shows through the page's own
// bridge. The host's folders are a private sandbox made by `run_sandboxed`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fw/app.hpp"
#include "fw/types.hpp"
#include "support/shell.hpp"

namespace inprocess {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sandbox of this run (its config, data, cache, run and home folders).
const fs::path& sandbox();

// What a shell command prints on its standard output.
using support::run;

// `import -window root` into IVLO_TEST_SHOTS (or the working folder); the path.
std::string shot(const std::string& name);

// Polls `pred` every 100 ms until it holds or `timeout` passes.
template <class F>
bool wait_for(F&& pred, std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

class Host {
  public:
    fw::App app;

    // Builds and runs the host; `body` runs on a driver thread, and the host exits when it returns.
    void run_with(const std::function<void(Host&)>& body);

    bool visible(const std::string& label);
    // Evaluates `expr` (may be a promise) in the page of `label`; its JSON value.
    std::optional<fw::Json> probe(const std::string& label, const std::string& expr,
                                  std::chrono::milliseconds timeout = 3s);
    bool page_holds(const std::string& label, const std::string& expr);
    // The window's outer position on the screen, for real clicks into it.
    std::pair<int, int> origin(const std::string& label);
    // A real click at the centre of the page element `selector`.
    void click(const std::string& label, const std::string& selector);
    // A click through the page's own event, for controls another window may now cover on the screen.
    void press(const std::string& label, const std::string& selector);
    // The main page signs in as a user would have: its sync hands the host the token.
    void sign_in();
};

// Makes the sandbox, points the XDG folders and HOME at it, lets `prepare` add to
// it, starts openbox, runs the tests, and removes it all again.
int run_sandboxed(int argc, char** argv, const char* name,
                  const std::function<void(const fs::path& sandbox)>& prepare = {});

}  // namespace inprocess
