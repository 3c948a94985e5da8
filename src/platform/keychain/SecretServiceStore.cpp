#include "platform/keychain/SecretServiceStore.h"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <mutex>

namespace vessik::keychain {
namespace {

constexpr int kDismissTimeoutMs = 5000;

template <class T>
struct ObjectRelease {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectRelease<T>>;

struct StrvRelease {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct TableRelease {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueRelease {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Owns the error of one call; only whether there was one matters to us.
class CallError {
public:
    CallError() = default;
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    ~CallError() { g_clear_error(&m_error); }
    GError** out() {
        g_clear_error(&m_error);
        return &m_error;
    }
    bool set() const { return m_error != nullptr; }

private:
    GError* m_error = nullptr;
};

// ---- a service whose prompts are dismissed, never shown ----

void dismiss(SecretPrompt* prompt) {
    CallError error;
    GVariant* reply = g_dbus_proxy_call_sync(reinterpret_cast<GDBusProxy*>(prompt), "Dismiss", g_variant_new("()"),
                                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kDismissTimeoutMs, nullptr, error.out());
    if (reply) g_variant_unref(reply);
}

GVariant* promptSync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*, GError** error) {
    dismiss(prompt);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt dismissed");
    return nullptr;
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer userData) {
    GTask* task = g_task_new(self, cancellable, callback, userData);
    dismiss(prompt);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt dismissed");
    g_object_unref(task);
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(reinterpret_cast<GTask*>(result), error));
}

void initDismissingClass(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = promptSync;
    serviceClass->prompt_async = promptAsync;
    serviceClass->prompt_finish = promptFinish;
}

GType dismissingServiceType() {
    static const GType type = g_type_register_static_simple(secret_service_get_type(), "VessikDismissingSecretService",
                                                            sizeof(SecretServiceClass), initDismissingClass,
                                                            sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

// The library's warnings would land on a helper's standard error, whose bytes are a contract.
void silenceGlibLog() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(discardLog, nullptr, nullptr); });
}

// Attributes that name one item (or, without an account, every item of the service).
class Attributes {
public:
    Attributes(std::string_view service, std::optional<std::string_view> account)
        : m_service(service), m_account(account.value_or("")), m_table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(m_table.get(), const_cast<char*>("service"), m_service.data());
        if (account) g_hash_table_insert(m_table.get(), const_cast<char*>("account"), m_account.data());
    }
    GHashTable* table() const { return m_table.get(); }

private:
    std::string m_service;
    std::string m_account;
    std::unique_ptr<GHashTable, TableRelease> m_table;
};

std::unique_ptr<SecretValue, ValueRelease> makeValue(std::string_view secret) {
    return std::unique_ptr<SecretValue, ValueRelease>(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
}

// The properties of many items, asked for all at once: one round trip after the other takes
// minutes for the thousands of items a listing may meet.
class PropertyBatch {
public:
    PropertyBatch(GDBusConnection* connection, const char* name, const std::vector<std::string>& paths)
        : m_replies(paths.size(), nullptr), m_slots(paths.size()) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            m_slots[i] = {this, i};
            g_dbus_connection_call(connection, name, paths[i].c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                   g_variant_new("(s)", "org.freedesktop.Secret.Item"), G_VARIANT_TYPE("(a{sv})"),
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, received, &m_slots[i]);
            ++m_pending;
        }
        while (m_pending > 0) g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    ~PropertyBatch() {
        for (GVariant* reply : m_replies)
            if (reply) g_variant_unref(reply);
    }
    PropertyBatch(const PropertyBatch&) = delete;
    PropertyBatch& operator=(const PropertyBatch&) = delete;

    // The a{sv} of one item, or nullptr when its call failed.
    GVariant* properties(std::size_t index) const { return m_replies[index]; }

private:
    struct Slot {
        PropertyBatch* batch = nullptr;
        std::size_t index = 0;
    };

    static void received(GObject* source, GAsyncResult* result, gpointer data) {
        auto* slot = static_cast<Slot*>(data);
        GVariant* reply = g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, nullptr);
        if (reply) {
            slot->batch->m_replies[slot->index] = g_variant_get_child_value(reply, 0);
            g_variant_unref(reply);
        }
        --slot->batch->m_pending;
    }

    std::vector<GVariant*> m_replies;
    std::vector<Slot> m_slots;
    std::size_t m_pending = 0;
};

Result<std::vector<std::string>, SecretStoreError> accountsOf(GDBusConnection* connection, const char* name,
                                                              const std::vector<std::string>& paths) {
    const PropertyBatch batch(connection, name, paths);
    std::vector<std::string> accounts;
    accounts.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        GVariant* properties = batch.properties(i);
        if (!properties) return Failure(SecretStoreError::unavailable);
        gboolean locked = TRUE;
        if (!g_variant_lookup(properties, "Locked", "b", &locked)) return Failure(SecretStoreError::unavailable);
        if (locked) return Failure(SecretStoreError::locked);
        GVariant* attributes = g_variant_lookup_value(properties, "Attributes", G_VARIANT_TYPE("a{ss}"));
        if (!attributes) return Failure(SecretStoreError::malformed);
        const gchar* account = nullptr;
        const bool present = g_variant_lookup(attributes, "account", "&s", &account);
        if (present) accounts.emplace_back(account);
        g_variant_unref(attributes);
        if (!present) return Failure(SecretStoreError::malformed);
    }
    return accounts;
}

}  // namespace

struct SecretServiceStore::Connection {
    ObjectPtr<SecretService> service;

