/*
 * Keeps accounts with the digests of their tokens and sessions in a JSON file, and short-lived
 * sign-in codes in memory. The constructor loads the file, and later changes to accounts or
 * digests rewrite it whole. A caller finds or creates an account, issues a code bound to a
 * challenge, then redeems that code with the matching verifier to get the account back. Tokens and
 * sessions share one path for issuing and one for lookup, told apart by a member pointer. One
 * mutex guards the entries, codes and failure records; methods ending in Locked expect it to be
 * held already.
 */
#include "service/AccountStore.h"

#include "service/FileWrite.h"
#include "service/ServiceText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvandel::service {

using nlohmann::json;

namespace {

// Refused exchanges remembered at once: enough for any honest use, and a bound on what a flood of
// made-up codes can hold.
constexpr std::size_t kRememberedFailures = 10'000;

// A missing list yields no digests, while an element that is not a string throws a JSON exception,
// which the constructor treats as a damaged file.
std::vector<std::string> digestsOf(const json& item, const char* name)
{
    std::vector<std::string> digests;
    for (const auto& digest : item.value(name, json::array()))
        digests.push_back(digest.get<std::string>());
    return digests;
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path file, int failuresPerMinute)
    : file_(std::move(file))
    , failuresPerMinute_(failuresPerMinute)
{
    std::ifstream in(file_, std::ios::binary);
    // A file that cannot be opened, as on a first start, leaves the store empty.
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    try {
        json root = json::parse(text.str());
        for (const auto& item : root.at("accounts")) {
            Entry entry;
            entry.account.id = item.at("id").get<std::string>();
            entry.account.email = item.at("email").get<std::string>();
            entry.account.name = item.value("name", std::string());
            entry.tokenDigests = digestsOf(item, "tokenDigests");
            entry.sessionDigests = digestsOf(item, "sessionDigests");
            entries_.push_back(std::move(entry));
        }
    } catch (const json::exception&) {
        // Entries read before the error are dropped too, so a damaged file is never half loaded.
        // It is moved aside because the next save would otherwise replace it; if the move fails,
        // startup still goes on.
        entries_.clear();
        std::error_code ignored;
        std::filesystem::rename(file_, file_.string() + ".damaged", ignored);
    }
}

// Codes and failure counts are not written, so a restart forgets them.
void AccountStore::saveLocked() const
{
    json accounts = json::array();
    for (const auto& entry : entries_) {
        accounts.push_back({{"id", entry.account.id}, {"email", entry.account.email}, {"name", entry.account.name},
            {"tokenDigests", entry.tokenDigests}, {"sessionDigests", entry.sessionDigests}});
    }
    // A failed write only costs the accounts' survival of a restart.
    writeFileAtomically(file_, json{{"accounts", accounts}}.dump(2));
}

// Emails are compared exactly, including case. An empty name leaves the stored one alone, and the
// file is written only if something changed.
Account AccountStore::findOrCreate(const std::string& email, const std::string& name)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.account.email == email) {
            if (!name.empty() && entry.account.name != name) {
                entry.account.name = name;
                saveLocked();
            }
            return entry.account;
        }
    }
    Entry entry;
    entry.account = {"usr_" + randomBase64Url(12), email, name};
    entries_.push_back(entry);
    saveLocked();
    return entry.account;
}

// The plain secret exists only in the return value; the entry keeps its SHA-256 digest, so a lost
// secret can't be recovered. An unknown account id gives an empty string.
std::string AccountStore::issueSecret(const std::string& accountId, const char* prefix, Digests Entry::*digests)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.account.id == accountId) {
            std::string secret = prefix + randomBase64Url(32);
            (entry.*digests).push_back(sha256Hex(secret));
            saveLocked();
            return secret;
        }
    }
    return {};
}

std::optional<Account> AccountStore::accountForSecret(const std::string& secret, Digests Entry::*digests) const
{
    if (secret.empty())
        return std::nullopt;
    // Hashed before the lock is taken, so other callers don't wait for it.
    const std::string digest = sha256Hex(secret);
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        const Digests& kept = entry.*digests;
        if (std::find(kept.begin(), kept.end(), digest) != kept.end())
            return entry.account;
    }
    return std::nullopt;
}

std::string AccountStore::issueToken(const std::string& accountId)
{
    return issueSecret(accountId, "cvd_", &Entry::tokenDigests);
}

