// Facilities the host reaches by type. Each platform service is one facility
// with a fixed name; its commands travel as "plugin:<name>|<command>".
#pragma once

#include <string>
#include <vector>

#include "fw/app.hpp"

namespace fw {

class Autostart : public Facility {
  public:
    std::string name() const override { return "autostart"; }
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
    // "enable", "disable" and "is_enabled", answered from a worker.
    bool handle(const std::string& command, Invoke& inv) override;
};

class DeepLinks : public Facility {
  public:
    std::string name() const override { return "deep-link"; }
    // Registers `scheme` for the current user.
    virtual Status register_scheme(const std::string& scheme) = 0;
    // The links the process was started with, or the last ones handed over.
    virtual Result<std::vector<std::string>> current() = 0;
    // A second start's arguments: acts only on [program, URL of a registered
    // scheme], which becomes the current list and is emitted as "deep-link://new-url".
    virtual void handle_args(const App& app, const std::vector<std::string>& args) = 0;
};

}  // namespace fw
