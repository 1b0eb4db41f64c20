// The update feed's stand-ins: a test certificate authority and server
// certificate made with openssl, minisign key pairs and signatures made with
// the minisign command, and the loopback HTTPS server (update_server.mjs).
// Everything is generated at test time in a private folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fw/types.hpp"

namespace ivlo::fakes {

// Runs argv (no shell) and answers its standard output; throws with the
// output when it exits non-zero.
std::string run(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string base64(const std::string& bytes);

// A private folder removed with the object.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& prefix = "ivlo-update");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

struct Pki {
    std::string ca;    // the authority's certificate (PEM), trusted by test builds only
    std::string key;   // the server's key
    std::string cert;  // the server's certificate for 127.0.0.1
};
Pki make_pki(const std::string& dir);

struct SigningKey {
    std::string pub_file, sec_file;
    std::string config;  // the "pubkey" setting: base64 of the public key file
};
SigningKey make_signing_key(const std::string& dir, const std::string& name);
// The signature file of `file` as minisign writes it.
std::string sign(const SigningKey& key, const std::string& file, bool legacy,
                 const std::string& trusted_comment = "ivlo test release");

// The trusted comments the host accepts: a release of this product for `platform`,
// and a manifest published at `published` (seconds since 1970; "{{now}}": when served).
std::string release_comment(const std::string& version, const std::string& platform = "linux-x86_64");
std::string manifest_comment(const std::string& published = "{{now}}");
// A response's "sign" member: the server signs the body it serves with `key`.
fw::Json signed_with(const SigningKey& key, const std::string& comment = manifest_comment());

// A manifest offering `version` at `url` ("{{origin}}" stands for the server).
std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file);

class UpdateServer {
  public:
    // With `manifest_key`, every response of a ".json" path that names no signature of
    // its own is signed with it when served, as published then.
    UpdateServer(const Pki& pki, const fw::Json& routes, const std::string& dir,
                 const SigningKey* manifest_key = nullptr);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;
    uint16_t port() const { return port_; }
    std::string origin() const;
    // Requests served per path so far.
    std::map<std::string, int> requests() const;

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string log_;
};

}  // namespace ivlo::fakes