std::optional<Account> AccountStore::accountForToken(const std::string& token) const
{
    return accountForSecret(token, &Entry::tokenDigests);
}

void AccountStore::revokeToken(const std::string& token)
{
    std::lock_guard lock(mutex_);
    const std::string digest = sha256Hex(token);
    for (auto& entry : entries_) {
        auto& digests = entry.tokenDigests;
        // Moves the digests to keep to the front; an unchanged end means this account never held
        // the token, and the search goes on.
        auto end = std::remove(digests.begin(), digests.end(), digest);
        if (end != digests.end()) {
            digests.erase(end, digests.end());
            saveLocked();
            return;
        }
    }
}

std::string AccountStore::issueSession(const std::string& accountId)
{
    return issueSecret(accountId, "cvs_", &Entry::sessionDigests);
}

std::optional<Account> AccountStore::accountForSession(const std::string& session) const
{
    return accountForSecret(session, &Entry::sessionDigests);
}

std::string AccountStore::issueCode(
    const std::string& accountId, const std::string& challenge, Clock::time_point expiresAt, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // Sweeping here keeps codes that nobody redeems from piling up.
    removeExpiredCodesLocked(now);
    std::string code = randomBase64Url(24);
    codes_[code] = Code{accountId, challenge, expiresAt};
    return code;
}

std::size_t AccountStore::pendingCodes() const
{
    std::lock_guard lock(mutex_);
    return codes_.size();
}

void AccountStore::removeExpiredCodesLocked(Clock::time_point now)
{
    // A code is already expired at the exact instant of expiresAt.
    std::erase_if(codes_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
}

AccountStore::Redeemed AccountStore::redeem(const std::string& code, const std::string& verifier, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    auto forget = [this] {
        // This reference points into the front record, so the count must be updated before that
        // record is popped.
        const std::string& digest = failures_.front().second;
        if (--failuresPerCode_[digest] <= 0)
            failuresPerCode_.erase(digest);
        failures_.pop_front();
    };
    // Records are appended in call order, so the oldest is in front and the loop can stop at the
    // first one younger than a minute.
    while (!failures_.empty() && now - failures_.front().first >= std::chrono::minutes(1))
        forget();
    const std::string digest = sha256Hex(code);
    const auto failed = failuresPerCode_.find(digest);
    // With a limit of 5, the sixth try within a minute of five refusals stops here, before the
    // code is looked up. Such a try isn't recorded, so it doesn't prolong the block. A limit of
    // zero or less turns the check off.
    if (failuresPerMinute_ > 0 && failed != failuresPerCode_.end() && failed->second >= failuresPerMinute_)
        return {std::nullopt, Refusal::tooManyAttempts};
    Redeemed redeemed = redeemLocked(code, verifier, now);
    if (!redeemed.account) {
        // Dropping the oldest record first keeps the queue at its bound, and its count falls with
        // it.
        if (failures_.size() >= kRememberedFailures)
            forget();
        failures_.emplace_back(now, digest);
        ++failuresPerCode_[digest];
    }
    return redeemed;
}

AccountStore::Redeemed AccountStore::redeemLocked(
    const std::string& code, const std::string& verifier, Clock::time_point now)
{
    std::optional<Code> found;
    if (auto it = codes_.find(code); it != codes_.end()) {
        found = it->second;
        // Taken out before any check, so a code works once at most: even a wrong verifier uses it
        // up.
        codes_.erase(it);
    }
    // Runs after the lookup so that a late code is reported as expired rather than unknown.
    removeExpiredCodesLocked(now);
    if (!found)
        return {std::nullopt, Refusal::unknownCode};
    const Code& entry = *found;
    if (entry.expiresAt <= now)
        return {std::nullopt, Refusal::expired};
    if (!isCodeVerifier(verifier))
        return {std::nullopt, Refusal::malformedVerifier};
    if (sha256Base64Url(verifier) != entry.challenge)
        return {std::nullopt, Refusal::verifierMismatch};
    for (const auto& account : entries_) {
        // The refusal is only a filler on success; callers must look at the account first.
        if (account.account.id == entry.accountId)
            return {account.account, Refusal::unknownCode};
    }
    return {std::nullopt, Refusal::unknownCode};
}

}  // namespace corvandel::service
