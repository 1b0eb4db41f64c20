// The URL and file opener: hands outside addresses to the system's default
// handler and shows files in the file manager. Its page script sends links
// that would open a new window (target "_blank", or Ctrl or Shift held) to
// the system handler instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fw/app.hpp"

namespace fw {

class Opener : public Facility {
  public:
    std::string name() const override { return "opener"; }
    bool handle(const std::string& command, Invoke& inv) override;
    std::string page_script() const override;

    // The system's default handler for the URL's scheme. Main thread or not.
    virtual Status open_url(const std::string& url) = 0;
    // Shows the items selected in the file manager. Absolute, existing paths.
    virtual Status reveal_items(const std::vector<std::string>& paths) = 0;
};

// GIO's default handlers and the file manager's D-Bus interface, falling back
// to opening the containing folder when no file manager answers.
std::shared_ptr<Opener> make_system_opener();

}  // namespace fw
