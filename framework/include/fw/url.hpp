// Absolute URLs as the WHATWG URL Standard's basic URL parser reads them (no base URL, no
// state override), kept with their normalised serialization. Hosts use this to check where a
// page may navigate (scheme, host, port, origin) and to print the text that was checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

class Url {
  public:
    // nullopt wherever the URL Standard's parser returns failure; validation errors that do not
    // fail are not reported. Input is UTF-8; ill-formed sequences read as U+FFFD.
    static std::optional<Url> parse(std::string_view input);

    // The URL serializer's output; parsing it again gives the same URL.
    const std::string& href() const { return href_; }

    std::string scheme() const { return scheme_; }      // lower case, without ':'
    std::string username() const { return username_; }  // percent-encoded
    std::string password() const { return password_; }  // percent-encoded
    // Serialized host: a domain in ASCII, "1.2.3.4", "[::1]" or an opaque host; empty when
    // the host is null or the empty host.
    std::string host() const { return host_.value_or(std::string()); }
    // Null when absent or the scheme's default port (http:80 gives nullopt).
    std::optional<uint16_t> port() const { return port_; }
    std::string pathname() const { return path_; }
    std::string search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }
    std::string hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }
    // Serialized origin: "scheme://host[:port]" for http(s), ws(s) and ftp, the inner URL's
    // origin for blob:http(s), and "null" (an opaque origin) for everything else, file included.
    std::string origin() const;

    bool is_special() const;                               // http, https, ws, wss, ftp or file
    bool has_opaque_path() const { return opaque_path_; }  // "mailto:a@b", "ivlo:path"

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    Url() = default;
    std::string scheme_, username_, password_;
    std::optional<std::string> host_;
    std::optional<uint16_t> port_;
    std::string path_;  // serialized: the opaque path, or "/" + segments joined by "/"
    std::optional<std::string> query_, fragment_;
    bool opaque_path_ = false;
    std::string href_;
};

}  // namespace fw
