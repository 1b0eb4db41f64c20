// The updater over libcurl: the manifest request, the package download and
// the hand-over to the install and the relaunch.
#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "fw/ascii.hpp"
#include "fw/fs.hpp"
#include "fw/runtime.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"
#include "fw/updater.hpp"
#include "fw/url.hpp"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::updater";

// Runs the process-wide setup once, even when several threads start their first request together.
void curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl could not be initialised");
    });
}

// Only the line is folded to lower case, so the prefix must be passed in lower case.
bool ascii_iequals_prefix(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(line[i]) != prefix[i]) return false;
    return true;
}

// One GET, its body kept in memory up to a bound.
struct Fetch {
    std::string url;
    std::string accept;
    std::string user_agent;
    // Borrowed, like on_chunk: both must stay alive until run() returns.
    const UpdaterOptions* options = nullptr;
    // Limits the total time of the small files. The package download leaves it off, as a large
    // transfer may rightly take long, and is ended by the stall limit instead.
    bool whole_timeout = false;
    // Applies to the announced length as well as to the bytes that really arrive.
    uint64_t max_bytes = 0;
    std::string status_failure;  // text before the status of a refused request
    std::string too_large;       // text of a body over the bound
    const ChunkCallback* on_chunk = nullptr;

    // From here on the fields are results, filled by the callbacks during run(). A Fetch serves
    // one request: body and abort_reason are not reset.
    long status = 0;
    std::optional<uint64_t> length;
    std::string body;
    // Non-empty when a callback stopped the transfer; run() then reports this text in place of
    // curl's own error.
    std::string abort_reason;

    bool status_ok() const { return status >= 200 && status <= 299; }

    // curl hands over one header line per call, without a terminating zero. Returning anything but
    // the size received makes curl abort.
    static size_t on_header(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Fetch*>(self_);
        std::string_view line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response (after a redirect or an interim one) starts afresh.
            self->length.reset();
            self->status = 0;
            size_t sp = line.find(' ');
            // The code needs a space and three characters: "HTTP/2 200" has its space at 6 and is
            // exactly 6 + 4 long. Otherwise status stays 0, which counts as refused.
            if (sp != std::string_view::npos && line.size() >= sp + 4) {
                std::string code(line.substr(sp + 1, 3));
                self->status = std::strtol(code.c_str(), nullptr, 10);
            }
        } else if (ascii_iequals_prefix(line, "content-length:")) {
            // 15 is the length of "content-length:".
            self->length = updater::parse_content_length(line.substr(15));
        } else if (line.empty() && self->status_ok() && self->length && *self->length > self->max_bytes) {
            // The blank line ends the headers, so status and length are both final here and an
            // oversized body is refused before any of it is loaded. Redirects are not judged,
            // since their status is not 2xx.
            self->abort_reason = self->too_large;
            return 0;
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Fetch*>(self_);
        size_t len = size * n;
        // An error page is neither kept nor counted as progress; the first piece of it ends the
        // transfer.
        if (!self->status_ok()) {
            self->abort_reason = fmt::format("{}{}", self->status_failure, self->status);
            return 0;
        }
        // Tested before appending, so body never grows past max_bytes, even when the server
        // announced no length or a wrong one.
        if (self->body.size() + len > self->max_bytes) {
            self->abort_reason = self->too_large;
            return 0;
        }
        self->body.append(data, len);
        // Called on the thread that is in run(), with the size of this piece and not a running
        // total. The length is empty when none was announced.
        if (self->on_chunk && *self->on_chunk) (*self->on_chunk)(len, self->length);
        return len;
    }

