#pragma once
// Accounts, their bearer tokens and the one-time sign-in codes of the connect page.
// Tokens are kept only as SHA-256 digests (in memory and in accounts.json), so the data folder never
// holds a usable credential. Codes live in memory: single use, short-lived, bound to a PKCE challenge.
//
// Threads: every function may be called from any thread; one private mutex guards all state.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
    // After `failuresPerMinute` refused exchanges within a minute, exchanges are refused outright
    // until the oldest of them is a minute old (0: no limit).
    explicit AccountStore(std::filesystem::path file, int failuresPerMinute = 0);

    // The account with this e-mail (its name updated when one is given), else a new one.
    Account findOrCreate(const std::string& email, const std::string& name);
    std::string issueToken(const std::string& accountId);
    std::optional<Account> accountForToken(const std::string& token) const;
    void revokeToken(const std::string& token);

    std::string issueCode(const std::string& accountId, const std::string& challenge, Clock::time_point expiresAt);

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
    struct Entry {
        Account account;
        std::vector<std::string> tokenDigests;
    };

    void saveLocked() const;
    Redeemed redeemLocked(const std::string& code, const std::string& verifier, Clock::time_point now);
    const Entry* entryForTokenLocked(const std::string& token) const;

    const std::filesystem::path file_;
    const int failuresPerMinute_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;              // guarded by mutex_
    std::map<std::string, Code> codes_;       // guarded by mutex_
    std::deque<Clock::time_point> failures_;  // refused exchanges of the last minute; guarded by mutex_
};

}  // namespace corvandel::service
