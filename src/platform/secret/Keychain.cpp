/*
 * Puts one process-wide token store, created on first use, behind an on/off switch. read() and
 * write() check the switch first, so while it is off they neither create nor touch a store.
 */
#include "platform/secret/Keychain.h"

#include <atomic>
#include <glib.h>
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
    // The caller holds its own reference, so a store swapped out by setStore() lives until the
    // call on it ends, and that call runs without this lock.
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

std::string Keychain::read(std::string* unusable)
{
    if (!enabled())
        return {};
    std::string secret = store()->read();
    if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) {
        if (unusable)
            *unusable = "it is not UTF-8 text";
        return {};
    }
    return secret;
}

void Keychain::write(const std::string& token)
{
    if (!enabled())
        return;
    store()->write(token);
}

std::string Keychain::unavailableReason()
{
    // Ignores the switch, and may create the store.
    return store()->unavailableReason();
}

void Keychain::setStore(std::shared_ptr<SecretStore> replacement)
{
    std::lock_guard lock(storeMutex);
    currentStore = std::move(replacement);
}

}  // namespace corvandel
