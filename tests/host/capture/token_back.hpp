// The main page has no account in these tests, so its first sync takes the token out of the
// state. It is put back as a main page that signed in would hand it over.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host.hpp"

namespace hosttest {

inline void hand_token_back(const std::filesystem::path& state, HostProcess& host) {
    using nlohmann::json;
    auto read_state = [&] {
        std::ifstream in(state);
        return json::parse(in, nullptr, false);
    };
    ASSERT_TRUE(eventually(
        [&] {
            json j = read_state();
            return j.is_object() && !j.contains("refreshToken");
        },
        20s))
        << host.log();
    json st = read_state();
    st["refreshToken"] = "fake-token";
    std::ofstream(state.string() + ".tmp") << st.dump(2);
    std::filesystem::rename(state.string() + ".tmp", state);
}

}  // namespace hosttest
