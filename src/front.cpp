// The program's first code. A start while an instance runs hands its link over from
// here and exits, without loading the toolkit or the web engine; this part links
// neither. Otherwise the application, embedded in this file as a shared library, is
// written into a sealed memory file, loaded from it and run. It stays one file, so an
// update is still one package replacing one executable, and /proc/self/exe (what the
// updater replaces and relaunches, what the desktop entries start) is this program.
#include "front.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "fw/log.hpp"

namespace {

constexpr const char* kTarget = "ivlo::front";

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

// A memory file with the application's bytes, sealed so nothing can change what is loaded.
int sealed_payload() {
    // Mapped, never executed as a program: asking for that is allowed under every
    // vm.memfd_noexec level. Kernels before 6.3 do not know the flag.
    int fd = memfd_create("ivlo-app", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    if (fd < 0 && errno == EINVAL) fd = memfd_create("ivlo-app", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const unsigned char* at = ivlo_front_payload_begin;
    while (at < ivlo_front_payload_end) {
        ssize_t w = write(fd, at, static_cast<size_t>(ivlo_front_payload_end - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = errno;
            close(fd);
            errno = w == 0 ? EIO : e;
            return -1;
        }
        at += w;
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int run_application(const fw::SingleInstance::Claim& claim) {
    int fd = sealed_payload();
    if (fd < 0) {
        FW_ERROR(kTarget, "the application could not be unpacked: {}", std::strerror(errno));
        return 101;
    }
    // Lazy binding, as for an executable started directly.
    void* app = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_LAZY | RTLD_LOCAL);
    close(fd);  // the mapping keeps the file
    if (!app) {
        FW_ERROR(kTarget, "the application could not be loaded: {}", dlerror());
        return 101;
    }
    auto entry = reinterpret_cast<IvloAppEntry>(dlsym(app, IVLO_APP_ENTRY));
    if (!entry) {
        FW_ERROR(kTarget, "the application has no entry point: {}", dlerror());
        return 101;
    }
    return entry(&claim);
}

}  // namespace

int main(int argc, char** argv) {
    fw::log::init_from_env("IVLO_LOG", "IVLO_LOG_STYLE", "info");
    // The same bytes as /proc/self/cmdline, which the application reads: nothing changed them yet.
    std::vector<std::string> args(argv, argv + argc);
    auto claim = fw::SingleInstance::claim(std::string(ivlo::kIdentifier), args);
    switch (claim.outcome) {
        case fw::SingleInstance::Claim::Outcome::handed_over: return 0;
        case fw::SingleInstance::Claim::Outcome::too_large: return 2;
        default: return run_application(claim);
    }
}
