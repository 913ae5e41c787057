#include "platform/secret/Keychain.h"

#include <atomic>
#include <mutex>

namespace corvandel {

namespace {

std::atomic<bool> keychainEnabled{true};
std::mutex storeMutex;
std::shared_ptr<SecretStore> currentStore;  // guarded by storeMutex

std::shared_ptr<SecretStore> store()
{
    std::lock_guard lock(storeMutex);
    if (!currentStore)
        currentStore = makeSecretStore(Keychain::service, Keychain::account);
    return currentStore;
}

}  // namespace

bool Keychain::enabled()
{
    return keychainEnabled.load();
}

void Keychain::setEnabled(bool enabled)
{
    keychainEnabled.store(enabled);
}

std::string Keychain::read()
{
    if (!enabled())
        return {};
    return store()->read();
}

void Keychain::write(const std::string& token)
{
    if (!enabled())
        return;
    store()->write(token);
}

std::string Keychain::unavailableReason()
{
    return store()->unavailableReason();
}

void Keychain::setStore(std::shared_ptr<SecretStore> replacement)
{
    std::lock_guard lock(storeMutex);
    currentStore = std::move(replacement);
}

}  // namespace corvandel
