// The notes reader's commands; on this platform each answers that it is unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host.hpp"

namespace ivlo {

Body apple_notes_read_notes(const fw::App& app, const std::string& folder_id, std::optional<uint64_t> offset,
                            std::optional<uint64_t> limit);
Body apple_notes_list_folders(const fw::App& app);
Body apple_notes_open_automation_settings(const fw::App& app);

}  // namespace ivlo
