// Every test gets its own config and data folders, so that no test reaches the
// user's home and no test sees another's files. Unless the test's command line
// set a session bus up (a private one, or none at all), the bus address answers
// nothing, so that no test reaches the user's keyring or desktop either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class Sandbox : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        char tmpl[] = "/tmp/ivlo-unit-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root_ = tmpl;
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
#ifndef IVLO_SANDBOX_KEEPS_BUS
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
#endif
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Sandbox);
    return true;
}();

}  // namespace
