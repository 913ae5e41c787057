#pragma once
// One pending sign-in in the browser, with a proof key (PKCE, S256 of RFC 7636): a one-time
// verifier that only the token exchange ever sees, its challenge and a state that marks the attempt
// are put into the service's connect page address; the page later sends the browser to
// corvandel://signed-in?state=…&code=…, which answer() judges against this attempt. The attempt
// keeps the server address it was made for: its code belongs to that service alone.
// An attempt lives in memory only.
//
// Threads: a plain immutable value; every function may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace corvandel {

class BrowserSignIn {
public:
    static constexpr std::string_view scheme = "corvandel";
    static constexpr std::string_view host = "signed-in";
    // The connect page below the server address, by the path the service gives it.
    static constexpr std::string_view connectPath = "connect/mac";

    struct Answer {
        enum class Kind { code, cancelled, stale };
        Kind kind = Kind::stale;
        std::string code;  // only for Kind::code

        static Answer withCode(std::string code) { return {Kind::code, std::move(code)}; }
        static Answer cancelled() { return {Kind::cancelled, {}}; }
        static Answer stale() { return {Kind::stale, {}}; }
        bool operator==(const Answer&) const = default;
    };

    // A new attempt for the server's base address and this computer's display name; nothing when
    // the connect page's address cannot be formed (or no secure random bytes can be had).
    static std::optional<BrowserSignIn> create(std::string_view serverUrl, std::string_view deviceName);

    // The S256 challenge: SHA-256 of the verifier's bytes in base64url without padding ("" if the
    // digest cannot be computed).
    static std::string challenge(std::string_view verifier);
    // Scheme "corvandel" and host "signed-in" as written (no escapes, not empty), in any letter case.
    static bool isCallback(std::string_view url);

    Answer answer(std::string_view url) const;

    const std::string& verifier() const { return verifier_; }    // 43 characters
    const std::string& state() const { return state_; }          // 22 characters
    const std::string& url() const { return url_; }              // the connect page
    const std::string& serverUrl() const { return serverUrl_; }  // as given to create()

    bool operator==(const BrowserSignIn&) const = default;

private:
    BrowserSignIn(std::string verifier, std::string state, std::string url, std::string serverUrl)
        : verifier_(std::move(verifier))
        , state_(std::move(state))
        , url_(std::move(url))
        , serverUrl_(std::move(serverUrl))
    { }

    std::string verifier_;
    std::string state_;
    std::string url_;
    std::string serverUrl_;
};

}  // namespace corvandel
