// What both ends of a hand-over share: the log target, the socket address and errno texts.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fw::instance_socket {

constexpr const char* kTarget = "fw::single_instance";

inline std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

inline sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

}  // namespace fw::instance_socket
