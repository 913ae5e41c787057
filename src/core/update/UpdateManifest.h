#pragma once
// The signed details of an update: everything the update card shows or opens and everything that
// decides whether and what to install (the version, its build number, whether it is information
// only, its page, the archive's length and SHA-256), as a short text that the release signs with
// the update key. The feed's own members stay for copies that predate the signed details; this
// one offers a version only when the signed text holds and the feed's members agree with it, and
// unpacks only an archive of that length and SHA-256. The text (the README gives it too):
//
//   corvandel-update-manifest 1
//   version 0.2.0
//   build 42
//   length 31457280
//   sha256 <64 lower-case hex digits>
//   information https://example.org/corvandel/0.2.0
//
// An information-only version has "informationOnly true" and its page in place of length and
// sha256. Lines end with "\n"; lines of other names are ignored, so that later releases may add
// some. Details signed before the page was signed have no "information" line: such a version has
// no page, whatever the feed says.
//
// Threads: pure functions, any thread.

#include "core/update/UpdateFramework.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace corvandel {

// No update archive is larger: a feed that announces more is refused before anything is fetched.
inline constexpr std::uint64_t kUpdateArchiveLimitBytes = 512ull * 1024 * 1024;

struct UpdateManifest {
    std::string version;  // one line of text
    std::int64_t build = 0;
    std::uint64_t length = 0;  // 0 for an information-only version
    std::string sha256;        // lower-case hex; empty for an information-only version
    bool informationOnly = false;
    std::string information{};  // the version's page, an absolute http(s) address; may be empty

    // The text to sign; empty when a member cannot be written (a version or page with a line break).
    std::string text() const;
    static std::variant<UpdateManifest, std::string> parse(const std::string& text);

    bool operator==(const UpdateManifest&) const = default;
};

// The signed details of `item` when a program at `currentBuild`, holding `publicKey`, may offer
// it: its manifest is signed by the key; the feed's version, build, information-only flag, length
// and page agree with it; its archive travels over https (or to this computer) and its length is
// within the limit (unless information only); its signed page, which an information-only version
// must have, is https (or on this computer); and the signed build is above `currentBuild`.
// Otherwise why not.
std::variant<UpdateManifest, std::string> trustedManifest(
    const UpdateItem& item, const std::string& publicKey, std::int64_t currentBuild);

// An item of the feed as it may be offered, with the signed details that bear it out.
struct TrustedUpdate {
    UpdateItem item;  // its information-only flag and page are the signed ones
    UpdateManifest manifest;
};

// The newest of `items` above `currentBuild`, not in `skippedBuilds`, whose signed details hold.
// An item whose details do not hold never outranks one whose details do; each refused item is
// named in `refusals`, newest first, as "Corvandel <version> was refused: <why>".
std::optional<TrustedUpdate> newestTrustedUpdate(const std::vector<UpdateItem>& items, const std::string& publicKey,
    std::int64_t currentBuild, const std::set<std::int64_t>& skippedBuilds, std::vector<std::string>& refusals);

}  // namespace corvandel
