// fw::http::Client over libcurl. Only http and https are enabled, for the first
// request and every redirect, so a redirect to file: or any other scheme fails
// inside libcurl before anything is read.
#include <curl/curl.h>

#include <mutex>

#include "fw/ascii.hpp"
#include "fw/http.hpp"

namespace fw::http {
namespace {

// Each transfer passes through here first. call_once makes concurrent first callers wait until the
// global set-up has finished, and later calls cost almost nothing.
void curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl could not be initialised");
    });
}

// Also strips the CR LF that libcurl leaves on a header line. The result is a view into the
// caller's buffer, so it must be copied to be kept.
std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// State of one perform() call, reached by the static callbacks through their void pointer. The two
// flags record why on_body stopped a transfer, since libcurl reports both cases as the same write
// error.
struct Transfer {
    Response response;
    uint64_t limit = 0;  // bytes this response may still take
    bool over = false;
    bool refused_status = false;
    bool any_status = false;  // the body is read whatever the status

    bool status_ok() const { return response.status >= 200 && response.status <= 299; }

    // libcurl passes one header line at a time, without a terminating NUL. Any return value other
    // than size * n would abort the transfer, so lines that cannot be parsed are still reported as
    // consumed.
    static size_t on_header(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Transfer*>(self_);
        std::string_view line(data, size * n);
        if (line.substr(0, 5) == "HTTP/") {
            // Each response (interim, redirect, final) starts afresh.
            self->response.status = 0;
            self->response.content_type.reset();
            size_t sp = line.find(' ');
            // For "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11, so at least 12
            // characters are needed. Without three digits the status stays 0, which status_ok()
            // rejects.
            if (sp != std::string_view::npos && line.size() >= sp + 4) {
                long code = 0;
                for (size_t i = sp + 1; i < sp + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') return size * n;
                    code = code * 10 + (line[i] - '0');
                }
                self->response.status = code;
            }
            return size * n;
        }
        constexpr std::string_view kName = "content-type:";
        if (!self->response.content_type && line.size() >= kName.size()) {
            bool match = true;
            for (size_t i = 0; i < kName.size() && match; ++i) match = ascii_lower(line[i]) == kName[i];
            if (match) self->response.content_type = std::string(trim_ows(line.substr(kName.size())));
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Transfer*>(self_);
        size_t len = size * n;
        if (!self->any_status && !self->status_ok()) {
            self->refused_status = true;
            return 0;
        }
        // A chunk is taken whole or not at all, so the body never outgrows the limit: with limit
        // 10 and 8 bytes held, 2 more fit, but 3 end the transfer.
        if (self->response.body.size() + len > self->limit) {
            self->over = true;
            return 0;
        }
        self->response.body.append(data, len);
        return len;
    }
};

}  // namespace

Client::Client(ClientOptions options) : options_(options) {}

Result<Response> Client::get(const std::string& url) { return perform(url, nullptr, nullptr); }

Result<Response> Client::post(const std::string& url, const Headers& headers, const std::string& body) {
    return perform(url, &headers, &body);
}

// A non-null body selects POST, which also turns off redirects and keeps the body of any status; a
// GET follows redirects and keeps only 2xx bodies.
Result<Response> Client::perform(const std::string& url, const Headers* headers, const std::string* body) {
    curl_ready();
    CURL* h = curl_easy_init();
    if (!h) return Error("could not start an HTTP request");
    curl_slist* list = nullptr;
    if (headers)
        for (const auto& [name, value] : *headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    Transfer t;
    t.any_status = body != nullptr;
    // The test keeps the unsigned subtraction from wrapping. With a client bound of 100, 70 used
    // and a response bound of 50, this response may take 30.
    const uint64_t left = options_.max_client_bytes > used_ ? options_.max_client_bytes - used_ : 0;
    t.limit = std::min(options_.max_response_bytes, left);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, body ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    // Refuses early when the server announces a larger size. libcurl reads 0 as no limit, so
    // on_body's own check must stay.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes, so body must outlive the transfer; the explicit size
        // lets it contain NULs.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    // The handle refers to the header list, so it goes first.
    curl_easy_cleanup(h);
    curl_slist_free_all(list);
    used_ += t.response.body.size();
    // Must come before the rc check: on_body's refusal makes rc an error, yet the caller should
    // get the status with an empty body.
    if (t.refused_status) {
        t.response.body.clear();
        return std::move(t.response);
    }
    if (t.over || rc == CURLE_FILESIZE_EXCEEDED) return Error("the response is larger than its bound");
    if (rc != CURLE_OK) return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    if (!t.any_status && !t.status_ok()) t.response.body.clear();
    return std::move(t.response);
}

}  // namespace fw::http