    // Blocks until the transfer ends. Both curl objects are released before the outcome is judged,
    // so no return after the transfer leaks them.
    Status run() {
        curl_ready();
        CURL* h = curl_easy_init();
        if (!h) return Error("could not start an HTTP request");
        // curl keeps a pointer to this buffer, so it must live until the handle is cleaned up. It
        // stays empty when curl has no detailed text.
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + accept).c_str());
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps curl from using signals for its timeouts, which would be unsound in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Only TLS, also after redirects: no plain, file or other schemes.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options->ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options->connect_timeout.count()));
        if (whole_timeout)
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options->manifest_timeout.count()));
        // Together with the next option: a transfer that averages below 1 byte per second for the
        // stall time is ended. The time is at least 1, because 0 would turn the check off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<int64_t>(1, options->stall_timeout.count())));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Fetch::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Fetch::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        // Comes before rc, because curl reports a callback's abort merely as a write error.
        if (!abort_reason.empty()) return Error(abort_reason);
        if (rc != CURLE_OK) return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        // Needed besides the check in on_body: a refused response without a body never calls that
        // one.
        if (!status_ok()) return Error(fmt::format("{}{}", status_failure, status));
        return ok();
    }
};

// Resolves symbolic links too, so an install replaces the program itself and not a link to it. A
// path that cannot be resolved is returned as given.
std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The updater of one app. HttpUpdater::for_app fills the fields before handing it out; the
// requests borrow options from it, so it must outlive a running check or download.
class HttpAppUpdater : public AppUpdater {
  public:
    UpdaterOptions options;
    std::vector<std::string> endpoints;
    updater::PublicKey key;
    updater::Version current;
    std::string current_text, product, user_agent, executable;
    std::vector<std::string> launch_args, schemes;
    App app;
    // May be null; then newest_seen alone holds the newest time, and it is lost when this object
    // goes.
    std::shared_ptr<ManifestRecord> record;
    // The newest manifest time seen by this updater when no record keeps it.
    std::optional<uint64_t> newest_seen;

    // The settings common to the manifest and its signature. The result points at this object's
    // options.
    Fetch small_fetch(const std::string& url, const char* accept, std::string status_failure, std::string too_large) {
        Fetch f;
        f.url = url;
        f.accept = accept;
        f.user_agent = user_agent;
        f.options = &options;
        f.whole_timeout = true;
        f.max_bytes = options.max_manifest_bytes;
        f.status_failure = std::move(status_failure);
        f.too_large = std::move(too_large);
        return f;
    }

