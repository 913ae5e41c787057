// The account store's sign-in codes on a clock the test sets: codes nobody redeems go when they
// expire, and refused exchanges hold up the code they presented, for a minute, and no other.

#include "service/AccountStore.h"
#include "TemporaryFolder.h"
#include "service/ServiceText.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvandel {
namespace {

using service::AccountStore;
using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so start_ is one fixed moment per test and later times
// are offsets from it, with no sleeping. challenge_ is computed from verifier_ and must stay
// declared after it. 43 characters is the shortest verifier PKCE accepts.
class AccountStoreTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder_;
    const std::string verifier_ = std::string(43, 'v');
    const std::string challenge_ = service::sha256Base64Url(verifier_);
    const AccountStore::Clock::time_point start_ = AccountStore::Clock::now();
};

TEST_F(AccountStoreTest, codesNobodyRedeemsGoWhenTheyExpire)
{
    AccountStore store(folder_.path() / "accounts.json");
    const std::string account = store.findOrCreate("ada@example.com", "Ada").id;
    for (int i = 0; i < 100; ++i)
        store.issueCode(account, challenge_, start_ + 300s, start_);
    EXPECT_EQ(store.pendingCodes(), 100u);
    // Issued at the exact moment the hundred expire: a code is already gone at its expiry time,
    // not just after it.
    const std::string late = store.issueCode(account, challenge_, start_ + 600s, start_ + 300s);
    EXPECT_EQ(store.pendingCodes(), 1u) << "the expired ones went with the next code";
    // The late code expires at 600 s, so even an exchange refused for an unknown code clears it
    // out.
    EXPECT_EQ(store.redeem("made-up", verifier_, start_ + 600s).refusal, AccountStore::Refusal::unknownCode);
    EXPECT_EQ(store.pendingCodes(), 0u) << "and with an exchange";
    EXPECT_EQ(store.redeem(late, verifier_, start_ + 600s).refusal, AccountStore::Refusal::unknownCode);
}

TEST_F(AccountStoreTest, refusalsHoldUpTheirOwnCodeForAMinute)
{
    AccountStore store(folder_.path() / "accounts.json", 3);
    const std::string account = store.findOrCreate("ada@example.com", "Ada").id;
    const std::string code = store.issueCode(account, challenge_, start_ + 300s, start_);
    // A malformed verifier counts as a refusal and also uses up the code, which is why the right
    // verifier finds it unknown a second later.
    EXPECT_EQ(store.redeem(code, "short", start_).refusal, AccountStore::Refusal::malformedVerifier);
    EXPECT_EQ(store.redeem(code, verifier_, start_ + 1s).refusal, AccountStore::Refusal::unknownCode);
    EXPECT_EQ(store.redeem(code, verifier_, start_ + 2s).refusal, AccountStore::Refusal::unknownCode);
    EXPECT_EQ(store.redeem(code, verifier_, start_ + 3s).refusal, AccountStore::Refusal::tooManyAttempts);
    EXPECT_EQ(store.redeem(code, verifier_, start_ + 59s).refusal, AccountStore::Refusal::tooManyAttempts);
    // The first refusal is a minute old: one more try.
    EXPECT_EQ(store.redeem(code, verifier_, start_ + 60s).refusal, AccountStore::Refusal::unknownCode);

    const std::string other = store.issueCode(account, challenge_, start_ + 300s, start_ + 60s);
    const auto redeemed = store.redeem(other, verifier_, start_ + 61s);
    // An ASSERT, because the next line dereferences the account.
    ASSERT_TRUE(redeemed.account);
    EXPECT_EQ(redeemed.account->email, "ada@example.com");
}

}  // namespace
}  // namespace corvandel
