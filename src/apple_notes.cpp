// Apple Notes exists only on another platform; every command says so once its
// arguments have been read.
#include "apple_notes.hpp"

#include "host.hpp"

namespace ivlo {
namespace {
constexpr const char* kUnsupported = "APPLE_NOTES_UNSUPPORTED_PLATFORM";
}

Body apple_notes_read_notes(const fw::App&, const std::string&, std::optional<uint64_t>, std::optional<uint64_t>) {
    return fw::Error(kUnsupported);
}
Body apple_notes_list_folders(const fw::App&) { return fw::Error(kUnsupported); }
Body apple_notes_open_automation_settings(const fw::App&) { return fw::Error(kUnsupported); }

}  // namespace ivlo
