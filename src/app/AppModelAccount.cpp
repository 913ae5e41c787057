// The account and server operations: sign-in in the browser and its callback, sign-out and the
// connection check.

#include "app/AppModel.h"

#include <QUrl>

#include "app/model/AppModelInternals.h"

namespace corvandel {

// Signs the user in through the browser, signs out and tests the server connection for the model.
// signInWithBrowser stores a pending attempt and opens its address; the callback arrives later
// through handleOpen, which matches it against that attempt and redeems the code for a token.
// Network calls run in the background on copied values, and their results return through
// main->async, where the model is changed. The weak Alive pointer is locked there, so a result
// that comes after the model has gone is dropped.
bool isUsableServerURL(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // Text such as "example.com" parses as a relative path with no scheme or host, so validity
    // alone is not enough.
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
}

// FullyEncoded returns the ASCII form, so "bücher.example" becomes "xn--bcher-kva.example". The
// result is empty when the text has no host, and callers must handle that.
std::string encodedHost(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.host(QUrl::FullyEncoded).toStdString();
}

namespace {

constexpr const char* notAURL = "The server address is not a URL.";

// The two known error types carry their own description, found by dynamic_cast because callers
// catch plain std::exception. Anything else falls back to what().
std::string describe(const std::exception& error)
{
    if (const auto* auth = dynamic_cast<const CorvandelClient::AuthError*>(&error))
        return auth->description();
    if (const auto* upload = dynamic_cast<const UploadFailure*>(&error))
        return upload->description();
    return error.what();
}

}  // namespace

void AppModel::signInWithBrowser()
{
    if (!isUsableServerURL(serverURL_)) {
        setAccountError(notAURL);
        return;
    }
    std::string deviceName = dependencies_.deviceName();
    if (deviceName.empty())
        deviceName = "computer";
    auto attempt = BrowserSignIn::create(serverURL_, deviceName);
    if (!attempt) {
        setAccountError(notAURL);
        return;
    }
    // Copied out before the move below, after which the attempt must not be read.
    const std::string url = attempt->url();
    // Stored before the browser opens, so the callback finds an attempt to match. A second sign-in
    // replaces the first one here.
    setBrowserSignIn(std::move(attempt));
    setAccountError(std::nullopt);
    if (desktop_)
        desktop_->openURL(url);
}

void AppModel::handleOpenURL(const QString& url)
{
    handleOpen(url.toStdString());
}

void AppModel::handleOpen(const std::string& url)
{
    if (!BrowserSignIn::isCallback(url))
        return;
    if (desktop_)
        desktop_->showSettings();
    // Without a pending attempt there is no verifier to redeem with. The hint appears only when no
    // key is held; with a key the callback is ignored.
    if (!browserSignIn_) {
        if (key_.empty())
            setAccountError("That sign-in was started before Corvandel last opened. Choose Sign In again.");
        return;
    }
    const BrowserSignIn::Answer answer = browserSignIn_->answer(url);
    switch (answer.kind) {
    case BrowserSignIn::Answer::Kind::cancelled:
        setBrowserSignIn(std::nullopt);
        setAccountError("Sign-in was cancelled in the browser.");
        return;
    case BrowserSignIn::Answer::Kind::stale:
        // The pending attempt is kept, so the newest browser tab can still complete it.
        setAccountError("That was an older sign-in. Use the newest browser tab, or choose Sign In again.");
        return;
    case BrowserSignIn::Answer::Kind::code:
        break;
    }
    // The code is redeemed where the sign-in began, even if the address changed since.
    const std::string server = browserSignIn_->serverUrl();
    if (!isUsableServerURL(server))
        return;
    setAccountBusy(true);
    const CorvandelClient exchange(server, "");
    // Verifier and code are copied here because the pending attempt is model state that can be
    // replaced or cleared while the background work runs.
    const std::string verifier = browserSignIn_->verifier();
    const std::string code = answer.code;
    std::weak_ptr<Alive> weak = alive_;
    auto main = main_;
    runInBackground([weak, main, exchange, verifier, code, server] {
        // An empty account after the try block means failure, with the reason in the other
        // variable. Both are carried to the main side, since the model must not be touched here.
        std::optional<CorvandelClient::Account> account;
        std::string failure;
        try {
            account = exchange.redeem(code, verifier);
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        main->async([weak, account, failure, server] {
            auto alive = weak.lock();
            if (!alive)
                return;
            AppModel* model = alive->model;
            // The attempt is finished whether or not the redeem succeeded, so another try needs a
            // new sign-in.
            model->setBrowserSignIn(std::nullopt);
            if (!account) {
                model->setAccountError(failure);
                model->setAccountBusy(false);
                return;
            }
            // The token belongs to the server that gave it: with another address now, it would go
            // there with every upload.
            if (model->serverURL_ != server) {
                model->setAccountError("The server address changed during the sign-in. Choose Sign In again.");
                model->setAccountBusy(false);
                return;
            }
            model->setKey(account->token);
            // The label prefers the email, then the name, then the placeholder. The placeholder
            // also lets checkServer know that it should ask for the label later.
            model->setAccountEmail(account->email ? *account->email
                    : account->name               ? *account->name
                                                  : unknownAccountLabel);
            model->setAccountError(std::nullopt);
            model->setMessage(std::nullopt);
            model->setAccountBusy(false);
        });
    });
}

void AppModel::cancelSignIn()
{
    setBrowserSignIn(std::nullopt);
    setAccountError(std::nullopt);
}

void AppModel::signOut()
{
    signOut({});
}

// Clears the local key and label only after the server call has returned. The callback runs only
// if the model still exists by then.
void AppModel::signOut(std::function<void()> done)
{
    std::weak_ptr<Alive> weak = alive_;
    auto finish = [weak, done] {
        auto alive = weak.lock();
        if (!alive)
            return;
        alive->model->setKey("");
        alive->model->setAccountEmail(std::nullopt);
        if (done)
            done();
    };
    auto client = this->client();
    // With no client or no account label there is nothing to end at the server, so the local state
    // is cleared at once and the callback runs before this method returns.
    if (!client || !accountEmail_) {
        finish();
        return;
    }
    auto main = main_;
    runInBackground([main, client = *client, finish] {
        client.signOut();
        main->async(finish);
    });
}

void AppModel::checkServer()
{
    checkServer({});
}

// Verifies the connection in the background and publishes one line of text as the result. When no
// client can be made, the callback runs before this method returns.
void AppModel::checkServer(std::function<void()> done)
{
    auto client = this->client();
    if (!client) {
        setServerCheck(notAURL);
        if (done)
            done();
        return;
    }
    // A label lost with an unreadable settings file is asked of the service once the check passes.
    const bool askLabel = !key_.empty() && accountEmail_ == std::optional<std::string>(unknownAccountLabel);
    std::weak_ptr<Alive> weak = alive_;
    auto main = main_;
    runInBackground([weak, main, client = *client, done, askLabel] {
        std::string text;
        std::optional<std::string> label;
        try {
            client.verify();
            const std::string host = encodedHost(client.baseUrl());
            text = "Connected to " + (host.empty() ? std::string("the server") : host) + ".";
            if (askLabel) {
                try {
                    const CorvandelClient::Identity identity = client.me();
                    label = identity.email ? *identity.email : identity.name ? *identity.name : unknownAccountLabel;
                } catch (const std::exception&) {
                    // The label stays unknown; the check itself passed.
                }
            }
        } catch (const std::exception& error) {
            text = "Failed: " + describe(error);
        }
        // The token used for the check travels with the result, so a sign-out or a new sign-in in
        // the meantime shows up as a difference from the current key.
        main->async([weak, text, label, token = client.token(), done] {
            auto alive = weak.lock();
            if (!alive)
                return;
            AppModel* model = alive->model;
            model->setServerCheck(text);
            // Only for the account that was asked about, and only while its label is unknown.
            if (label && model->key_ == token &&
                model->accountEmail_ == std::optional<std::string>(unknownAccountLabel))
                model->setAccountEmail(*label);
            if (done)
                done();
        });
    });
}

}  // namespace corvandel
