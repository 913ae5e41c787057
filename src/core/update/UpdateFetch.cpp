/*
 * Fetches update data over HTTP with libcurl, either into a string or into a new file. Both entry
 * points fill a Transfer and hand it to one shared routine, which checks the address, sets up curl
 * and runs the transfer on the calling thread. Curl passes that Transfer back to the callbacks,
 * which store the data, enforce the size limit and watch for cancellation. When a callback stops
 * the transfer it leaves the reason in the Transfer, and the shared routine turns it into the
 * error text. The file download then also compares the final byte count with the announced one.
 */
#include "core/update/UpdateFetch.h"

#include "core/Format.h"
#include "core/update/UpdateFeed.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvandel {

namespace {

// An empty range passes, so "localhost:" with no port number is accepted too.
bool allDigits(std::string::const_iterator from, std::string::const_iterator to)
{
    return std::all_of(from, to, [](unsigned char c) { return std::isdigit(c); });
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "127.0.0.1", "127.1.2.3", "[::1]" or "localhost", with or without a port. Anything more in the
// authority (a user name, an escape) is not taken for this computer.
bool isLoopbackAuthority(const std::string& authority)
{
    std::string host = authority;
    // Bracketed hosts are handled first because an IPv6 address has colons of its own, which the
    // port search further down would take for the start of a port.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.begin() + 1, rest.end())))
            return false;
        // The comparison is textual: a longer spelling of the same address, such as
        // "0:0:0:0:0:0:0:1", is not accepted.
        return host.substr(1, close - 1) == "::1";
    }
    if (const auto colon = host.find(':'); colon != std::string::npos) {
        if (!allDigits(host.cbegin() + static_cast<std::ptrdiff_t>(colon) + 1, host.cend()))
            return false;
        host.resize(colon);
    }
    if (lowered(host) == "localhost")
        return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Lets unique_ptr release the curl handle on each of the early returns in perform.
struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void initialiseCurlOnce()
{
    // Transfers may start on several worker threads, and curl's global set-up must not run twice
    // at once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared by perform and the curl callbacks. Its pointers are borrowed,
// so what they point to must outlive the transfer.
struct Transfer {
    const std::atomic<bool>* cancelled = nullptr;
    // Curl reads a timeout of zero as no time limit at all.
    std::chrono::milliseconds deadline{0};
    std::uint64_t limit = 0;
    std::uint64_t total = 0;
    bool tooLarge = false;
    // When set, the body is collected here; when null, it is written to fd.
    std::string* text = nullptr;
    int fd = -1;
    bool writeFailed = false;
    const std::function<void(std::uint64_t)>* received = nullptr;
};

// Curl treats any return value other than the chunk's size as a failure and ends the transfer,
// which is how the returns of 0 stop it.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (*transfer.cancelled)
        return 0;
    // Checked before anything is stored, so no byte past the limit is kept: with a limit of 100
    // and 90 received, a chunk of 20 is dropped whole.
    if (transfer.total + bytes > transfer.limit) {
        transfer.tooLarge = true;
        return 0;
    }
    if (transfer.text) {
        transfer.text->append(data, bytes);
    } else {
        std::size_t written = 0;
        // write may take only part of the chunk, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        while (written < bytes) {
            const ssize_t n = ::write(transfer.fd, data + written, bytes - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                transfer.writeFailed = true;
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
    }
    transfer.total += bytes;
    // The pointer is null for text fetches, and the function it points to may itself be empty.
    if (transfer.received && *transfer.received && bytes > 0)
        (*transfer.received)(bytes);
    return bytes;
}

// Curl calls this even while no data arrives, so a cancellation is noticed when the server is
// silent; a non-zero result aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return *static_cast<Transfer*>(user)->cancelled ? 1 : 0;
}

// Runs the transfer; returns the HTTP status, or 0 with `error` when there was none.
long perform(const std::string& url, Transfer& transfer, std::string& error)
{
    if (auto why = whyNotUpdateTransport(url)) {
        error = *why;
        return 0;
    }
    initialiseCurlOnce();
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) {
        error = "cannot start a transfer";
        return 0;
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets do not pass through whyNotUpdateTransport, so curl itself has to hold them
    // to https.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    // The low-speed limit alone lets a server that sends a byte now and then hold a transfer open
    // for ever, and with it every later check.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.deadline.count()));
    // A server that announces more than allowed is stopped before the body starts.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    // Progress reports are off by default, and onProgress would then not be called.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    const CURLcode result = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // The flags are read before curl's result because a stop by a callback reaches curl only as a
    // general write or abort error.
    if (*transfer.cancelled) {
        error = "cancelled";
        return 0;
    }
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        error = "the server sent more than the " + std::to_string(transfer.limit) + " bytes announced";
        return 0;
    }
    if (transfer.writeFailed) {
        error = std::string("cannot write the download: ") + std::strerror(errno);
        return 0;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        error =
            "the server did not send it all within " + formatC("%g", double(transfer.deadline.count()) / 1000) + " s";
        return 0;
    }
    // Neither the address a server sends us on to nor curl's own message (which names the host of
    // an archive address, the feed's unsigned word) is repeated: errors end up on the update card.
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        error = "the server sent it on to an address that is not https";
        return 0;
    }
    if (result != CURLE_OK) {
        error = curl_easy_strerror(result);
        return 0;
    }
    // Curl counts an HTTP error as a completed transfer, so the error page's body has already been
    // stored by now; callers must go by the return value.
    if (status >= 400) {
        error = "the server answered " + std::to_string(status);
        return 0;
    }
    return status;
}

}  // namespace

