// The application updater: the release manifest over HTTPS, the package
// download with progress, its detached minisign signature checked in process,
// and the install of the verified bytes over the running executable.
//
// Settings come from the configuration's "updater" member ({"endpoints": [url],
// "pubkey": base64 of the minisign public key text}) and the running version.
// The manifest is JSON {version, notes?, pub_date?, platforms: {"<os>-<arch>":
// {url, signature}}} with `signature` the base64 of the ".minisig" file.
//
// Both are bound by their signatures' trusted comments, in the one key's name:
// the manifest's detached signature is served beside it ("<manifest>.minisig")
// and names its publication time, "product=<name> published=<unix seconds>"; a
// package's names what it is, "product=<name> platform=<os>-<arch> version=<v>",
// which must be this product, this platform and exactly the offered version,
// newer than the running one. A manifest published more than 30 days before the
// newest one the application accepted is refused (a replayed old feed), and one
// whose newest accepted manifest is over 60 days old is logged as possibly frozen.
//
// Install: the bytes that verified, and only those, are written to a private
// temporary file beside the executable, flushed, given the executable's mode
// and renamed over it in one step; a failure at any point leaves the old
// executable untouched. The relaunch executes the installed file by absolute
// path with an argument vector (no shell), without the launch's deep links.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/app.hpp"

