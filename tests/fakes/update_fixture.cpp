/*
 * Makes what an update test needs by running the openssl and minisign commands, and serves it from
 * a Node child process over loopback HTTPS. Keys, certificates and signatures are written as
 * files, and their paths travel in Pki and SigningKey to the later steps: make_pki comes before
 * UpdateServer, make_signing_key before sign or signed_with. UpdateServer writes its routes to a
 * file, starts the script and waits for it to print its port. The script and the object share the
 * request log, which requests() reads again on each call. Failures of the commands and of the
 * server's start are thrown as std::runtime_error.
 */
#include "update_fixture.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef IVLO_FAKES_DIR
#error "IVLO_FAKES_DIR names the folder of update_server.mjs"
#endif

namespace ivlo::fakes {
namespace fs = std::filesystem;

namespace {

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged
// until exec; the closing nullptr is the end mark execvp requires.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

std::string run(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Built before the fork: the child may only exec.
    std::vector<std::string> args = argv;
    auto v = argv_of(args);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Standard error joins the same pipe, so the exception below can quote what the command
        // complained about.
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execvp(v[0], v.data());
        // Reached only when execvp fails. _exit skips the parent's exit handlers and stdio
        // buffers, which the fork copied; the 127 then counts as a failure in the parent.
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop would never see the end of the
    // output.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waits only after the pipe is drained: a child blocked on a full pipe could not exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed: " + text);
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string base64(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for inputs of zero or one byte.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts keep a byte such as 0xFF from being sign-extended over its neighbours.
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        // Takes six bits at a time from the top: "Man" is 0x4D616E, giving 19, 22, 5 and 46, which
        // is "TWFu".
        for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
    }
    // One byte left over fills two characters, so "M" becomes "TQ==".
    if (i + 1 == bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over fill three characters, so "Ma" becomes "TWE=".
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the template is a local,
    // writable string.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

Pki make_pki(const std::string& dir) {
    Pki p{dir + "/ca.pem", dir + "/server.key", dir + "/server.pem"};
    const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         ca_key,
         "-out",
         p.ca,
         "-days",
         "2",
         "-subj",
         "/CN=Ivlo update test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.key,
         "-out", csr, "-subj", "/CN=127.0.0.1"});
    write_file(ext, "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", p.cert,
         "-days", "2", "-extfile", ext});
    return p;
}

SigningKey make_signing_key(const std::string& dir, const std::string& name) {
    SigningKey k{dir + "/" + name + ".pub", dir + "/" + name + ".key", ""};
    // -W makes a key without a password and -f overwrites an old pair, so the command never stops
    // to ask.
    run({"minisign", "-G", "-f", "-W", "-p", k.pub_file, "-s", k.sec_file});
    k.config = base64(read_file(k.pub_file));
    return k;
}

std::string sign(const SigningKey& key, const std::string& file, bool legacy, const std::string& trusted_comment) {
    // Legacy signatures get a name of their own, so both kinds can exist beside one file.
    std::string sig = file + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.sec_file, "-m",
                                     file,       "-x", sig,  "-t",         trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return read_file(sig);
}

// signature_file is the text of the signature, as sign() returns it, and not a path; it goes into
// the manifest in base64.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file) {
    return fw::Json{{"version", version},
                    {"notes", "Test release"},
                    {"pub_date", "2026-01-01T00:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", base64(signature_file)}}}}}}
        .dump();
}

std::string release_comment(const std::string& version, const std::string& platform) {
    return "product=Ivlo platform=" + platform + " version=" + version;
}

std::string manifest_comment(const std::string& published) { return "product=Ivlo published=" + published; }

fw::Json signed_with(const SigningKey& key, const std::string& comment) {
    return {{"key", key.sec_file}, {"comment", comment}};
}

UpdateServer::UpdateServer(const Pki& pki, const fw::Json& given, const std::string& dir,
                           const SigningKey* manifest_key) {
    // A copy, because the signing instructions are added to it; the caller's routes stay as given.
    fw::Json routes = given;
    if (manifest_key)
        for (auto& [route, list] : routes.items()) {
            // The length test must come first: for a shorter route size() - 5 would wrap and
            // compare would throw. "/a.json" has seven characters and is compared from position 2.
            if (route.size() < 5 || route.compare(route.size() - 5, 5, ".json") != 0) continue;
            for (auto& r : list)
                if (!r.contains("sign") && !r.contains("minisig")) r["sign"] = signed_with(*manifest_key);
        }
    const std::string routes_file = dir + "/routes.json";
    log_ = dir + "/requests.log";
    write_file(routes_file, routes.dump());
    // Created empty so that requests() can be called before the first request; read_file throws
    // when the file is missing.
    write_file(log_, "");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {
        "node", std::string(IVLO_FAKES_DIR) + "/update_server.mjs", pki.key, pki.cert, routes_file, log_};
    auto v = argv_of(args);
    pid_ = fork();
    if (pid_ == 0) {
        // The server never outlives the test, even one that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Only standard output goes to the pipe; the server's error messages stay on the test's
        // own standard error.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execvp(v[0], v.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    // One deadline for the whole wait, so a line that arrives in pieces does not restart the 20
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A timeout, a poll error or an early end of output just leaves the loop; the check for
        // "port " below then turns it into an exception.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the update server did not start: " + line);
    // stoi stops at the line break, so "port 40123\n" gives 40123.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

UpdateServer::~UpdateServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits after the signal so the child is reaped and its port is released before the test
        // goes on.
        waitpid(pid_, nullptr, 0);
    }
}

std::string UpdateServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Each log line holds a path and a number counted from zero, so the count is the highest number
// plus one: "/a 0" and "/a 2" give 3.
std::map<std::string, int> UpdateServer::requests() const {
    std::map<std::string, int> out;
    std::istringstream in(read_file(log_));
    std::string path;
    int n;
    while (in >> path >> n) out[path] = std::max(out[path], n + 1);
    return out;
}

}  // namespace ivlo::fakes