std::optional<std::string> whyNotUpdateTransport(const std::string& url)
{
    if (!isWebAddress(url))
        return "\u201c" + url + "\u201d is not an https address";
    const auto schemeEnd = url.find("://");
    // Lowered because isWebAddress accepts a scheme in any letter case, such as "HTTPS".
    if (lowered(url.substr(0, schemeEnd)) == "https")
        return std::nullopt;
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    if (isLoopbackAuthority(url.substr(
            authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart)))
        return std::nullopt;
    return "\u201c" + url + "\u201d is not https, and plain http is only for this computer";
}

std::optional<std::string> fetchUpdateText(const std::string& url, std::size_t limitBytes,
    std::chrono::milliseconds deadline, const std::atomic<bool>& cancelled, std::string& error)
{
    std::string text;
    Transfer transfer;
    transfer.cancelled = &cancelled;
    transfer.deadline = deadline;
    transfer.limit = limitBytes;
    transfer.text = &text;
    // A body over the limit is a failure, not a shortened text; an empty body is a success and
    // returns an empty string.
    if (perform(url, transfer, error) == 0)
        return std::nullopt;
    return text;
}

bool downloadUpdateArchive(const std::string& url, const std::filesystem::path& into, std::uint64_t announcedBytes,
    std::chrono::milliseconds deadline, const std::function<void(std::uint64_t)>& received,
    const std::atomic<bool>& cancelled, std::string& error)
{
    // O_EXCL makes the open fail if anything already has this name. After a later failure the file
    // stays, with whatever had arrived.
    const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot make the download file: " + std::string(std::strerror(errno));
        return false;
    }
    Transfer transfer;
    transfer.cancelled = &cancelled;
    transfer.deadline = deadline;
    transfer.limit = announcedBytes;
    transfer.fd = fd;
    transfer.received = &received;
    const bool ok = perform(url, transfer, error) != 0;
    // Closed before the result is looked at, so that the descriptor is released on failure too;
    // close can also report a write error that came late.
    const bool closed = ::close(fd) == 0;
    if (!ok)
        return false;
    if (!closed) {
        error = "cannot finish the download file";
        return false;
    }
    // onData already stops a body that is too long, so this catches a short one, such as 900 bytes
    // of 1000.
    if (transfer.total != announcedBytes) {
        error = "the download has " + std::to_string(transfer.total) + " bytes, not the " +
            std::to_string(announcedBytes) + " announced";
        return false;
    }
    return true;
}

}  // namespace corvandel
