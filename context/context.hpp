// The configuration, permission set and pages compiled into the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/asset_table.hpp"
#include "fw/types.hpp"

namespace ivlo {

inline constexpr std::string_view kProductName = "Ivlo";
inline constexpr std::string_view kVersion = "1.2.94";
// Reverse-domain form of the maker's domain; the per-user folder names come from it.
inline constexpr std::string_view kIdentifier = "io.ivlo.desktop";
inline constexpr std::string_view kPackageName = "ombrel-desktop";
inline constexpr std::string_view kPackageDescription = "Ombrel desktop app";
inline constexpr std::string_view kAuthors = "";

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    std::string text() const;
};

// Parses "1.2.3", "1.2.3-beta.1+build.5"; nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

// The facilities' settings: {"deep-link": …, "updater": {endpoints, pubkey}}.
fw::Json facility_config();

// The update feed's authority in a test build; empty (the system's store) when shipped.
std::string updater_test_ca();
// The minisign public key file that replaces the shipped key in a test build; empty when shipped.
std::string updater_test_pubkey();

// Built once at start-up on the context thread, from the embedded assets.
fw::Context generated_context();
// The same context around another asset table (tests).
fw::Context generated_context(const AssetTable& assets);

// The "main" window as the framework creates it at start.
fw::WindowConfig main_window_config();

}  // namespace ivlo
