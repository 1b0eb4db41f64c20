// The loopback fakes of capture_fakes.mjs as a child process of a host test,
// on the ports this build's settings name, with their request log.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace hosttest {

inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class Fakes {
  public:
    using Json = nlohmann::json;
    using Path = std::filesystem::path;

    // `options` as capture_fakes.mjs takes them; the API and AI ports are the build's.
    Fakes(const Path& dir, Json options = Json::object()) : log_(dir / "fakes.jsonl") {
        options["apiPort"] = std::stoi(env_or_empty("IVLO_FAKE_API_PORT"));
        options["aiPort"] = std::stoi(env_or_empty("IVLO_FAKE_AI_PORT"));
        Path opts = dir / "fakes.json";
        std::ofstream(opts) << options.dump();
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string node = env_or_empty("IVLO_NODE"), script = env_or_empty("IVLO_CAPTURE_FAKES");
        std::string o = opts.string(), l = log_.string();
        char* argv[] = {node.data(), script.data(), o.data(), l.data(), nullptr};
        if (posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // The script prints its origins once all its servers listen, the collaboration server's last.
        FILE* f = fdopen(out[0], "r");
        char line[256];
        while (f && fgets(line, sizeof line, f)) {
            std::string s(line);
            if (s.rfind("api ", 0) == 0) api_ = s.substr(4, s.find_last_not_of("\n") - 3);
            if (s.rfind("collab ", 0) == 0) {
                started_ = true;
                break;
            }
        }
        if (f) fclose(f);
    }
    ~Fakes() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Fakes(const Fakes&) = delete;
    Fakes& operator=(const Fakes&) = delete;

    bool started() const { return started_; }
    const std::string& api() const { return api_; }

    // Every request logged so far, in order.
    std::vector<Json> entries() const {
        std::vector<Json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            Json e = Json::parse(line, nullptr, false);
            if (!e.is_discarded()) out.push_back(e);
        }
        return out;
    }
    // The requests logged so far that match server, method and path.
    std::vector<Json> requests(const std::string& server, const std::string& method, const std::string& path) const {
        std::vector<Json> out;
        for (auto& e : entries())
            if (e.value("server", "") == server && e.value("method", "") == method && e.value("path", "") == path)
                out.push_back(std::move(e));
        return out;
    }
    // The requests to `path` on any server, with any method.
    std::vector<Json> requests(const std::string& path) const {
        std::vector<Json> out;
        for (auto& e : entries())
            if (e.value("path", "") == path) out.push_back(std::move(e));
        return out;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    Path log_;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string api_;
};

}  // namespace hosttest
