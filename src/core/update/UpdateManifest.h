#pragma once
// The signed details of an update: what decides whether and what to install (the version, its
// build number, the archive's length and SHA-256), as a short text that the release signs with
// the update key. The feed's own members stay for copies that predate the signed details; this
// one offers a version only when the signed text holds and the feed's members agree with it, and
// unpacks only an archive of that length and SHA-256. The text (the README gives it too):
//
//   corvandel-update-manifest 1
//   version 0.2.0
//   build 42
//   length 31457280
//   sha256 <64 lower-case hex digits>
//
// Lines end with "\n"; lines of other names are ignored, so that later releases may add some.
//
// Threads: pure functions, any thread.

#include "core/update/UpdateFramework.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvandel {

// No update archive is larger: a feed that announces more is refused before anything is fetched.
inline constexpr std::uint64_t kUpdateArchiveLimitBytes = 512ull * 1024 * 1024;

struct UpdateManifest {
    std::string version;  // one line of text
    std::int64_t build = 0;
    std::uint64_t length = 0;
    std::string sha256;  // lower-case hex

    // The text to sign; empty when a member cannot be written (a version with a line break).
    std::string text() const;
    static std::variant<UpdateManifest, std::string> parse(const std::string& text);

    bool operator==(const UpdateManifest&) const = default;
};

// The signed details of `item` when a program at `currentBuild`, holding `publicKey`, may install
// it: its archive travels over https (or to this computer), its length is within the limit, its
// manifest is signed by the key, the feed's version, build and length agree with it, and the
// signed build is above `currentBuild`. Otherwise why not.
std::variant<UpdateManifest, std::string> trustedManifest(
    const UpdateItem& item, const std::string& publicKey, std::int64_t currentBuild);

}  // namespace corvandel
