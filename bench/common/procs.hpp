// The web processes of a program and what they hold, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// `root`'s descendants named WebKitWebProcess (the sandbox may sit between).
std::vector<pid_t> web_processes(pid_t root);

// A "Key:" line's figure in kB from /proc/<pid>/<file> (status, smaps_rollup), 0 when absent.
double kb_of(pid_t pid, const char* file, const char* key);

// How many of `pid`'s threads have `part` in their name.
int threads_named(pid_t pid, const std::string& part);

// Whether `pid` has a file whose path contains `part` mapped.
bool maps_file(pid_t pid, const std::string& part);

}  // namespace bench
