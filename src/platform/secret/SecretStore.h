#pragma once
// Where the account token is kept: one secret item, found by its "service" and "account"
// attributes. The Secret Service (libsecret) is the only backend; when it cannot be reached the
// token is simply not kept — there is never a clear-text fallback.
//
// Threads: every function may be called from any thread; calls block until the store answered
// (a D-Bus round trip) and are serialised inside each store.

#include <memory>
#include <string>

namespace corvandel {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored secret's bytes as they are; "" when there is none or the store is unreachable.
    virtual std::string read() = 0;
    // Removes every matching item, then adds one with `secret` unless it is "". Failures are not
    // reported: the secret is then just not kept.
    virtual void write(const std::string& secret) = 0;
    // Why the store cannot be used, or "" while it can (as far as the last call showed).
    virtual std::string unavailableReason() const = 0;
};

// The one place that picks the backend: the Secret Service when a D-Bus session bus answers, else a
// store that keeps nothing and says why.
std::unique_ptr<SecretStore> makeSecretStore(const std::string& service, const std::string& account);

}  // namespace corvandel
