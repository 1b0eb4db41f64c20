// Article image downloads against a loopback HTTP server: what becomes a data
// URL, and every refusal (schemes, types, sizes, redirects, a stalled server).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "substack_media.hpp"
#include "x_article.hpp"

namespace ivlo {
namespace {

// Answers each path with a canned raw response; "stall" accepts and never answers.
class LoopbackServer {
  public:
    // Routes map a request path to the raw bytes sent back, status line and headers included. By
    // the time the constructor returns, the server accepts connections.
    explicit LoopbackServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
        // reads it back. Test processes running side by side do not collide on a fixed port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Listening starts before the thread does, so a client that connects at once is queued and
        // not refused.
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the constructor's body, when the members declared after accepter_ are already
        // built and fd_ is set. The thread uses them straight away.
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        // The order matters. The flag ends the accept loop and any stalled worker; the accepter is
        // joined next because it appends to workers_; only then can the list be walked and the
        // socket closed.
        stop_ = true;
        accepter_.join();
        for (auto& t : workers_) t.join();
        close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy of all requests so far, joined in the order in which they were fully
    // received. Tests compare positions in it to learn the order of downloads.
    std::string requests() {
        std::lock_guard lk(mu_);
        return seen_;
    }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit brings the loop back to check stop_. A plain accept would block the
            // destructor until another client came.
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            // Each connection has its own thread, so a stalled one does not hold up the others.
            // Until it is joined, only the accept thread touches workers_.
            if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        // One recv may bring just part of the headers, so reading goes on to the blank line. A
        // closed or failed connection ends it, and what has arrived is used.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // A request with a body is kept whole.
        if (size_t cl = req.find("Content-Length: "); cl != std::string::npos) {
            // The full size is the header length with its blank line plus the announced body. The
            // 16 skips "Content-Length: ", and stoul stops at the line end, so a "{}" body adds 2.
            size_t want = req.find("\r\n\r\n") + 4 + std::stoul(req.substr(cl + 16));
            while (req.size() < want) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
        }
        {
            // The request is recorded before the answer goes out, so a test that has its answer
            // will find the request in requests().
            std::lock_guard lk(mu_);
            seen_ += req;
        }
        size_t sp = req.find(' ');
        // The path lies between the first two spaces: in "GET /png HTTP/1.1" these are at 3 and 8,
        // which gives 4 characters, "/png". A request without a space gives an empty path.
        std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        auto it = routes_.find(path);
        std::string answer = it == routes_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second;
        // The connection is held open in silence until the server is destroyed, so the client has
        // to give up by its own timeout.
        if (answer == "stall") {
            while (!stop_) usleep(10000);
        } else {
            (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        // One request is served per connection, and closing marks the end of a body sent without a
        // length.
        close(c);
    }
    std::map<std::string, std::string> routes_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::string seen_;
};

// Each line in headers must bring its own "\r\n", because Content-Length is appended directly
// behind it. The length is computed from the body, so the two agree.
std::string ok(const std::string& headers, const std::string& body, const char* status = "200 OK") {
    return std::string("HTTP/1.1 ") + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The auto-add exchange's requests: the answer's body whatever its status, and no redirect followed.
TEST(HostHttp, APostSendsItsHeadersAndBodyAndTakesTheAnswerAsItIs) {
    LoopbackServer server({{"/claim", ok("", R"({"enabled":true,"retryAfterMs":61000})", "429 Too Many Requests")},
                           {"/moved",
                            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /claim\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n"}});
    fw::http::Client client;
    const fw::http::Client::Headers headers = {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}};
    auto r = client.post(server.url("/claim"), headers, "{}");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // A 429 is still a successful Result; the caller reads the status and body itself.
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, R"({"enabled":true,"retryAfterMs":61000})");
    const std::string seen = server.requests();
    EXPECT_NE(seen.find("POST /claim HTTP/1.1\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nAuthorization: Bearer t0ken\r\n"), std::string::npos);
    EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // The body follows the blank line directly, with nothing added after it.
    EXPECT_TRUE(seen.ends_with("\r\n\r\n{}")) << seen;

    auto moved = client.post(server.url("/moved"), headers, "{}");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->status, 307);
    const std::string after = server.requests();
    // The log still holds the first test post, so a count of 1 means /moved led to no further
    // request to /claim.
    size_t claims = 0;
    for (size_t at = after.find("POST /claim"); at != std::string::npos; at = after.find("POST /claim", at + 1))
        ++claims;
    EXPECT_EQ(claims, 1u) << "the redirect was not followed with the token";
}

TEST(SubstackMedia, Base64IsTheStandardPaddedAlphabet) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of each literal, so the zero byte in the fourth case is
    // encoded as well: ff fe fd gives "//79" and 00 gives "AA==". Without it the string would end
    // at the zero.
    const std::pair<std::string_view, std::string_view> cases[] = {{""sv, ""sv},
                                                                   {"f"sv, "Zg=="sv},
                                                                   {"fo"sv, "Zm8="sv},
                                                                   {"foo"sv, "Zm9v"sv},
                                                                   {"\xff\xfe\xfd\x00"sv, "//79AA=="sv},
                                                                   {"\xfb\xff"sv, "+/8="sv}};
    for (auto [in, want] : cases) EXPECT_EQ(base64_standard(std::string(in)), want);
}

TEST(SubstackMedia, OnlyAnImageTypeWithoutParametersIsKept) {
    using O = std::optional<std::string>;
    struct Case {
        O header, fallback, want;
    };
    // The type is cut at the semicolon and lower-cased, so "image/PNG; charset=binary" gives
    // "image/png". What remains must be image/ with a subtype of plain characters. The fallback
    // serves for a header that is absent or unreadable, and does not rescue one that names another
    // type.
    const Case cases[] = {
        {"image/png", O{}, "image/png"},
        {"image/PNG; charset=binary", O{}, "image/png"},
        {O{}, "image/webp", "image/webp"},
        {O{}, O{}, O{}},                              // the octet-stream default is no image
        {"image/p\x80ng", "image/gif", "image/gif"},  // not plain ASCII: the record's type
        {"", "image/png", O{}},                       // an empty header is still the header
        {"text/html", "image/png", O{}},
        {"image/", O{}, O{}},
        {"image/svg+xml", O{}, "image/svg+xml"},
        {"image/png\"><script>", O{}, O{}},
        {"image/png,text/html", O{}, O{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(image_media_type(c.header, c.fallback), c.want)
            << c.header.value_or("(none)") << " / " << c.fallback.value_or("(none)");
}

TEST(SubstackMedia, DownloadsBecomeDataUrlsAndEveryRefusalIsNothing) {
    // 3000 bytes exceed the 2048 allowed below, while the other bodies are far under it.
    const std::string big(3000, 'x');
    // Both large routes exceed the limit. /big announces its size, but /big-unsized has no
    // Content-Length, so there the excess shows only while the body is being read.
    LoopbackServer server({
        {"/png", ok("Content-Type: image/png\r\n", "abc")},
        {"/params", ok("Content-Type: image/png; charset=binary\r\n", "abc")},
        {"/untyped", ok("", "abc")},
        {"/html", ok("Content-Type: text/html\r\n", "<p>")},
        {"/empty", ok("Content-Type: image/gif\r\n", "", "204 No Content")},
        {"/missing", ok("Content-Type: image/png\r\n", "nope", "404 Not Found")},
        {"/broken", ok("Content-Type: image/png\r\n", "nope", "500 Internal Server Error")},
        {"/hop", "HTTP/1.1 302 Found\r\nLocation: /png\r\nContent-Length: 0\r\n\r\n"},
        {"/to-file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n"},
        {"/big", ok("Content-Type: image/png\r\n", big)},
        {"/big-unsized", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + big},
        {"/stall", "stall"},
    });
    fw::http::ClientOptions opts;
    opts.max_response_bytes = 2048;
    // The short limit lets the stalled route fail after half a second.
    opts.total_timeout = std::chrono::milliseconds(500);
    struct Case {
        std::string url;
        std::optional<std::string> mime;
        std::string want;  // the data URL, or "nothing"
    };
    // "YWJj" is the base64 of "abc". An empty 204 body is still an image, with nothing after the
    // comma. A redirect to another http path is followed, but one to a file address is not. The
    // last four addresses are refused although three of them bring an image type.
    const Case cases[] = {
        {server.url("/png"), std::nullopt, "data:image/png;base64,YWJj"},
        {server.url("/params"), std::nullopt, "data:image/png;base64,YWJj"},
        {server.url("/untyped"), "image/webp", "data:image/webp;base64,YWJj"},
        {server.url("/untyped"), std::nullopt, "nothing"},
        {server.url("/html"), "image/png", "nothing"},
        {server.url("/empty"), std::nullopt, "data:image/gif;base64,"},
        {server.url("/missing"), std::nullopt, "nothing"},
        {server.url("/broken"), std::nullopt, "nothing"},
        {server.url("/hop"), std::nullopt, "data:image/png;base64,YWJj"},
        {server.url("/to-file"), std::nullopt, "nothing"},
        {server.url("/big"), std::nullopt, "nothing"},
        {server.url("/big-unsized"), std::nullopt, "nothing"},
        {server.url("/stall"), std::nullopt, "nothing"},
        {"data:image/png;base64,YWJj", std::nullopt, "nothing"},
        {"file:///etc/hostname", "image/png", "nothing"},
        {"ftp://127.0.0.1/x.png", "image/png", "nothing"},
        {"not a url", "image/png", "nothing"},
    };
    for (const auto& c : cases) {
        // Each case has a new client, so nothing that a client counts carries over to the next.
        fw::http::Client client(opts);
        auto got = download_image_data_url(client, PendingMedia{c.url, c.mime});
        EXPECT_EQ(got ? got->first : "nothing", c.want) << c.url;
        // The pair's second member is the bare media type, and it must match the one written into
        // the data URL up to the comma.
        if (got) EXPECT_EQ("data:" + got->second + ";base64,", got->first.substr(0, got->first.find(',') + 1));
    }
    // The log covers all the downloads above, so none of them sent a cookie.
    EXPECT_EQ(server.requests().find("Cookie:"), std::string::npos);
}

TEST(SubstackMedia, OneClientsDownloadsShareTheirByteBound) {
    const std::string body(600, 'y');
    LoopbackServer server({{"/a", ok("Content-Type: image/png\r\n", body)}});
    fw::http::ClientOptions opts;
    // One body of 600 bytes fits in 1000, but two make 1200. The second download therefore fails
    // on the same client, and a new client starts again from zero.
    opts.max_client_bytes = 1000;
    fw::http::Client client(opts);
    EXPECT_TRUE(download_image_data_url(client, PendingMedia{server.url("/a"), std::nullopt}));
    EXPECT_FALSE(download_image_data_url(client, PendingMedia{server.url("/a"), std::nullopt}));
    fw::http::Client fresh(opts);
    EXPECT_TRUE(download_image_data_url(fresh, PendingMedia{server.url("/a"), std::nullopt}));
}

TEST(SubstackMedia, XReferencesAreFilledOnlyWhenTheyLackAnInlineImage) {
    LoopbackServer server({{"/png", ok("Content-Type: image/png\r\n", "abc")}});
    fw::http::Client client;
    // With inline data present the reference comes back unchanged, its image/gif included,
    // although the server would have said image/png.
    XArticleMediaRef both{server.url("/png"), "data:x", "image/gif", "alt"};
    EXPECT_EQ(fetch_x_article_media(client, both), both);
    // An empty inline string still counts as present, so the reference is returned as it is. A
    // reference with neither an address nor inline data gives nothing.
    XArticleMediaRef empty_inline{std::nullopt, "", std::nullopt, std::nullopt};
    EXPECT_EQ(fetch_x_article_media(client, empty_inline), empty_inline);
    EXPECT_EQ(fetch_x_article_media(client, XArticleMediaRef{}), std::nullopt);
    // The served type replaces the recorded image/gif, while the address and the text are kept.
    XArticleMediaRef by_url{server.url("/png"), std::nullopt, "image/gif", "a b"};
    EXPECT_EQ(fetch_x_article_media(client, by_url),
              (XArticleMediaRef{server.url("/png"), "data:image/png;base64,YWJj", "image/png", "a b"}));
    // The first and last positions are equal only if the path occurs once, so the reference that
    // already had inline data caused no request.
    EXPECT_EQ(server.requests().find("/png"), server.requests().rfind("/png"));  // one request only
}

// The composer's images: the cover first, then the media in order, one at a time;
// what cannot be had is left out and an emptied list becomes absent.
TEST(SubstackMedia, TheComposersImagesKeepTheirOrderAndLoseOnlyWhatFails) {
    // /b is left out on purpose: the server answers 404 for a path it does not know.
    LoopbackServer server({{"/cover", ok("Content-Type: image/png\r\n", "c")},
                           {"/a", ok("Content-Type: image/png\r\n", "a")},
                           {"/c", ok("Content-Type: image/gif\r\n", "cc")}});
    fw::http::Client client(media_client_options());
    XArticlePreparePayload p{"T", "B", XArticleMediaRef{server.url("/cover"), {}, {}, "cov"},
                             std::vector{XArticleMediaRef{server.url("/a"), {}, {}, "A"},
                                         XArticleMediaRef{server.url("/b"), {}, "image/png", "B"},  // 404
                                         XArticleMediaRef{server.url("/c"), {}, {}, "C"}}};
    // The payload is changed in place: the references that succeed are filled and the failed one
    // is removed.
    resolve_x_article_media(client, p);
    ASSERT_TRUE(p.cover);
    EXPECT_EQ(*p.cover, (XArticleMediaRef{server.url("/cover"), "data:image/png;base64,Yw==", "image/png", "cov"}));
    ASSERT_TRUE(p.media);
    EXPECT_EQ(*p.media,
              (std::vector{XArticleMediaRef{server.url("/a"), "data:image/png;base64,YQ==", "image/png", "A"},
                           XArticleMediaRef{server.url("/c"), "data:image/gif;base64,Y2M=", "image/gif", "C"}}));
    // Since a request is logged on arrival, these positions give the order of the downloads. /b
    // was asked for and failed, and /c still followed it.
    const std::string seen = server.requests();
    EXPECT_LT(seen.find("GET /cover "), seen.find("GET /a "));
    EXPECT_LT(seen.find("GET /a "), seen.find("GET /b "));
    EXPECT_LT(seen.find("GET /b "), seen.find("GET /c "));

    // The cover fails, and so do both list entries, one with a 404 and one for want of an address.
    // The cover and the whole list then become absent, and no empty list is left behind.
    XArticlePreparePayload gone{"T", "B", XArticleMediaRef{server.url("/b"), {}, {}, {}},
                                std::vector{XArticleMediaRef{server.url("/b"), {}, {}, {}}, XArticleMediaRef{}}};
    resolve_x_article_media(client, gone);
    EXPECT_FALSE(gone.cover);
    EXPECT_FALSE(gone.media);
}

}  // namespace
}  // namespace ivlo
