#pragma once
// HTTP for updates (libcurl): https, or plain http to a loopback address (the local service and
// tests); a redirect may only lead to https, so that an https transfer never goes on in the clear.
//
// An `error` names neither an address a server sent us on to nor a host (curl's own messages do):
// it may reach the update card, where no word of an unsigned feed entry belongs.
//
// Threads: blocking; called on the engine's worker threads. `cancelled` may be set from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvandel {

// Why updates may not travel over `url` (not https, and not http to a loopback address), or nothing.
std::optional<std::string> whyNotUpdateTransport(const std::string& url);

// The body of `url` (at most `limitBytes`); nothing and `error` on failure, a status of 400 or
// more, or a transfer that has not ended within `deadline` (a server that trickles its answer).
std::optional<std::string> fetchUpdateText(const std::string& url, std::size_t limitBytes,
    std::chrono::milliseconds deadline, const std::atomic<bool>& cancelled, std::string& error);

// Writes the body of `url` to the new file `into` (made 0600, never replacing a file). The transfer
// stops as soon as the body would pass `announcedBytes`, or when it has not ended within
// `deadline`; a body of any other length than `announcedBytes` is a failure. `received` hears each
// chunk's size. Both refuse an address that whyNotUpdateTransport refuses.
bool downloadUpdateArchive(const std::string& url, const std::filesystem::path& into, std::uint64_t announcedBytes,
    std::chrono::milliseconds deadline, const std::function<void(std::uint64_t bytes)>& received,
    const std::atomic<bool>& cancelled, std::string& error);

}  // namespace corvandel
