// What the service tests look for on every side: the fakes' requests, the
// session view signed in, and the host's own windows on the screen.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "host.hpp"
#include "service_host.hpp"

namespace svctest {

// Requests the fakes saw since the last reset: those of `path` (any when
// none), with or without a session cookie as asked, to `host` when given.
inline size_t count_requests(const std::optional<std::string>& path, std::optional<bool> session = std::nullopt,
                             const std::optional<std::string>& host = std::nullopt) {
    size_t n = 0;
    Json all = ServiceFakes::requests();
    for (const auto& r : all.is_array() ? all : Json::array())
        n += (!path || r.value("path", "") == *path) && (!session || r.value("session", false) == *session) &&
             (!host || r.value("host", "") == *host);
    return n;
}

// What the user does in the session view (made already): signs in, and lands
// on the home page.
inline void sign_in(Driver& d) {
    auto view = d.app().get_window("ivlo-substack");
    ASSERT_TRUE(view);
    size_t before = count_requests("/home", true);
    ASSERT_TRUE(view->navigate("https://substack.com/sign-in?as=ann").ok());
    ASSERT_TRUE(hosttest::eventually([&] { return count_requests("/home", true) > before; }, 30s));
}

// This process's mapped window of that title.
inline std::optional<hosttest::TopWindow> mapped_titled(hosttest::Screen& screen, const std::string& title) {
    for (const auto& w : screen.windows_of(getpid()))
        if (w.mapped && w.title == title) return w;
    return std::nullopt;
}

}  // namespace svctest