    // The manifest only once its signature verified and it is not older than the
    // record allows; its time then raises the record (never past the clock, so a
    // manifest dated ahead cannot lock out the real ones).
    Result<std::optional<Update>> accept_manifest(const std::string& body, const std::string& minisig) {
        // Verified over the raw bytes before any of them is parsed, so unsigned JSON never reaches
        // parse_manifest.
        FW_TRY_ASSIGN(std::string comment, updater::verify_signature(key, body, minisig, updater::Signed::Manifest));
        std::optional<uint64_t> newest = newest_seen;
        if (record) {
            auto kept = record->newest_accepted(app);
            // An unreadable record refuses the manifest; going on would drop the limit on how old
            // it may be.
            if (!kept.ok())
                return Error("the newest accepted release manifest could not be read: " + kept.error().text);
            newest = *kept;
        }
        FW_TRY_ASSIGN(uint64_t published, updater::check_manifest(comment, product, newest));
        // Parsed before the record is raised, so a signed but malformed manifest leaves no trace
        // in it.
        FW_TRY_ASSIGN(auto offer, updater::parse_manifest(body, current, current_text, updater::platform_key()));
        const uint64_t now = now_unix_ms() / 1000;
        // Published 2000 with the clock at 1000 is kept as 1000; genuine manifests dated after
        // that still pass.
        const uint64_t kept = std::min(published, now);
        // The time only rises: an older manifest within the allowed window is used but does not
        // lower it.
        if (!newest || kept > *newest) {
            newest_seen = kept;
            if (record)
                if (auto st = record->accept(app, kept); !st.ok())
                    FW_WARN(kTarget, "recording the release manifest's time failed: {}", st.error().text);
        }
        // Measured from the newest time known, not just this manifest's, so an older copy within
        // the window does not raise the warning by itself. The check below compares before it
        // subtracts because the values are unsigned, and it only logs: the offer is still
        // returned.
        const uint64_t latest = std::max(published, newest.value_or(0));
        if (now > latest && now - latest > updater::kManifestFrozenAfter)
            FW_WARN(kTarget, "update feed possibly frozen: its newest release manifest was signed {} days ago",
                    (now - latest) / 86'400);
        return offer;
    }

    // Endpoints are tried in order, and only a failed request moves on to the next. The first one
    // to deliver both manifest and signature decides: its refusal or "nothing newer" is the
    // answer.
    Result<std::optional<Update>> check_for_update() override {
        // The answer when the list is empty; otherwise it is overwritten by the latest failed
        // request.
        Error last("no update endpoint");
        for (const auto& endpoint : endpoints) {
            Fetch f =
                small_fetch(endpoint, "application/json", "release manifest request failed with status: ",
                            fmt::format("the release manifest is larger than {} bytes", options.max_manifest_bytes));
            if (auto st = f.run(); !st.ok()) {
                FW_DEBUG(kTarget, "manifest {} failed: {}", endpoint, st.error().text);
                last = std::move(st).error();
                continue;
            }
            Fetch sig = small_fetch(updater::manifest_signature_url(endpoint), "application/octet-stream",
                                    "release manifest signature request failed with status: ",
                                    "the release manifest signature is larger than 64 KiB");
            // Replaces the manifest's bound set by small_fetch and has to agree with the 64 KiB in
            // the message above.
            sig.max_bytes = 64 * 1024;
            if (auto st = sig.run(); !st.ok()) {
                FW_DEBUG(kTarget, "manifest signature of {} failed: {}", endpoint, st.error().text);
                last = std::move(st).error();
                continue;
            }
            return accept_manifest(f.body, sig.body);
        }
        return last;
    }

    // Holds the whole package in memory and returns it only after signature and release comment
    // were both accepted. Progress reported through on_chunk therefore concerns bytes not yet
    // verified.
    Result<std::string> download_update(const Update& update, const ChunkCallback& on_chunk,
                                        const FinishedCallback& on_finished) override {
        Fetch f;
        f.url = update.download_url;
        f.accept = "application/octet-stream";
        f.user_agent = user_agent;
        f.options = &options;
        f.max_bytes = options.max_package_bytes;
        f.status_failure = "Download request failed with status: ";
        f.too_large = fmt::format("the update package is larger than {} bytes", options.max_package_bytes);
        f.on_chunk = &on_chunk;
        FW_TRY(f.run());
        // Marks the end of the transfer, not success: the checks below can still refuse the
        // package.
        if (on_finished) on_finished();
        // The manifest carries the whole signature file as base64, possibly wrapped over lines,
        // hence the tolerance for white space.
        auto text = updater::base64_decode(update.signature, true);
        if (!text) return Error("invalid update signature: not base64");
        FW_TRY_ASSIGN(std::string comment, updater::verify_signature(key, f.body, *text));
        // A valid signature shows only which key signed the bytes. This step also refuses a
        // correctly signed package of another product, platform or version.
        FW_TRY(updater::check_release(comment, product, updater::platform_key(), update.version, current));
        return std::move(f.body);
    }

    // No signature is checked here, so verified must be the string that download_update returned
    // for this update.
    Status install_update_package(const Update& update, const std::string& verified) override {
        if (executable.empty()) return Error("the running executable could not be found");
        FW_INFO(kTarget, "installing {} over {}", update.version, executable);
        return updater::replace_file(executable, verified);
    }

    // Replaces the process image under the same process id. No destructors or exit handlers run,
    // so anything that must be saved has to be saved before.
    [[noreturn]] void relaunch() override {
        auto args = updater::relaunch_args(executable, launch_args, schemes);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not be changed or freed before
        // execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Nothing of this process (sockets, locks, pipes) passes to the new one.
        (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // The descriptors from 3 up close only when this succeeds; standard input, output and
        // error are passed on. It returns only on failure, so the next line is reached just then.
        execv(executable.c_str(), argv.data());
        fatal(fmt::format("relaunch of {} failed: {}", executable, std::strerror(errno)));
    }
};

}  // namespace

Result<std::shared_ptr<AppUpdater>> updater_for_app(const App& app) {
    auto* f = app.facility<Updater>();
    if (!f) return Error("the updater facility is not registered");
    return f->for_app(app);
}

HttpUpdater::HttpUpdater(UpdaterOptions options) : options_(std::move(options)) {}

Status HttpUpdater::init(App&) {
    // Settled once at start and copied into each updater, so install and relaunch use the same
    // path. When it is empty, the clean-up is skipped and install_update_package refuses.
    executable_ = options_.executable.empty() ? xdg::executable_path() : absolute(options_.executable);
    // An install killed before its rename (the last start's) left its copy of the program beside it.
    if (!executable_.empty()) spawn([exe = executable_] { updater::remove_install_leftovers(exe); });
    launch_args_ = process_arguments();
    return ok();
}

// Builds a new updater on each call from the app's configuration. Any invalid part gives an error
// here, before a request is made.
Result<std::shared_ptr<AppUpdater>> HttpUpdater::for_app(const App& app) {
    const Json& all = app.context().config.facilities;
    if (!all.is_object() || !all.contains("updater") || !all["updater"].is_object())
        return Error("the updater is not configured");
    const Json& cfg = all["updater"];
    auto u = std::make_shared<HttpAppUpdater>();
    u->options = options_;
    if (!cfg.contains("endpoints") || !cfg["endpoints"].is_array() || cfg["endpoints"].empty())
        return Error("the updater configuration has no endpoints");
    for (const auto& e : cfg["endpoints"]) {
        // One entry that is not a string or not https refuses the whole configuration; it is not
        // skipped.
        auto url = e.is_string() ? Url::parse(e.get<std::string>()) : std::nullopt;
        if (!url || url->scheme() != "https" || url->host().empty())
            return Error(fmt::format("the update endpoint is not an https URL: {}", e.dump()));
        u->endpoints.push_back(url->href());
    }
    // A key file takes precedence, and the configured pubkey is then not even looked at.
    if (!options_.pubkey_file.empty()) {
        auto text = fs::read_regular(options_.pubkey_file, 4096);
        // The read can succeed and still give no content; that is an error too, only without a
        // detail to append.
        if (!text.ok() || !*text)
            return Error(fmt::format("the update key {} could not be read{}", options_.pubkey_file,
                                     text.ok() ? "" : ": " + text.error().text));
        // The file holds the key text itself, while the configured pubkey is that text wrapped in
        // base64 once more, hence the two parsers.
        FW_TRY_ASSIGN(u->key, updater::parse_public_key_text(**text));
    } else {
        if (!cfg.contains("pubkey") || !cfg["pubkey"].is_string())
            return Error("the updater configuration has no pubkey");
        FW_TRY_ASSIGN(u->key, updater::parse_public_key(cfg["pubkey"].get<std::string>()));
    }
    const AppConfig& config = app.context().config;
    // Without a valid running version nothing could be ranked as newer, so this fails now and not
    // at the first check.
    auto current = updater::parse_version(config.version);
    if (!current) return Error(fmt::format("the running version is not a semantic version: {}", config.version));
    u->current = *current;
    u->current_text = config.version;
    u->product = config.product_name;
    u->app = app;
    // Shared, not copied: updaters made from the same options use one record.
    u->record = options_.manifest_record;
    u->user_agent = config.product_name + "/" + config.version;
    u->executable = executable_;
    u->launch_args = launch_args_;
    // Launch links are not replayed: the relaunch drops arguments of these schemes.
    const Json* schemes = &all;
    // Walks down one key at a time. The pointer becomes null at the first missing step and stays
    // null, so an absent section is no error.
    for (const char* key : {"deep-link", "desktop", "schemes"})
        schemes = schemes && schemes->is_object() && schemes->contains(key) ? &(*schemes)[key] : nullptr;
    // Without a list, schemes stays empty and the relaunch drops no arguments. Entries that are
    // not strings are passed over.
    if (schemes && schemes->is_array())
        for (const auto& s : *schemes)
            if (s.is_string()) u->schemes.push_back(s.get<std::string>());
    return std::shared_ptr<AppUpdater>(std::move(u));
}

}  // namespace fw
