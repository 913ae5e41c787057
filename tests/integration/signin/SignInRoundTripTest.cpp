// The browser sign-in end to end against the local service: the connect page fetched and its form
// submitted as a browser would, the callback judged by BrowserSignIn, and the code exchanged through
// the client (and, for the refusals, as plain requests).

#include "HttpFetch.h"
#include "core/upload/BrowserSignIn.h"
#include "core/upload/CorvandelClient.h"
#include "service/LocalService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel {
namespace {

using nlohmann::json;
using testing::httpFetch;

// Runs the sign-in against a real local service over HTTP, with the browser's part played by plain
// requests. An attempt supplies the connect address, the form is sent back with the person's
// entries, and the resulting callback goes to the same attempt, which turns it into a code. That
// code and the attempt's verifier are then exchanged for a token. A test has to call start before
// it makes an attempt, because the attempt is built from the running service's address.
struct Browser {
    // Opens the connect page, fills in the form and presses "Approve" (or "Cancel"); returns where
    // the service sends the browser.
    static std::string signIn(
        const LocalService& service, const BrowserSignIn& attempt, const std::string& email, bool approve = true)
    {
        auto page = httpFetch("GET", attempt.url());
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(">Approve<"), std::string::npos);
        // The page has a form for each button. The marker ends in a quote so that it matches the
        // end of the action attribute, whose value is then read from the page.
        const std::string formMarker = approve ? "/connect/approve\"" : "/connect/cancel\"";
        const std::string action = testing::htmlAttribute(page.body, formMarker, "action");
        EXPECT_FALSE(action.empty());
        std::map<std::string, std::string> fields;
        // These values come from the page, not from the attempt, so a page that garbled them would
        // show up later as a stale callback or a refused exchange.
        for (const char* name : {"challenge", "state", "device", "app"}) {
            fields[name] = testing::htmlAttribute(page.body, std::string("name=\"") + name + "\"", "value");
        }
        fields["email"] = email;
        fields["name"] = "Ada";
        // The person types what the service showed when it started.
        fields["secret"] = service.approvalSecret();
        // The action is a path that already includes the service's base path, so only the scheme,
        // host and port go in front of it.
        auto answer = httpFetch("POST", "http://127.0.0.1:" + std::to_string(service.port()) + action,
            {{"content-type", "application/x-www-form-urlencoded"}}, testing::formEncode(fields));
        return testing::callbackAddress(answer);
    }
};

class SignInRoundTrip : public ::testing::Test {
protected:
    void start(std::chrono::seconds codeLifetime = std::chrono::seconds(300), int failedExchangesPerMinute = 10)
    {
        LocalService::Options options;
        // A base path other than the root shows up where an address is put together without it;
        // the tests expect paths such as "/cloud/connect/mac".
        options.basePath = "/cloud";
        options.codeLifetime = codeLifetime;
        options.failedExchangesPerMinute = failedExchangesPerMinute;
        // The tests look at the requests the service got, through received.
        options.keepReceived = true;
        service_ = std::make_unique<LocalService>(options);
        service_->start();
    }
    BrowserSignIn attempt(const std::string& device = "Ada's desk")
    {
        auto made = BrowserSignIn::create(service_->baseUrl(), device);
        EXPECT_TRUE(made);
        return *made;
    }
    // The token exchange as a plain request: the status and the "error" text.
    std::pair<int, std::string> exchange(const std::string& code, const std::string& verifier)
    {
        auto answer = httpFetch("POST", service_->baseUrl() + "/api/auth/device/token",
            {{"content-type", "application/json"}}, json{{"code", code}, {"verifier", verifier}}.dump());
        // Parsing without exceptions gives a discarded value for a body that is not JSON. That is
        // no object, so the error text stays empty and the status can still be compared.
        json body = json::parse(answer.body, nullptr, false);
        std::string error = body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
        return {answer.status, error};
    }

    std::unique_ptr<LocalService> service_;
};

