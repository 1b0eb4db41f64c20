// Every unit test gets its own config and data folders and a session bus
// address that answers nothing, so no test reaches the user's home, keyring
// or desktop, and no test sees another's files.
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
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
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
