#pragma once
// Accounts, their bearer tokens, their browser sessions (the library page's cookie) and the
// one-time sign-in codes of the connect page. Tokens and sessions are kept only as SHA-256 digests
// (in memory and in accounts.json), so the data folder never holds a usable credential. Codes live
// in memory: single use, short-lived, bound to a PKCE challenge, and gone once they expire.
//
// Threads: every function may be called from any thread; one private mutex guards all state.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvandel::service {

struct Account {
    std::string id;
    std::string email;
    std::string name;
};

class AccountStore {
public:
    using Clock = std::chrono::steady_clock;

    // Loads `file` when it exists (a damaged file is set aside as <file>.damaged and ignored).
    // After `failuresPerMinute` refused exchanges of one code within a minute, further exchanges of
    // that code are refused outright until the oldest of them is a minute old (0: no limit); other
    // codes are not held up by them.
    explicit AccountStore(std::filesystem::path file, int failuresPerMinute = 0);

    // The account with this e-mail (its name updated when one is given), else a new one.
    Account findOrCreate(const std::string& email, const std::string& name);
    std::string issueToken(const std::string& accountId);
    std::optional<Account> accountForToken(const std::string& token) const;
    void revokeToken(const std::string& token);
    // A browser session of the account, kept until the service's data is removed.
    std::string issueSession(const std::string& accountId);
    std::optional<Account> accountForSession(const std::string& session) const;

    // Also removes the codes that expired unredeemed by `now`.
    std::string issueCode(const std::string& accountId, const std::string& challenge, Clock::time_point expiresAt,
        Clock::time_point now = Clock::now());

    // Codes issued and neither redeemed nor expired by the last issue or exchange.
    std::size_t pendingCodes() const;

    enum class Refusal { unknownCode, expired, verifierMismatch, malformedVerifier, tooManyAttempts };
    struct Redeemed {
        std::optional<Account> account;  // set on success
        Refusal refusal = Refusal::unknownCode;
    };
    // Consumes the code whatever the outcome, so that a guessed verifier gets one try only (but
    // not when refused for too many attempts: the code is not looked at then).
    Redeemed redeem(const std::string& code, const std::string& verifier, Clock::time_point now);

private:
    struct Code {
        std::string accountId;
        std::string challenge;
        Clock::time_point expiresAt;
    };
    using Digests = std::vector<std::string>;
    struct Entry {
        Account account;
        Digests tokenDigests;
        Digests sessionDigests;
    };

    // A new bearer token or session of the account, kept in `digests`; empty when there is no such account.
    std::string issueSecret(const std::string& accountId, const char* prefix, Digests Entry::*digests);
    std::optional<Account> accountForSecret(const std::string& secret, Digests Entry::*digests) const;
    void saveLocked() const;
    void removeExpiredCodesLocked(Clock::time_point now);
    Redeemed redeemLocked(const std::string& code, const std::string& verifier, Clock::time_point now);

    const std::filesystem::path file_;
    const int failuresPerMinute_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;         // guarded by mutex_
    std::map<std::string, Code> codes_;  // guarded by mutex_
    // Refused exchanges of the last minute, oldest first, with the digest of the code each presented,
    // and their count per digest; both guarded by mutex_.
    std::deque<std::pair<Clock::time_point, std::string>> failures_;
    std::map<std::string, int> failuresPerCode_;
};

}  // namespace corvandel::service