    // The unlocked default collection: a missing alias or a locked collection is a failure,
    // never a reason to create or unlock one.
    Result<ObjectPtr<SecretCollection>, SecretStoreError> defaultCollection() const {
        CallError error;
        ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
        if (error.set() || !collection) return Failure(SecretStoreError::unavailable);
        if (secret_collection_get_locked(collection.get())) return Failure(SecretStoreError::locked);
        return collection;
    }

    Result<std::vector<std::string>, SecretStoreError> paths(SecretCollection* collection,
                                                             const Attributes& attributes) const {
        CallError error;
        std::unique_ptr<gchar*, StrvRelease> found(secret_collection_search_for_dbus_paths_sync(
            collection, nullptr, attributes.table(), nullptr, error.out()));
        if (error.set()) return Failure(SecretStoreError::unavailable);
        std::vector<std::string> result;
        for (gchar** path = found.get(); path && *path; ++path) result.emplace_back(*path);
        return result;
    }

    Result<ObjectPtr<SecretItem>, SecretStoreError> item(const std::string& path) const {
        CallError error;
        ObjectPtr<SecretItem> item(
            secret_item_new_for_dbus_path_sync(service.get(), path.c_str(), SECRET_ITEM_NONE, nullptr, error.out()));
        if (error.set() || !item) return Failure(SecretStoreError::unavailable);
        if (secret_item_get_locked(item.get())) return Failure(SecretStoreError::locked);
        return item;
    }

    // The one item for the service and account, or none; two or more fail.
    Result<std::optional<ObjectPtr<SecretItem>>, SecretStoreError> single(SecretCollection* collection,
                                                                          std::string_view serviceName,
                                                                          std::string_view account) const {
        auto found = paths(collection, Attributes(serviceName, account));
        if (!found) return Failure(found.error());
        if (found->empty()) return std::optional<ObjectPtr<SecretItem>>();
        if (found->size() > 1) return Failure(SecretStoreError::duplicate);
        auto one = item(found->front());
        if (!one) return Failure(one.error());
        return std::optional<ObjectPtr<SecretItem>>(std::move(one.value()));
    }
};

Result<std::unique_ptr<SecretServiceStore>, SecretStoreError> SecretServiceStore::open() {
    silenceGlibLog();
    CallError error;
    ObjectPtr<SecretService> service(
        secret_service_open_sync(dismissingServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (error.set() || !service) return Failure(SecretStoreError::unavailable);
    auto connection = std::make_unique<Connection>();
    connection->service = std::move(service);
    return std::unique_ptr<SecretServiceStore>(new SecretServiceStore(std::move(connection)));
}

SecretServiceStore::SecretServiceStore(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}

SecretServiceStore::~SecretServiceStore() = default;

Result<std::optional<std::string>, SecretStoreError> SecretServiceStore::lookup(std::string_view service,
                                                                                std::string_view account) {
    auto collection = m_connection->defaultCollection();
    if (!collection) return Failure(collection.error());
    auto found = m_connection->single(collection->get(), service, account);
    if (!found) return Failure(found.error());
    if (!found.value()) return std::optional<std::string>();
    SecretItem* item = found.value()->get();
    CallError error;
    if (!secret_item_load_secret_sync(item, nullptr, error.out()) || error.set())
        return Failure(SecretStoreError::unavailable);
    std::unique_ptr<SecretValue, ValueRelease> value(secret_item_get_secret(item));
    if (!value) return Failure(SecretStoreError::locked);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

Result<std::vector<std::string>, SecretStoreError> SecretServiceStore::accounts(std::string_view service,
                                                                                std::size_t limit) {
    auto collection = m_connection->defaultCollection();
    if (!collection) return Failure(collection.error());
    auto found = m_connection->paths(collection->get(), Attributes(service, std::nullopt));
    if (!found) return Failure(found.error());
    if (found->size() > limit) return Failure(SecretStoreError::tooMany);
    return accountsOf(g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(m_connection->service.get())),
                      g_dbus_proxy_get_name(reinterpret_cast<GDBusProxy*>(m_connection->service.get())), *found);
}

Result<std::monostate, SecretStoreError> SecretServiceStore::add(const SecretStoreLock&, std::string_view service,
                                                                 std::string_view account, std::string_view secret) {
    auto collection = m_connection->defaultCollection();
    if (!collection) return Failure(collection.error());
    // The service would accept a second item beside the first; the lock held makes this check hold.
    auto existing = m_connection->paths(collection->get(), Attributes(service, account));
    if (!existing) return Failure(existing.error());
    if (!existing->empty()) return Failure(SecretStoreError::exists);
    const std::string label = std::string(service) + " " + std::string(account);
    auto value = makeValue(secret);
    CallError error;
    ObjectPtr<SecretItem> created(secret_item_create_sync(collection->get(), nullptr,
                                                          Attributes(service, account).table(), label.c_str(),
                                                          value.get(), SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (error.set() || !created) return Failure(SecretStoreError::unavailable);
    return std::monostate{};
}

Result<std::monostate, SecretStoreError> SecretServiceStore::update(const SecretStoreLock&, std::string_view service,
                                                                    std::string_view account, std::string_view secret) {
    auto collection = m_connection->defaultCollection();
    if (!collection) return Failure(collection.error());
    auto found = m_connection->single(collection->get(), service, account);
    if (!found) return Failure(found.error());
    if (!found.value()) return Failure(SecretStoreError::missing);
    auto value = makeValue(secret);
    CallError error;
    if (!secret_item_set_secret_sync(found.value()->get(), value.get(), nullptr, error.out()) || error.set())
        return Failure(SecretStoreError::unavailable);
    return std::monostate{};
}

}  // namespace vessik::keychain
