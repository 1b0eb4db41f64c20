// The program's first code. A start while an instance runs hands its link over from
// here and exits, without loading the toolkit or the web engine; this part links
// neither. Otherwise the application, embedded in this file as a shared library, is
// written into a sealed memory file, loaded from it and run. It stays one file, so an
// update is still one package replacing one executable, and /proc/self/exe (what the
// updater replaces and relaunches, what the desktop entries start) is this program.
#include "front.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "fw/log.hpp"
#include "log_targets.hpp"

namespace {

// Where the loaded program's bytes at `addr` lie in its file; nothing when they are not from it.
std::optional<off_t> file_offset_of(const void* addr) {
    struct Query {
        uintptr_t addr;
        std::optional<off_t> offset;
    } q{reinterpret_cast<uintptr_t>(addr), std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* q = static_cast<Query*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && q->addr >= start && q->addr < start + ph.p_filesz) {
                    q->offset = static_cast<off_t>(q->addr - start + ph.p_offset);
                    return 1;
                }
            }
            return 1;  // the program comes first: nothing further to look at
        },
        &q);
    return q.offset;
}

// Copies the payload in the kernel from this program's file, which is four times as fast as
// writing it from memory (no page faults on its pages); false when the file is not as mapped.
bool copy_from_file(int fd, size_t size) {
    auto offset = file_offset_of(ivlo_front_payload_begin);
    if (!offset) return false;
    // Still the file this process started from, even when an update has replaced its name.
    int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0) return false;
    unsigned char head[64];
    bool same = pread(self, head, sizeof head, *offset) == static_cast<ssize_t>(sizeof head) &&
                std::memcmp(head, ivlo_front_payload_begin, sizeof head) == 0;
    off_t at = *offset;
    size_t left = same ? size : 0;
    while (left > 0) {
        ssize_t n = sendfile(fd, self, &at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
    }
    close(self);
    return same && left == 0;
}

bool copy_from_memory(int fd, size_t size) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    const unsigned char* at = ivlo_front_payload_begin;
    const unsigned char* end = at + size;
    while (at < end) {
        ssize_t w = write(fd, at, static_cast<size_t>(end - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        at += w;
    }
    return true;
}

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
    const size_t size = static_cast<size_t>(ivlo_front_payload_end - ivlo_front_payload_begin);
    bool copied = copy_from_file(fd, size) || copy_from_memory(fd, size);
    if (!copied || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int run_application(const fw::SingleInstance::Claim& claim) {
    FW_DEBUG(ivlo::kLogFront, "start: loading the application");
    int fd = sealed_payload();
    if (fd < 0) {
        FW_ERROR(ivlo::kLogFront, "the application could not be unpacked: {}", std::strerror(errno));
        return 101;
    }
    FW_DEBUG(ivlo::kLogFront, "start: application unpacked");
    // Lazy binding, as for an executable started directly.
    void* app = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_LAZY | RTLD_LOCAL);
    close(fd);  // the mapping keeps the file
    if (!app) {
        FW_ERROR(ivlo::kLogFront, "the application could not be loaded: {}", dlerror());
        return 101;
    }
    FW_DEBUG(ivlo::kLogFront, "start: application loaded");
    auto entry = reinterpret_cast<IvloAppEntry>(dlsym(app, IVLO_APP_ENTRY));
    if (!entry) {
        FW_ERROR(ivlo::kLogFront, "the application has no entry point: {}", dlerror());
        return 101;
    }
    return entry(&claim);
}

}  // namespace

int main(int argc, char** argv) {
    // Under a file-size limit a write past it must fail (EFBIG) and take its
    // failure path, not end the process. A handler, not SIG_IGN, so that the
    // programs we start get the default again.
    struct sigaction over_limit {};
    over_limit.sa_handler = [](int) {};
    sigemptyset(&over_limit.sa_mask);
    over_limit.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &over_limit, nullptr);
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