TEST_F(SignInRoundTrip, approvingInTheBrowserYieldsATokenTheServiceAccepts)
{
    start();
    BrowserSignIn signIn = attempt();
    const std::string callback = Browser::signIn(*service_, signIn, "ada@example.com");
    ASSERT_TRUE(BrowserSignIn::isCallback(callback)) << callback;
    const BrowserSignIn::Answer answer = signIn.answer(callback);
    ASSERT_EQ(answer.kind, BrowserSignIn::Answer::Kind::code) << callback;

    // Drops the page and form requests, so that the log below holds the one exchange and its size
    // can be checked.
    service_->clearReceived();
    // The client has no token yet, and the exchange must then go out without an authorization
    // header, which is checked below.
    const CorvandelClient::Account account =
        CorvandelClient(service_->baseUrl(), "").redeem(answer.code, signIn.verifier());
    EXPECT_FALSE(account.token.empty());
    EXPECT_FALSE(account.id.empty());
    EXPECT_EQ(account.email, "ada@example.com");
    EXPECT_EQ(account.name, "Ada");
    auto log = service_->received();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/cloud/api/auth/device/token");
    EXPECT_EQ(log[0].headers.count("authorization"), 0u);

    const CorvandelClient signedIn(service_->baseUrl(), account.token);
    EXPECT_NO_THROW(signedIn.verify());
    EXPECT_EQ(signedIn.me().email, "ada@example.com");
    // The connect page saw the challenge, never the verifier.
    for (const auto& request : service_->received()) {
        // Both sides are yes or no: the verifier is missing from a body exactly when the request
        // is not the token exchange. The verify and me requests must therefore not carry it
        // either.
        EXPECT_EQ(request.body.find(signIn.verifier()) == std::string::npos, request.path != log[0].path);
    }
}

TEST_F(SignInRoundTrip, theConnectPageCarriesTheAttemptsChallengeStateAndDevice)
{
    start();
    // The ampersand and quotes mean something in both an address and HTML, so the name survives
    // only if it is escaped and unescaped at each step.
    BrowserSignIn signIn = attempt("Desk & Co \"42\"");
    auto page = httpFetch("GET", signIn.url());
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(
        testing::htmlAttribute(page.body, "name=\"challenge\"", "value"), BrowserSignIn::challenge(signIn.verifier()));
    EXPECT_EQ(testing::htmlAttribute(page.body, "name=\"state\"", "value"), signIn.state());
    EXPECT_EQ(testing::htmlAttribute(page.body, "name=\"device\"", "value"), "Desk & Co \"42\"");
    EXPECT_EQ(page.body.find("Desk & Co \"42\""), std::string::npos);  // escaped in the page
    auto log = service_->received();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().path, "/cloud/connect/mac");
    EXPECT_EQ(log.back().query.at("app"), "corvandel");
}

TEST_F(SignInRoundTrip, cancellingInTheBrowserIsACancelledAnswer)
{
    start();
    BrowserSignIn signIn = attempt();
    const std::string callback = Browser::signIn(*service_, signIn, "ada@example.com", false);
    EXPECT_EQ(signIn.answer(callback), BrowserSignIn::Answer::cancelled()) << callback;
}

TEST_F(SignInRoundTrip, anotherAttemptsCallbackIsStale)
{
    start();
    BrowserSignIn first = attempt();
    BrowserSignIn second = attempt();
    const std::string callback = Browser::signIn(*service_, second, "ada@example.com");
    // The callback carries the state of the second attempt, so the first one must not take the
    // code. Being turned down there does not spoil the callback for the attempt it belongs to.
    EXPECT_EQ(first.answer(callback), BrowserSignIn::Answer::stale());
    EXPECT_EQ(second.answer(callback).kind, BrowserSignIn::Answer::Kind::code);
}

