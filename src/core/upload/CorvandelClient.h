#pragma once
// The one speaker of the cloud service's HTTP interface: turns each UploadJob into one request and
// each answer into success or a failure, and offers the account requests (connection check, token
// exchange, identity, sign-out) and the rename of a recording.
//
// The client is an immutable value: the owner builds a new one whenever the server address or the
// token changes and hands it to the upload queue.
//
// Threads: every function may be called from any thread at once. Requests block the calling
// thread, so call them from worker threads, never from the main thread or a serial queue that must
// stay responsive. A thread holding an http::ThreadConnections (the upload queue's sending
// workers) reuses its connection from one request to the next; other threads open one per request.
//
// Redirects are followed as the platform's URL loading does (see HttpTransport.h); the token goes
// only to the origin of the base address.
//
// The token is sent only in the "authorization" header; it never reaches a log or a file.

#include "core/upload/UploadJob.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvandel {

// A request that did not get an HTTP answer (no connection, time-out, bad address …).
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CorvandelClient {
public:
    struct Account {
        std::string token;
        std::string id;
        std::optional<std::string> email;
        std::optional<std::string> name;
        bool operator==(const Account&) const = default;
    };

    struct Identity {
        std::string id;
        std::optional<std::string> email;
        std::optional<std::string> name;
        bool operator==(const Identity&) const = default;
    };

    class AuthError : public std::exception {
    public:
        enum class Kind { invalid, server, signedOut, tooManyAttempts };
        static AuthError invalid(std::string text) { return {Kind::invalid, std::move(text)}; }
        static AuthError server(std::string text) { return {Kind::server, std::move(text)}; }
        static AuthError signedOut() { return {Kind::signedOut, "Not signed in."}; }
        static AuthError tooManyAttempts()
        {
            return {Kind::tooManyAttempts, "Too many attempts. Wait a minute and try again."};
        }
        Kind kind() const { return kind_; }
        const std::string& description() const { return text_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        AuthError(Kind kind, std::string text)
            : kind_(kind)
            , text_(std::move(text))
        { }
        Kind kind_;
        std::string text_;
    };

    // Time-outs are inactivity limits (no byte moved for that long), never a limit on a whole
    // transfer: a large segment on a slow link must not fail for being slow.
    struct Timeouts {
        std::chrono::seconds connect{30};
        std::chrono::seconds request{60};
        std::chrono::seconds rename{15};
    };

    // `baseUrl` is an absolute http or https address, possibly with a path of its own.
    CorvandelClient(std::string baseUrl, std::string token);
    CorvandelClient(std::string baseUrl, std::string token, Timeouts timeouts);

    const std::string& baseUrl() const { return baseUrl_; }
    const std::string& token() const { return token_; }

    // One request per job. Returns nothing on success, else the failure; never throws.
    std::optional<UploadFailure> send(const UploadJob& job, const UploadBody& body) const;
    // The same; the request is abandoned (a transient failure) soon after *cancelled turns true.
    std::optional<UploadFailure> send(
        const UploadJob& job, const UploadBody& body, const std::atomic<bool>* cancelled) const;

    // Connection check. Throws UploadFailure or TransportError.
    void verify() const;
    // Throws UploadFailure or TransportError.
    void rename(const std::string& recordingId, const std::string& title) const;
    // The token exchange that ends a browser sign-in; sent without "authorization".
    // Throws AuthError or TransportError.
    Account redeem(const std::string& code, const std::string& verifier) const;
    // Throws AuthError or TransportError.
    Identity me() const;
    // Tells the service to end the token's session; never throws.
    void signOut() const noexcept;

    // The page of one recording, and the list of recordings, in the browser.
    std::string editorUrl(const std::string& recordingId) const;
    std::string libraryUrl() const { return baseUrl_; }

    // The address of `path` (already percent-encoded segments) below the base address.
    std::string urlFor(const std::string& path) const;

private:
    std::string baseUrl_;
    std::string token_;
    Timeouts timeouts_;
};

// "rec_" followed by 20 characters drawn uniformly from A–Z, a–z and 0–9, from the system's
// random generator. Throws std::runtime_error when the generator keeps failing.
std::string newRecordingId();
// The same from another source of random bytes (tests): `fill` writes up to `count` bytes and
// returns how many, or a negative number on failure.
std::string newRecordingId(const std::function<long(unsigned char* bytes, std::size_t count)>& fill);
// True exactly for texts of newRecordingId()'s form; other ids never go into a request path.
bool isValidRecordingId(const std::string& recordingId);
// The longest account token taken; the service's are far shorter.
inline constexpr std::size_t mostTokenBytes = 4096;
// Why `token` cannot be an account token (it goes into the "authorization" header as it is):
// anything but a bearer token's form (letters, digits, "-._~+/", then "=" padding) of at most
// mostTokenBytes. Nothing for a usable token. The words never quote the token.
std::optional<std::string> tokenProblem(const std::string& token);
// Percent-encodes one path segment: everything but A–Z a–z 0–9 - . _ ~.
std::string percentEncodePathSegment(const std::string& segment);

}  // namespace corvandel
