/*
 * Keeps one secret in the desktop's Secret Service, found by its "service" and "account"
 * attributes. makeSecretStore() picks this store when a D-Bus session can be reached and otherwise
 * one that only carries the reason. Each read or write blocks on the service while holding the
 * mutex and leaves its outcome in lastError_, which unavailableReason() hands out.
 */
#include "platform/secret/LibsecretStore.h"

#include "core/Log.h"

#include <libsecret/secret.h>

namespace corvandel {

namespace {

// Look-ups and deletions match by the attributes only, so an item that other tools (secret-tool)
// wrote with the same attributes is the same item.
const SecretSchema* schema()
{
    // Static because callers get a pointer to it; the entry with the null name ends the attribute
    // list.
    static const SecretSchema value = {
        "com.pavix.brimwell.AccountToken",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

// Takes the error; "" when there was none.
std::string consume(GError* error)
{
    if (!error)
        return {};
    // The text is copied before the error that owns it is freed.
    std::string message = error->message ? error->message : "unknown error";
    g_error_free(error);
    return message;
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service, std::string account)
    : service_(std::move(service))
    , account_(std::move(account))
{ }

std::string LibsecretStore::read()
{
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    // A missing item is not an error: the look-up then gives a null value with no error set, so
    // lastError_ becomes empty although read() returns "", just as it does after a failure.
    lastError_ = consume(error);
    if (!lastError_.empty())
        Log::upload().notice("keychain read failed: %s", lastError_.c_str());
    if (!value)
        return {};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string token;
    // The explicit length keeps zero bytes inside the secret; checking that it is text is left to
    // the caller.
    if (bytes)
        token.assign(bytes, length);
    secret_value_unref(value);
    return token;
}

void LibsecretStore::write(const std::string& secret)
{
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    // Removes every matching item (there may be none); its result does not matter.
    secret_password_clear_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    lastError_ = consume(error);
    if (secret.empty()) {
        if (!lastError_.empty())
            Log::upload().error("keychain delete failed: %s", lastError_.c_str());
        return;
    }
    // Stored through the service without a schema: the password calls would add an "xdg:schema"
    // attribute, and the item must carry exactly "service" and "account".
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    lastError_ = consume(error);
    if (secretService) {
        // Made without destroy functions, the table only borrows its keys and values, so the
        // member strings must outlive it and the unref below frees just the table.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        secret_service_store_sync(secretService, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
            "Corvandel account token", value, nullptr, &error);
        lastError_ = consume(error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        g_object_unref(secretService);
    }
    if (!lastError_.empty())
        Log::upload().error("keychain write failed: %s", lastError_.c_str());
}

std::string LibsecretStore::unavailableReason() const
{
    // Waits for a read or write in progress, so the answer is that of the latest finished
    // operation; before the first one it says nothing about whether the service works.
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::unique_ptr<SecretStore> makeSecretStore(const std::string& service, const std::string& account)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        return std::make_unique<UnavailableSecretStore>("No D-Bus session for the Secret Service: " + consume(error));
    }
    // The connection served only as a probe and is not passed on. It shows that a session bus
    // exists, not that a Secret Service answers on it; that failure appears at the first read or
    // write.
    g_object_unref(bus);
    return std::make_unique<LibsecretStore>(service, account);
}

}  // namespace corvandel
