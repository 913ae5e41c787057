#pragma once
// The Secret Service backend (libsecret): a generic item with exactly the attributes "service" and
// "account", so that `secret-tool lookup service <service> account <account>` finds it too.
//
// Threads: any thread; a private mutex serialises the blocking libsecret calls.

#include "platform/secret/SecretStore.h"

#include <mutex>

namespace corvandel {

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore(std::string service, std::string account);

    std::string read() override;
    void write(const std::string& secret) override;
    std::string unavailableReason() const override;

private:
    const std::string service_;
    const std::string account_;
    mutable std::mutex mutex_;
    std::string lastError_;  // guarded by mutex_
};

// Keeps nothing; every read is "".
class UnavailableSecretStore final : public SecretStore {
public:
    explicit UnavailableSecretStore(std::string reason)
        : reason_(std::move(reason))
    { }
    std::string read() override { return {}; }
    void write(const std::string&) override { }
    std::string unavailableReason() const override { return reason_; }

private:
    const std::string reason_;
};

}  // namespace corvandel
