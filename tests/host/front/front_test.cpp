// The program's front, the real binary under Xvfb: a second start hands over without
// loading the toolkit or the web engine, a start with nobody to hand over to becomes
// the instance, and the executable itself links none of the GUI libraries. The application
// it carries loads whatever the system allows of memory files.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "host.hpp"

namespace hosttest {
namespace {

constexpr Millis kSplash = 20s;
constexpr Millis kHandOver = 15s;
constexpr const char* kDelivered = "deep-link: delivered to the pages";
// What the dynamic loader reports as a process ends (LD_DEBUG=libs).
constexpr const char* kUnloading = "calling fini: ";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DT_NEEDED entries of a 64-bit ELF file, read from its section headers.
std::vector<std::string> needed_libraries(const std::string& bytes) {
    std::vector<std::string> out;
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    auto section = [&](size_t i) {
        Elf64_Shdr sh{};
        size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof sh <= bytes.size()) std::memcpy(&sh, bytes.data() + at, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        Elf64_Shdr strtab = section(dyn.sh_link);
        for (size_t at = dyn.sh_offset; at + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, bytes.data() + at, sizeof d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED && strtab.sh_offset + d.d_un.d_val < bytes.size())
                out.emplace_back(bytes.c_str() + strtab.sh_offset + d.d_un.d_val);
        }
    }
    return out;
}

// Libraries of the toolkit, the web engine and the desktop services.
const char* const kGuiLibraries[] = {"libgtk-3",     "libgdk-3",  "libwebkit2gtk", "libjavascriptcoregtk",
                                     "libsecret",    "libnotify", "libX11",        "libglib-2",
                                     "libgobject-2", "libgio-2",  "libsoup",       "libcurl",
                                     "libsodium",    "libpng",    "libicu"};

std::vector<std::string> gui_libraries_in(const std::vector<std::string>& needed) {
    std::vector<std::string> found;
    for (const auto& lib : needed)
        for (const char* gui : kGuiLibraries)
            if (lib.starts_with(gui)) found.push_back(lib);
    return found;
}

TEST(FrontElf, TheExecutableLinksNoGuiLibraryAndTheApplicationItCarriesDoes) {
    ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
    const char* app = std::getenv("IVLO_APP_LIBRARY");
    ASSERT_TRUE(app) << "IVLO_APP_LIBRARY is not set";
    const std::string front = slurp(host_binary());
    const std::string library = slurp(app);

    auto front_needs = needed_libraries(front);
    ASSERT_FALSE(front_needs.empty()) << "no dynamic section read from " << host_binary();
    EXPECT_EQ(gui_libraries_in(front_needs), std::vector<std::string>{}) << host_binary();
    // The same reader finds them where they are, so the check above could fail.
    auto app_gui = gui_libraries_in(needed_libraries(library));
    EXPECT_NE(std::find_if(app_gui.begin(), app_gui.end(), [](auto& l) { return l.starts_with("libgtk-3"); }),
              app_gui.end());
    EXPECT_NE(std::find_if(app_gui.begin(), app_gui.end(), [](auto& l) { return l.starts_with("libwebkit2gtk"); }),
              app_gui.end());
    // And the executable carries those very bytes: an update replaces one file.
    EXPECT_NE(front.find(library), std::string::npos) << "the application is not embedded whole";
}

// The output of `command`, standard error included.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// vm.memfd_noexec belongs to a PID namespace: each level is set in a namespace of its own.
TEST(FrontLoad, TheApplicationLoadsUnderEveryMemoryFileExecPolicy) {
    ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace of its own";
    if (output_of("unshare --pid --fork --mount-proc true") != "") GTEST_SKIP() << "no PID namespaces here";
    Sandbox box;
    std::string env = "env -i XDG_CONFIG_HOME=" + box.config + " XDG_DATA_HOME=" + box.data +
                      " XDG_CACHE_HOME=" + box.cache + " XDG_RUNTIME_DIR=" + box.runtime + " HOME=" + box.home +
                      " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent IVLO_LOG=info ";
    for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("vm.memfd_noexec=") + level);
        // No display: a start that got the application running ends where GTK looks for one.
        std::string out = output_of("unshare --pid --fork --mount-proc sh -c 'echo " + std::string(level) +
                                    " > /proc/sys/vm/memfd_noexec && exec \"$@\"' sh " + env + host_binary());
        EXPECT_NE(out.find("cannot open display"), std::string::npos) << out;
        EXPECT_EQ(out.find("could not be"), std::string::npos) << out;
    }
}

class FrontTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(host_binary().empty()) << "IVLO_HOST_BINARY is not set";
        ASSERT_TRUE(screen.ok()) << "no X display";
    }

    // The splash is up by the time the instance listens, unless main's page
    // was ready before the splash painted: then main shows and the splash never does.
    bool shows_a_window(HostProcess& h) {
        return eventually(
            [&] {
                auto ws = screen.windows_of(h.pid());
                return mapped_splash(ws).has_value() || mapped_main(ws).has_value();
            },
            kSplash);
    }

    Sandbox box;
    Screen screen;
};

TEST_F(FrontTest, ASecondStartHandsOverWithoutLoadingTheToolkitAndEndsAsBefore) {
    HostProcess instance(box);
    ASSERT_TRUE(shows_a_window(instance)) << "the first start did not become the instance\n" << instance.log();
    screen.screenshot("front-instance");

    box.set_env("LD_DEBUG", "libs");
    struct Case {
        const char* name;
        std::string arg;
        int exit_code;
        size_t delivered_after;  // links the instance has delivered by then
        const char* says;        // in the second start's log
    } cases[] = {
        {"a link", "ivlo://open/item?id=42", 0, 1, "handed over to the running instance"},
        {"bytes that are not UTF-8", "ivlo://open/caf\xc3\xa9-\xff\xfe", 0, 2, "handed over to the running instance"},
        {"arguments too long to hand over", "ivlo://open/" + std::string(70 * 1024, 'a'), 2, 2,
         "the arguments are too long to hand over to the running instance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess second(box, {c.arg});
        auto code = second.wait_exit(kHandOver);
        ASSERT_TRUE(code.has_value()) << "the second start is still running\n" << second.log();
        EXPECT_EQ(*code, c.exit_code) << second.log();
        // The loader's last words at exit: the whole log has been read by then.
        EXPECT_TRUE(second.wait_log(kUnloading, 5s)) << "LD_DEBUG reported nothing: the check below proves nothing";
        EXPECT_TRUE(second.logged(c.says)) << second.log();
        for (const char* gui : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"})
            EXPECT_FALSE(second.logged(gui)) << "loaded " << gui << "\n" << second.log();
        EXPECT_TRUE(eventually([&] { return instance.count(kDelivered) == c.delivered_after; }, 5s)) << instance.log();
        EXPECT_TRUE(instance.running());
    }
    EXPECT_EQ(instance.count(kDelivered), 2u) << "the refused start was acted on\n" << instance.log();
}

TEST_F(FrontTest, TwoFirstStartsAtOnceEndAsOneInstanceThatGotTheOthersLink) {
    HostProcess a(box, {"ivlo://open/a"});
    HostProcess b(box, {"ivlo://open/b"});
    // One of them hands over and ends; the other stays, with its splash.
    std::optional<int> a_code, b_code;
    ASSERT_TRUE(eventually(
        [&] {
            a_code = a.wait_exit(0ms);
            b_code = b.wait_exit(0ms);
            return a_code || b_code;
        },
        kHandOver))
        << a.log() << "\n----\n"
        << b.log();
    ASSERT_NE(a_code.has_value(), b_code.has_value()) << "both ended\n" << a.log() << "\n----\n" << b.log();
    HostProcess& instance = a_code ? b : a;
    HostProcess& second = a_code ? a : b;
    EXPECT_EQ(a_code ? *a_code : *b_code, 0) << second.log();
    // Its last line may still be on its way through the pipe when the exit is seen.
    EXPECT_TRUE(second.wait_log("handed over to the running instance", 5s)) << second.log();
    EXPECT_TRUE(shows_a_window(instance)) << instance.log();
    EXPECT_TRUE(instance.wait_log(kDelivered, 10s)) << "the other start's link was lost\n" << instance.log();
    EXPECT_FALSE(mapped_splash(screen.windows_of(second.pid())).has_value());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(instance.running()) << instance.log();
}

TEST_F(FrontTest, AnInstanceThatCannotBeReachedIsTriedOnceThenThisStartRunsAsAnOrdinaryOne) {
    // The lock is held, by this test, and nobody listens: what a hung instance looks like to a start.
    int lock = open((box.socket_path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    HostProcess start(box, {"ivlo://open/x"});
    EXPECT_TRUE(shows_a_window(start)) << start.log();
    EXPECT_TRUE(start.running()) << start.log();
    // The front tried; the application's own guard went on from what it found.
    EXPECT_EQ(start.count("the running instance could not be reached"), 1u) << start.log();
    close(lock);
}

}  // namespace
}  // namespace hosttest
