/*
 * Reads a command's output through a pipe, piece by piece; if the pipe can't be opened, the result
 * is empty.
 */
#include "support/shell.hpp"

#include <cstdio>
#include <memory>

namespace support {

std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
}

}  // namespace support
