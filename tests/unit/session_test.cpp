#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fw/headless.hpp"
#include "fw/session.hpp"

namespace {

namespace fs = std::filesystem;
using fw::Json;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/ivlo-session-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct Handed {
    std::vector<std::string> args;
    std::string cwd;
    int calls = 0;
};

struct InstanceApp {
    fw::headless::Driver driver;
    fw::App app;
    std::shared_ptr<fw::SingleInstance> guard;
    Handed handed;

    explicit InstanceApp(const std::string& dir) {
        guard = std::make_shared<fw::SingleInstance>(
            [this](fw::App&, std::vector<std::string> args, std::string cwd) {
                handed.args = std::move(args);
                handed.cwd = std::move(cwd);
                handed.calls++;
            },
            dir);
        fw::Builder b;
        b.backend(driver.backend()).plugin(guard);
        app = b.build(fw::Context{}).value();
    }
    ~InstanceApp() { guard->stop(); }
};

int raw_send(const std::string& path, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // The instance may close on a refused peer mid-write: no SIGPIPE.
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char ack = 0;
    ssize_t n = read(fd, &ack, 1);
    close(fd);
    return n == 1 && ack == 'A' ? 1 : 0;
}

std::string framed(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

TEST(SingleInstance, HandOverReachesTheMainThreadAndBadPeersAreRefused) {
    TempDir dir;
    InstanceApp first(dir.path);
    ASSERT_TRUE(first.guard->primary());
    std::string path = fw::SingleInstance::socket_path("app.ivlo.desktop", dir.path);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"not json", framed("{nope")},
        {"extra key", framed(R"({"cwd":"/","args":["a"],"x":1})")},
        {"args not texts", framed(R"({"cwd":"/","args":["a",2]})")},
        {"no args", framed(R"({"cwd":"/","args":[]})")},
        {"oversize", framed(std::string(fw::SingleInstance::kMaxMessage + 1, ' '))},
        {"short body", std::string("\x10\x00\x00\x00{}", 6)},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(raw_send(path, c.bytes), 0) << c.name;
    }
    first.driver.settle();
    EXPECT_EQ(first.handed.calls, 0);

    ASSERT_TRUE(fw::SingleInstance::hand_over(path, "/work", {"/usr/bin/ivlo", "ivlo://open"}).ok());
    ASSERT_TRUE(first.driver.pump_until([&] { return first.handed.calls == 1; }));
    EXPECT_EQ(first.handed.args, (std::vector<std::string>{"/usr/bin/ivlo", "ivlo://open"}));
    EXPECT_EQ(first.handed.cwd, "/work");
}

TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    InstanceApp first(dir.path);
    std::string path = fw::SingleInstance::socket_path("app.ivlo.desktop", dir.path);
    // Loosen the file system so only the peer check stands in the way.
    chmod(dir.path.c_str(), 0755);
    chmod(path.c_str(), 0666);
    // Built before the fork: the child of a threaded process must not allocate.
    const std::string bytes = framed(Json{{"cwd", "/"}, {"args", {"x", "ivlo://evil"}}}.dump());
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        _exit(raw_send(path, bytes) == 1 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's hand-over was acknowledged";
    first.driver.settle();
    EXPECT_EQ(first.handed.calls, 0);
}

TEST(SingleInstance, SecondProcessHandsOverAndExitsZeroAndAStaleSocketDoesNotBlock) {
    TempDir dir;
    std::string path = fw::SingleInstance::socket_path("app.ivlo.desktop", dir.path);
    // What a crashed instance leaves: a socket file nobody listens on.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    InstanceApp first(dir.path);
    ASSERT_TRUE(first.guard->primary());

    pid_t pid = fork();
    if (pid == 0) {
        InstanceApp second(dir.path);  // exits 0 inside build
        _exit(7);
    }
    int status = 0;
    ASSERT_TRUE(first.driver.pump_until([&] { return first.handed.calls == 1; }, std::chrono::seconds(10)));
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(first.handed.args.empty());
}

