// Checking for and installing updates.
//
// The update endpoint (a deployment setting; "{{target}}" and "{{arch}}" are replaced by
// "linux" and "x86_64") answers a release description:
//   {"version": "1.6.2", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/tolvane-1.6.2.tar.gz", "signature": "…"}}}
// or 204 when there is nothing newer. The package is a gzip tar of the install folder, signed
// with minisign (the signature file, or its Base64 text); it is verified with the deployment's
// public key, trusted comment included, before anything is unpacked.
//
// An installation that can update itself lives in a versioned install folder:
//   <root>/versions/<version>/tolvane …  and the link  <root>/current → versions/<version>
// The new version is unpacked beside the running one and `current` is swapped with one rename;
// the program then starts again from `current` and ends. The new process waits until the old one
// has ended and released the single-instance name before it claims it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::app::updater {

// ---- install id ------------------------------------------------------------------------------
// 32 lower-case hexadecimal digits from 16 random bytes.
std::string new_install_id();
// The id held in an install_id file's content: trimmed, 32 hexadecimal digits of either case,
// lower-cased; nothing when malformed.
std::optional<std::string> parse_install_id(std::string_view content);
// The stored id, or a new one written to `install_id` (failures ignored; an unresolvable data
// folder gives a new id every time and writes nothing).
std::string install_id(const platform::AppDirs& dirs);

// ---- signatures ------------------------------------------------------------------------------
struct PublicKey {
  unsigned char key_id[8];
  unsigned char key[32];
};
// A minisign public key: the key file's text, its Base64, or the bare key line.
Result<PublicKey> parse_public_key(std::string_view text);
// Verifies a minisign signature (the file's text or its Base64) of `message`: Ed25519 over the
// message ("Ed") or over its BLAKE2b-512 ("ED"), and the global signature over the trusted
// comment.
Status verify_signature(const PublicKey& key, std::string_view signature, std::string_view message);

// ---- versions --------------------------------------------------------------------------------
// Semantic-version order (a leading "v" ignored); nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// ---- checking and installing -----------------------------------------------------------------
struct Config {
  std::string endpoint;  // with {{target}} / {{arch}}
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // Folder holding versions/ and current; empty: found from the running executable.
  std::filesystem::path install_root;
  // Starts the installed program and ends this one (never returns in the application).
  std::function<void(const std::filesystem::path& program)> restart;
};
// The deployment's endpoint and key, the running version and the real restart.
Config application_config();

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// One check with the install id and version headers: an update, nothing (no newer version, or
// no package for this platform), or the failure text (logged at Warn when the check itself
// failed).
Result<std::optional<Update>> updater_build(const Config& config, const platform::AppDirs& dirs);

// Commands: {"version", "notes"} or null; null when there is nothing to install, else the
// update is downloaded, verified and installed and the program restarts.
Result<util::ordered_json> check_update(const Config& config, const platform::AppDirs& dirs);
Result<util::ordered_json> install_update(const Config& config, const platform::AppDirs& dirs);

// The program that unpacks a package, and its no-progress limit (unpacking takes as long as
// the package: tar is stopped only when it stands still); tests replace both.
struct Unpacker {
  std::string tar = "tar";
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
};

// Unpacks a verified package into the versioned install folder at `root` and makes it current.
// Answers the program to start.
Result<std::filesystem::path> install_package(const std::filesystem::path& package, const std::filesystem::path& root,
                                              const std::string& version, const Unpacker& unpacker = {});

// In a program started by `restart`: waits until the previous instance has ended and the
// single-instance name `bus_name` has no owner. Nothing for a normal start.
void wait_for_previous_instance(const std::string& bus_name);

}  // namespace tolvane::app::updater