TEST_F(SignInRoundTrip, theExchangeRefusesWrongVerifiersReusedCodesAndGuesses)
{
    start();
    const std::string expired = "That sign-in expired. Sign in again.";
    const std::string unverified = "That sign-in could not be verified. Sign in again.";
    BrowserSignIn signIn = attempt();
    BrowserSignIn other = attempt();

    std::string code = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    // The wrong verifier also uses up the code, which is why the texts differ: "could not be
    // verified" now, and "expired" for the next try.
    EXPECT_EQ(exchange(code, other.verifier()), std::make_pair(400, unverified));
    // One try per code: the right verifier after a wrong one is too late.
    EXPECT_EQ(exchange(code, signIn.verifier()), std::make_pair(400, expired));

    code = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    EXPECT_EQ(exchange(code, signIn.verifier()).first, 200);
    EXPECT_EQ(exchange(code, signIn.verifier()), std::make_pair(400, expired));

    // A code that was never issued gets the same text as a spent one, so the answer does not tell
    // them apart.
    EXPECT_EQ(exchange("made-up", signIn.verifier()), std::make_pair(400, expired));
    // A fresh code is needed, since a spent one would be refused as expired before the length of
    // the verifier could show in the answer.
    code = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    EXPECT_EQ(exchange(code, "short"), std::make_pair(400, unverified));

    // Through the client the refusal is an "invalid" error carrying the service's text.
    code = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    try {
        CorvandelClient(service_->baseUrl(), "").redeem(code, other.verifier());
        ADD_FAILURE() << "a wrong verifier was accepted";
    } catch (const CorvandelClient::AuthError& error) {
        EXPECT_EQ(error.kind(), CorvandelClient::AuthError::Kind::invalid);
        EXPECT_EQ(error.description(), unverified);
    }
}

TEST_F(SignInRoundTrip, tooManyRefusedExchangesOfOneCodeAreAnsweredWithTooManyAttempts)
{
    // The limit of three refusals is reached quickly, while the long lifetime keeps the code from
    // running out during the test.
    start(std::chrono::seconds(300), 3);
    BrowserSignIn signIn = attempt();
    BrowserSignIn other = attempt();
    const std::string code = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    EXPECT_EQ(exchange(code, other.verifier()).first, 400);
    // These two are refused because the first try used the code up. With that one they make three
    // refusals, so the fourth exchange gets 429 instead of 400.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(exchange(code, signIn.verifier()).first, 400);
    // That code is held up now, through the client too …
    EXPECT_EQ(exchange(code, signIn.verifier()).first, 429);
    try {
        CorvandelClient(service_->baseUrl(), "").redeem(code, signIn.verifier());
        ADD_FAILURE() << "the exchange was not limited";
    } catch (const CorvandelClient::AuthError& error) {
        EXPECT_EQ(error.kind(), CorvandelClient::AuthError::Kind::tooManyAttempts);
    }
    // … but refusals of one code, made-up ones included, hold up nobody else's sign-in.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange("guess-" + std::to_string(i), signIn.verifier()).first, 400);
    // The five guesses above exceed the limit of three if counted together, but each is a
    // different code. A new code is still exchanged at once, which shows that the count is kept
    // per code.
    const std::string fresh = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    EXPECT_FALSE(CorvandelClient(service_->baseUrl(), "").redeem(fresh, signIn.verifier()).token.empty());
}

TEST_F(SignInRoundTrip, aCodeIsShortLived)
{
    // A lifetime of zero makes the code expire without the test having to sleep.
    start(std::chrono::seconds(0));
    BrowserSignIn signIn = attempt();
    const std::string code = signIn.answer(Browser::signIn(*service_, signIn, "ada@example.com")).code;
    // Approval itself must still work; without a code the exchange below would be refused for
    // another reason and prove nothing about the lifetime.
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(
        exchange(code, signIn.verifier()), std::make_pair(400, std::string("That sign-in expired. Sign in again.")));
}

TEST_F(SignInRoundTrip, aDamagedConnectAddressGetsNoApprovePage)
{
    start();
    BrowserSignIn signIn = attempt();
    const std::string url = signIn.url();
    // Cuts the address at the question mark and puts back the state alone, so the challenge is
    // gone and the service has to refuse before it shows a form.
    const std::string withoutChallenge = url.substr(0, url.find('?')) + "?state=" + signIn.state();
    auto page = httpFetch("GET", withoutChallenge);
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body.find(">Approve<"), std::string::npos);
}

}  // namespace
}  // namespace corvandel