namespace fw {

// A release newer than the running version.
struct Update {
    std::string version;
    std::string current_version;
    std::string download_url;
    std::string signature;  // base64 of the detached signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Called once per received chunk with its length and the total the response
// announced (none when it announced none), then once when the body is complete.
using ChunkCallback = std::function<void(size_t chunk_len, std::optional<uint64_t> total)>;
using FinishedCallback = std::function<void()>;

// Where the application keeps, between starts, the publication time (seconds
// since 1970) of the newest release manifest it accepted. Called on workers.
class ManifestRecord {
  public:
    virtual ~ManifestRecord() = default;
    virtual Result<std::optional<uint64_t>> newest_accepted(const App& app) = 0;
    // Records `published` when it is newer than what is kept.
    virtual Status accept(const App& app, uint64_t published) = 0;
};

// One application's updater, built from the configuration when it is needed.
class AppUpdater {
  public:
    virtual ~AppUpdater() = default;
    // None when the manifest offers nothing newer than the running version.
    virtual Result<std::optional<Update>> check_for_update() = 0;
    // The package's bytes; answers only once they verified against the key.
    virtual Result<std::string> download_update(const Update& update, const ChunkCallback& on_chunk,
                                                const FinishedCallback& on_finished) = 0;
    // Puts verified bytes in place of the running executable.
    virtual Status install_update_package(const Update& update, const std::string& verified) = 0;
    // Replaces this process with the installed executable.
    [[noreturn]] virtual void relaunch() = 0;
};

class Updater : public Facility {
  public:
    std::string name() const override { return "updater"; }
    virtual Result<std::shared_ptr<AppUpdater>> for_app(const App& app) = 0;
};

// The registered updater facility's updater for `app`.
Result<std::shared_ptr<AppUpdater>> updater_for_app(const App& app);

struct UpdaterOptions {
    // Certificate authorities trusted for the feed; empty: the system's store.
    std::string ca_file;
    // A minisign public key file that replaces the configured key (test builds); empty: none.
    std::string pubkey_file;
    // Without one, manifests are checked only against each other within one updater.
    std::shared_ptr<ManifestRecord> manifest_record;
    std::chrono::milliseconds connect_timeout{30'000};
    // Whole manifest request, so a slow feed cannot hold a check forever.
    std::chrono::milliseconds manifest_timeout{60'000};
    // A transfer that receives nothing for this long fails (whole seconds).
    std::chrono::seconds stall_timeout{60};
    uint64_t max_manifest_bytes = 1 << 20;
    uint64_t max_package_bytes = uint64_t{1} << 29;  // 512 MiB
    // The file to install over; empty: the running executable.
    std::string executable;
};

// The updater over libcurl (TLS verified, proxies from the environment) and libsodium.
class HttpUpdater : public Updater {
  public:
    explicit HttpUpdater(UpdaterOptions options = {});
    // Records the executable and the launch arguments while they are still the current ones.
    Status init(App& app) override;
    Result<std::shared_ptr<AppUpdater>> for_app(const App& app) override;

  private:
    UpdaterOptions options_;
    std::string executable_;
    std::vector<std::string> launch_args_;
};

// The pieces, for tests.
namespace updater {

// The manifest's key for this build's operating system and processor.
std::string platform_key();

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
};
// Semantic Versioning 2.0.0 text; build metadata is accepted and ignored.
std::optional<Version> parse_version(std::string_view text);
// Precedence: negative, 0 or positive as `a` is older, equal or newer than `b`.
int compare_versions(const Version& a, const Version& b);

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};
// The configured key: base64 of the public key file's text (comment line and key line).
Result<PublicKey> parse_public_key(std::string_view config_base64);
// The same from the public key file's text itself.
Result<PublicKey> parse_public_key_text(std::string_view text);
enum class Signed { Package, Manifest };
// Checks `minisig` (the signature file's text) over `data`: the "Ed" form signs the
// bytes, the "ED" form their BLAKE2b-512 hash; the key ids must match and the global
// signature must cover the signature and its trusted comment, which it answers.
Result<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view minisig,
                                     Signed what = Signed::Package);

// The trusted comments, exactly: single spaces, these keys in this order.
std::string release_comment(const std::string& product, const std::string& platform, const std::string& version);
std::string manifest_comment(const std::string& product, uint64_t published);
struct ReleaseComment {
    std::string product, platform, version;
};
std::optional<ReleaseComment> parse_release_comment(std::string_view comment);
struct ManifestComment {
    std::string product;
    uint64_t published = 0;
};
std::optional<ManifestComment> parse_manifest_comment(std::string_view comment);
// A verified package's comment against what is installed: this product, this
// platform, exactly the offered version, and that newer than the running one.
Status check_release(std::string_view comment, const std::string& product, const std::string& platform,
                     const std::string& offered, const Version& current);

// Seconds: a manifest may be this much older than the newest accepted one; a feed
// whose newest manifest is older than the other bound is logged as possibly frozen.
inline constexpr uint64_t kManifestRollbackWindow = 30 * 86'400;
inline constexpr uint64_t kManifestFrozenAfter = 60 * 86'400;
// The publication time a verified manifest comment gives, refused when it is more than
// the window older than `newest_accepted`.
Result<uint64_t> check_manifest(std::string_view comment, const std::string& product,
                                std::optional<uint64_t> newest_accepted);
// The address of the manifest's detached signature: ".minisig" after its path.
std::string manifest_signature_url(const std::string& manifest_url);
// Standard base64 with padding; `ignore_space` skips blanks and line breaks.
std::optional<std::string> base64_decode(std::string_view text, bool ignore_space = false);
// Key id as the signing tool prints it.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// A manifest's offer for `platform`, none when it is not newer than `current`.
Result<std::optional<Update>> parse_manifest(std::string_view body, const Version& current,
                                             const std::string& current_text, const std::string& platform);

// A Content-Length value: decimal digits that fit in 64 bits, else none.
std::optional<uint64_t> parse_content_length(std::string_view value);

// The relaunch's argument vector: `executable`, then the launch's arguments
// after the program name without those that are links of `schemes`.
std::vector<std::string> relaunch_args(const std::string& executable, const std::vector<std::string>& launch_args,
                                       const std::vector<std::string>& schemes);

// Replaces `target` with `bytes` through a private sibling, keeping its mode.
Status replace_file(const std::string& target, const std::string& bytes);
// Removes the copies of the program that installs killed before their rename left
// beside `target` (the durable writer's temporaries of it, ours only); replace_file
// does the same first. Blocks while an install runs.
void remove_install_leftovers(const std::string& target);

}  // namespace updater
}  // namespace fw
