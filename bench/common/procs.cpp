/*
 * Takes snapshots of processes by parsing text under /proc. One function walks the process tree
 * for web process ids; the others inspect a given id. Nothing is cached, and files that cannot be
 * read give 0, false or no entry, not an error.
 */
#include "procs.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

std::vector<pid_t> web_processes(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = pid_t(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // The name sits in parentheses and may hold spaces or parentheses itself.
            auto open = line.find('('), close = line.rfind(')');
            // A process that exited meanwhile leaves an empty line and is skipped; the size test
            // keeps substr from throwing. "42 (a b) S 7" has its parentheses at 3 and 7, giving
            // name "a b" and parent 7.
            if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            names[pid] = line.substr(open + 1, close - open - 1);
            children[ppid].push_back(pid);
        }
        closedir(d);
    }
    // Depth-first from root, which is not itself tested. Matches are descended into as well.
    std::vector<pid_t> out, todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            // The kernel cuts names at 15 characters.
            if (names[c].rfind("WebKitWebProces", 0) == 0) out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

double kb_of(pid_t pid, const char* file, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    // The key needs its colon, since atof starts right after it: "VmRSS:  2048 kB" with "VmRSS:"
    // gives 2048, but with "VmRSS" gives 0.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key));
    return 0;
}

int threads_named(pid_t pid, const std::string& part) {
    int n = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // The kernel cuts these names to 15 characters too, so a longer part finds nothing.
            std::ifstream in(task + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            if (name.find(part) != std::string::npos) n++;
        }
        closedir(d);
    }
    return n;
}

bool maps_file(pid_t pid, const std::string& part) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace bench
