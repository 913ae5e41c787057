// The sign-in handshake's pure rules: verifier, state and challenge, the connect address, callbacks.

#include "core/upload/BrowserSignIn.h"

#include <gtest/gtest.h>

#include <set>

namespace corvandel {
namespace {

using Answer = BrowserSignIn::Answer;

// This alphabet has no "+", "/" or "=", so such text can stand in a query without escaping. An
// empty string passes too, which is why the callers' length checks matter.
bool onlyBase64UrlCharacters(const std::string& text)
{
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
        std::string::npos;
}

// Returns the value as it stands in the address, still percent-encoded. A missing member gives
// "<absent>", which keeps it apart from a member with an empty value.
std::string queryMember(const std::string& url, const std::string& name)
{
    const std::string key = name + "=";
    // The delimiter is part of the search so that a longer name ending in the same letters does
    // not match.
    auto at = url.find("?" + key);
    if (at == std::string::npos)
        at = url.find("&" + key);
    if (at == std::string::npos)
        return "<absent>";
    // Skips the delimiter as well as the key: in "?state=a&code=b" the value of state starts at 0
    // + 6 + 1 = 7.
    at += key.size() + 1;
    // For the last member find() gives npos, and the huge length that results makes substr() run
    // to the end.
    return url.substr(at, url.find('&', at) - at);
}

// The digest is taken over the verifier's characters as text, not over bytes decoded from them.
// Only a fixed pair can show a wrong digest or encoding, since the connect address test computes
// its expected value with challenge() itself.
TEST(BrowserSignIn, challengeIsTheS256ExampleOfRfc7636)
{
    EXPECT_EQ(BrowserSignIn::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(BrowserSignIn, makesFreshVerifiersAndStatesOfTheRightForm)
{
    // Holds verifiers and states together, so the 400 values must all differ, a state from a
    // verifier included.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto attempt = BrowserSignIn::create("http://127.0.0.1:47180", "Desk");
        ASSERT_TRUE(attempt);
        // In base64url without padding 32 bytes take 43 characters (256 bits at 6 each, rounded
        // up) and 16 bytes take 22. The challenge is a 32-byte digest, hence 43 again.
        EXPECT_EQ(attempt->verifier().size(), 43u);
        EXPECT_EQ(attempt->state().size(), 22u);
        EXPECT_TRUE(onlyBase64UrlCharacters(attempt->verifier())) << attempt->verifier();
        EXPECT_TRUE(onlyBase64UrlCharacters(attempt->state())) << attempt->state();
        EXPECT_EQ(BrowserSignIn::challenge(attempt->verifier()).size(), 43u);
        EXPECT_TRUE(seen.insert(attempt->verifier()).second);
        EXPECT_TRUE(seen.insert(attempt->state()).second);
    }
}

// A trailing slash on the server address makes no difference to the connect address, but
// serverUrl() must give it back exactly as it was passed in.
TEST(BrowserSignIn, connectAddressLiesBelowTheServerAddressWithItsQuery)
{
    struct Case {
        const char* server;
        const char* expectedStart;  // everything before "?"
    };
    const Case cases[] = {
        {"http://127.0.0.1:47180", "http://127.0.0.1:47180/connect/mac"},
        {"http://127.0.0.1:47180/", "http://127.0.0.1:47180/connect/mac"},
        {"https://example.com/api/v1", "https://example.com/api/v1/connect/mac"},
        {"https://example.com/api/v1/", "https://example.com/api/v1/connect/mac"},
        {"http://[::1]:8080/base", "http://[::1]:8080/base/connect/mac"},
    };
    for (const auto& c : cases) {
        // The name holds characters that would change the query if left raw: "&" would start
        // another member and "+" can be read as a space. The é becomes its two UTF-8 bytes,
        // %C3%A9.
        auto attempt = BrowserSignIn::create(c.server, "Ada's desk & co + 1 = é");
        ASSERT_TRUE(attempt) << c.server;
        const std::string& url = attempt->url();
        EXPECT_EQ(url.substr(0, url.find('?')), c.expectedStart);
        // The members in their order, with the device name percent-encoded.
        const std::string expectedQuery = "challenge=" + BrowserSignIn::challenge(attempt->verifier()) +
            "&state=" + attempt->state() + "&device=Ada%27s%20desk%20%26%20co%20%2B%201%20%3D%20%C3%A9" +
            "&app=corvandel";
        EXPECT_EQ(url.substr(url.find('?') + 1), expectedQuery) << c.server;
        // Only the challenge may travel through the browser; the verifier is the proof that it
        // belongs to this attempt.
        EXPECT_EQ(queryMember(url, "verifier"), "<absent>");
        // The address the code will be redeemed at, whatever the settings say by then.
        EXPECT_EQ(attempt->serverUrl(), c.server);
    }
}

TEST(BrowserSignIn, noAttemptWithoutAUsableServerAddress)
{
    for (const char* server : {"", "not a server", "127.0.0.1:47180/x y", "http://", "://nothing"}) {
        EXPECT_FALSE(BrowserSignIn::create(server, "Desk")) << server;
    }
}

// Only scheme and host decide, so a callback without a state or code still counts here; answer()
// judges those.
TEST(BrowserSignIn, recognisesCallbacksByLowerCaseSchemeAndHost)
{
    struct Case {
        const char* url;
        bool isCallback;
    };
    const Case cases[] = {
        {"corvandel://signed-in?state=a&code=b", true},
        {"CORVANDEL://Signed-In?state=a", true},
        {"corvandel://signed-in", true},
        {"corvandel://signed-out?state=a&code=b", false},
        {"corvandel://other", false},
        {"https://signed-in?state=a&code=b", false},
        {"corvandel:signed-in?state=a", false},
        {"signed-in?state=a", false},
        {"", false},
        // The host as written: no escapes decoded, no empty host read as a path.
        {"corvandel://signed%2Din?state=a", false},
        {"corvandel://signed%2din", false},
        {"corvandel:///signed-in?state=a", false},
        {"corvandel:/signed-in?state=a", false},
        {"corvandel://?state=a", false},
        {"corvandel://signed-in.?state=a", false},
        {"corvandel://signed-in/?state=a", true},
        {"corvandel://signed-in#top", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowserSignIn::isCallback(c.url), c.isCallback) << c.url;
}

// The address and state are judged before the code, so an address with neither state nor code is
// stale, not cancelled. Of a repeated member the first counts: an empty code followed by "late" is
// a cancellation.
TEST(BrowserSignIn, judgesCallbacksAgainstTheAttempt)
{
    auto attempt = BrowserSignIn::create("http://127.0.0.1:47180", "Desk");
    ASSERT_TRUE(attempt);
    const std::string state = attempt->state();
    // A well-formed state from another attempt, made with the same server and device name, must
    // still be refused.
    const std::string other = BrowserSignIn::create("http://127.0.0.1:47180", "Desk")->state();
    struct Case {
        std::string url;
        Answer expected;
    };
    const std::vector<Case> cases = {
        {"corvandel://signed-in?state=" + state + "&code=abc123", Answer::withCode("abc123")},
        {"corvandel://signed-in?code=abc123&state=" + state, Answer::withCode("abc123")},
        {"CorVandel://SIGNED-IN?state=" + state + "&code=x", Answer::withCode("x")},
        {"corvandel://signed-in?state=" + state + "&code=a%20b%2Bc", Answer::withCode("a b+c")},
        {"corvandel://signed-in?state=" + state + "&code=", Answer::cancelled()},
        {"corvandel://signed-in?state=" + state + "&code", Answer::cancelled()},
        {"corvandel://signed-in?state=" + state, Answer::cancelled()},
        {"corvandel://signed-in?state=" + state + "&code=&code=late", Answer::cancelled()},
        {"corvandel://signed-in?state=" + other + "&code=abc", Answer::stale()},
        {"corvandel://signed-in?state=" + other + "&state=" + state + "&code=abc", Answer::stale()},
        {"corvandel://signed-in?state=" + state + "&state=" + other + "&code=abc", Answer::withCode("abc")},
        {"corvandel://signed-in?state=&code=abc", Answer::stale()},
        {"corvandel://signed-in?state&code=abc", Answer::stale()},
        {"corvandel://signed-in?code=abc", Answer::stale()},
        {"corvandel://signed-in", Answer::stale()},
        {"corvandel://elsewhere?state=" + state + "&code=abc", Answer::stale()},
        {"https://signed-in?state=" + state + "&code=abc", Answer::stale()},
        {"corvandel://signed-in?state=" + state + "%zz&code=abc", Answer::stale()},
        {"not a url at all", Answer::stale()},
    };
    // One attempt answers all the addresses, so a cancelled or stale answer must not use it up: a
    // later case still gets its code "abc".
    for (const auto& c : cases) {
        const Answer answer = attempt->answer(c.url);
        EXPECT_EQ(answer.kind, c.expected.kind) << c.url;
        // Compared for stale and cancelled answers too, so a code in a refused address must not
        // leak into the result.
        EXPECT_EQ(answer.code, c.expected.code) << c.url;
    }
}

}  // namespace
}  // namespace corvandel
