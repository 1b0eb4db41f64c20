// Serves an asset table over HTTP on 127.0.0.1 with the host's own serving
// step, so that a real browser loads the pages under the policy headers the
// host sends. Prints the port, then answers until its input closes.
//   csp_server fixture|app
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "context/asset_table.hpp"
#include "context/serve.hpp"

namespace ivlo::testing {
const AssetTable& fixture_assets();
}

namespace {

// Loops because one send may take only part of the data; off marks how far it got. MSG_NOSIGNAL
// turns a peer that hung up into an error return, where SIGPIPE would end the whole process.
bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void answer(int fd, ivlo::AssetServer& server) {
    std::string req;
    char buf[4096];
    // Stops at the blank line that ends the request head. The size is tested before each read, so
    // a head without that line can grow to just under 65536 + 4096 bytes before its first line is
    // parsed anyway.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    // With no space at all sp1 + 1 wraps to 0, and the second search finds nothing either, so both
    // tests agree on a malformed line.
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string method = req.substr(0, sp1), target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    fw::AssetResponse r = server.serve(target);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Error") + "\r\n";
    head += "Content-Type: " + r.mime_type + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // One request per connection: main closes the socket as soon as answer returns.
    head += "Cache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    // HEAD gets the same head as GET, Content-Length included, but no body.
    if (send_all(fd, head) && method != "HEAD") send_all(fd, r.body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "fixture") && std::strcmp(argv[1], "app"))) {
        std::fprintf(stderr, "usage: csp_server fixture|app\n");
        return 2;
    }
    const ivlo::AssetTable& table =
        std::strcmp(argv[1], "app") == 0 ? ivlo::embedded_assets() : ivlo::testing::fixture_assets();
    ivlo::AssetServer server(table);

    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads the choice back into addr
    // for printing.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("csp_server");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    // Standard output is fully buffered when it is a pipe, so without the flush the reader would
    // wait for the port forever.
    std::fflush(stdout);

    // Ends when the test closes our input (or dies), so no server outlives it.
    pollfd fds[2] = {{ls, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the listening socket, and on any event: a hang-up ends the loop just as
        // readable input does.
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            int c = ::accept(ls, nullptr, nullptr);
            if (c < 0) continue;
            answer(c, server);
            ::close(c);
        }
    }
    ::close(ls);
    return 0;
}
