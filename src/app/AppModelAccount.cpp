// The account and server operations: sign-in in the browser and its callback, sign-out and the
// connection check.

#include "app/AppModel.h"

#include <QUrl>

#include "app/model/AppModelInternals.h"

namespace corvandel {

bool isUsableServerURL(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
}

std::string encodedHost(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.host(QUrl::FullyEncoded).toStdString();
}

void AppModel::signInWithBrowser()
{ }
void AppModel::handleOpen(const std::string&)
{ }
void AppModel::handleOpenURL(const QString&)
{ }
void AppModel::cancelSignIn()
{ }
void AppModel::signOut(std::function<void()>)
{ }
void AppModel::signOut()
{ }
void AppModel::checkServer(std::function<void()>)
{ }
void AppModel::checkServer()
{ }

}  // namespace corvandel