TEST(DeepLinks, OnlyASingleLinkOfAKnownSchemeCountsAsItsParsedText) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;  // as the facility keeps and emits it
    } cases[] = {
        {{"ivlo"}, std::nullopt},
        {{"ivlo", "ivlo://open/x"}, "ivlo://open/x"},
        {{"ivlo", "IVLO://open"}, "ivlo://open"},
        {{"ivlo", "https://example.com/"}, std::nullopt},
        {{"ivlo", "ivlo://a", "more"}, std::nullopt},
        {{"ivlo", "not a url"}, std::nullopt},
        {{"ivlo", "ivlo:"}, "ivlo:"},
    };
    for (const auto& c : cases) {
        fw::headless::Driver driver;
        auto links = std::make_shared<fw::XdgDeepLinks>(std::vector<std::string>{"ivlo"}, c.args);
        fw::Builder b;
        b.backend(driver.backend()).plugin(links);
        auto app = b.build(fw::Context{}).value();
        auto cur = links->current();
        ASSERT_TRUE(cur.ok());
        EXPECT_EQ(*cur, c.link ? std::vector<std::string>{*c.link} : std::vector<std::string>{}) << c.args.back();

        std::vector<std::string> seen;
        app.listen("deep-link://new-url", [&](const std::string& p) { seen.push_back(p); });
        links->handle_args(app, c.args);
        EXPECT_EQ(seen.size(), c.link ? 1u : 0u) << c.args.back();
        if (c.link && !seen.empty()) EXPECT_EQ(Json::parse(seen[0]), Json::array({*c.link}));
    }
}

TEST(Xdg, SchemeHandlerAndAutostartEntries) {
    TempDir dir;
    setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    fs::create_directories(dir.path / "config");
    std::ofstream(dir.path / "config" / "mimeapps.list")
        << "[Added Associations]\ntext/plain=ed.desktop\n[Default Applications]\nx-scheme-handler/ivlo=old.desktop\n"
           "text/html=web.desktop\n";

    fw::headless::Driver driver;
    auto links = std::make_shared<fw::XdgDeepLinks>(std::vector<std::string>{"ivlo"}, std::vector<std::string>{"x"});
    auto autostart = std::make_shared<fw::XdgAutostart>();
    fw::Builder b;
    b.backend(driver.backend()).plugin(links).plugin(autostart);
    auto app = b.build(fw::Context{}).value();

    ASSERT_TRUE(links->register_scheme("ivlo").ok());
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string entry = read(dir.path / "data/applications/app.ivlo.desktop-ivlo-handler.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/ivlo;"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"" + fw::xdg::executable_path() + "\" %u"), std::string::npos);
    EXPECT_EQ(read(dir.path / "config/mimeapps.list"),
              "[Added Associations]\ntext/plain=ed.desktop\n[Default Applications]\n"
              "x-scheme-handler/ivlo=app.ivlo.desktop-ivlo-handler.desktop\ntext/html=web.desktop\n");

    EXPECT_FALSE(*autostart->is_enabled());
    ASSERT_TRUE(autostart->enable().ok());
    EXPECT_TRUE(*autostart->is_enabled());
    std::string start = read(autostart->entry_path());
    EXPECT_NE(start.find("Exec=\"" + fw::xdg::executable_path() + "\"\n"), std::string::npos) << start;
    ASSERT_TRUE(autostart->disable().ok());
    EXPECT_FALSE(*autostart->is_enabled());
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
}

TEST(Xdg, IniAndExecQuoting) {
    struct Ini {
        const char* in;
        const char* out;
    } inis[] = {
        {"", "[S]\nk=v\n"},
        {"[S]\nk=old\n", "[S]\nk=v\n"},
        {"[A]\nk=a\n[S]\n", "[A]\nk=a\n[S]\nk=v\n"},
        {"[S]\nj=1\n[T]\nk=t\n", "[S]\nj=1\nk=v\n[T]\nk=t\n"},
        {"[T]\nk=t", "[T]\nk=t\n[S]\nk=v\n"},
    };
    for (const auto& c : inis) EXPECT_EQ(fw::xdg::set_ini_key(c.in, "S", "k", "v"), c.out) << c.in;
    EXPECT_EQ(fw::xdg::exec_quote("/opt/my app/ivlo"), "\"/opt/my app/ivlo\"");
    EXPECT_EQ(fw::xdg::exec_quote("/a\"b$c%d\\e"), "\"/a\\\\\"b\\\\$c%%d\\\\\\\\e\"");
}

}  // namespace
