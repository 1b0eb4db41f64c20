// A small HTTP client for the host's own traffic (article images, the auto-add
// exchange): plain libcurl run on the calling thread, with no cookie store and no
// headers of its own. Every request is bounded: schemes (redirects included),
// connect and total time, and bytes per response and per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fw/result.hpp"

namespace fw::http {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
    uint64_t max_response_bytes = 20u << 20;
    // Over every response this client reads; the excess fails the request that passes it.
    uint64_t max_client_bytes = 64u << 20;
    long max_redirects = 5;
};

struct Response {
    long status = 0;
    // The first Content-Type header of the final response, its value as sent (outer white space trimmed).
    std::optional<std::string> content_type;
    // Read only for a 2xx status (get), for any status (post).
    std::string body;
};

class Client {
  public:
    explicit Client(ClientOptions options = {});
    // One GET of an http or https URL. Fails on transport errors, refused schemes,
    // time-outs and bodies over a bound; a non-2xx status is a response without a body.
    Result<Response> get(const std::string& url);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // One POST of `body` with `headers`. Redirects are not followed (the answer is
    // the redirect itself), and the body is read whatever the status.
    Result<Response> post(const std::string& url, const Headers& headers, const std::string& body);
    uint64_t bytes_read() const { return used_; }

  private:
    Result<Response> perform(const std::string& url, const Headers* headers, const std::string* body);
    ClientOptions options_;
    uint64_t used_ = 0;
};

}  // namespace fw::http
