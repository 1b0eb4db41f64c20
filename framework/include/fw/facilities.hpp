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
};

class DeepLinks : public Facility {
public:
    std::string name() const override { return "deep-link"; }
    // Registers `scheme` for the current user.
    virtual Status register_scheme(const std::string& scheme) = 0;
    // The links the process was started with.
    virtual Result<std::vector<std::string>> current() = 0;
};

}  // namespace fw
