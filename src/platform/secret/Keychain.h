#pragma once
// The account token's one home: the secret item with service "com.pavix.brimwell" and account
// "server-key". Never in settings, the spool or a log.
//
// Threads: read() and write() may be called from any thread but are meant for the main thread;
// enabled()/setEnabled() are atomic. The store is chosen on first use (or set by tests).

#include "platform/secret/SecretStore.h"

#include <memory>
#include <string>

namespace corvandel {

struct Keychain {
    static constexpr const char* service = "com.pavix.brimwell";
    static constexpr const char* account = "server-key";

    // While off (snapshot rendering), read() gives "" and write() does nothing. On at start.
    static bool enabled();
    static void setEnabled(bool enabled);

    // The stored token, or "" when there is none or it cannot be read. When an item is there but
    // is no text (not UTF-8), `unusable` says so.
    static std::string read(std::string* unusable = nullptr);
    // Replaces the stored token (one item afterwards); "" removes it.
    static void write(const std::string& token);

    // Why tokens cannot be kept, or "" while they can.
    static std::string unavailableReason();
    // Replaces the store (tests); nullptr goes back to makeSecretStore(service, account).
    static void setStore(std::shared_ptr<SecretStore> store);
};

}  // namespace corvandel
