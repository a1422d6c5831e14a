/*
 * Reaches the Secret Service through libsecret, loaded at first use, with every library call made
 * through the Secret function table. service() connects once per process. keyring_search turns the
 * caller's map into a GLib attribute table, searches all collections with secrets loaded, and
 * copies each item into a plain KeyringItem before releasing it. Items are later addressed by
 * their D-Bus object path: replace and delete reopen the item at that path, while create goes
 * through the collection under the alias "default". GLib objects are held in Owned so that a throw
 * still releases them.
 */
#include "platform/keyring.hpp"

#include "platform/lazy_library.hpp"
#include "util/error.hpp"

// Finding an item again by its D-Bus path is among the functions libsecret
// still marks as unstable, though present since its early releases.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>

namespace ovik::platform {

namespace {

// Each name becomes a member of Secret, called below as s.name, so any libsecret or GLib function
// used in this file must be listed here.
#define OVIK_SECRET_FUNCTIONS(X)                                                                                \
    X(secret_service_get_sync)                                                                                  \
    X(secret_service_search_sync)                                                                               \
    X(secret_item_get_attributes) X(secret_item_get_label) X(secret_item_get_locked) X(secret_item_get_secret)  \
        X(secret_item_set_secret_sync) X(secret_item_new_for_dbus_path_sync) X(secret_item_delete_sync)         \
            X(secret_item_create_sync) X(secret_collection_for_alias_sync) X(secret_collection_get_locked)      \
                X(secret_value_new) X(secret_value_get) X(secret_value_unref) X(g_dbus_proxy_get_object_path)   \
                    X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref) X(g_hash_table_iter_init)  \
                        X(g_hash_table_iter_next) X(g_str_hash) X(g_str_equal) X(g_list_free) X(g_object_unref) \
                            X(g_free) X(g_error_free)

// libsecret with the GLib functions it is used through, found among its
// dependencies; called through these pointers only, from this file alone.
struct Secret {
    static constexpr const char* kSoname = "libsecret-1.so.0";
    OVIK_LAZY_FUNCTIONS(OVIK_SECRET_FUNCTIONS)
};

// While the library is missing, each call throws the loader's failure text, so every public
// function fails with that message before touching any pointer.
const Secret& api()
{
    const auto& lib = lazy_library<Secret>();
    if (!lib.loaded()) throw Error(lib.failure);
    return lib.fn;
}

// Owns a GLib reference or allocation of type T, released with `Free`.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

// Converts the attribute map into the GHashTable libsecret expects, hashed and compared as C
// strings; duplicate keys cannot occur, as the source is a std::map.
Owned<GHashTable> hash_table(const KeyringAttributes& attributes)
{
    const Secret& s = api();
    // Keys and values stay owned by `attributes`, which outlives the table.
    Owned<GHashTable> table(s.g_hash_table_new(s.g_str_hash, s.g_str_equal),
                            [](GHashTable* t) { api().g_hash_table_unref(t); });
    for (const auto& [key, value] : attributes)
        s.g_hash_table_insert(table.get(), const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

// Throws `what` over the GError's message, which it frees.
[[noreturn]] void fail_with(GError* error, const std::string& what)
{
    // A failure may come with no GError set, and then the message is "unknown error".
    std::string why = error && error->message ? error->message : "unknown error";
    if (error) api().g_error_free(error);
    throw Error(why).context(what);
}

template <typename T>
void unref(T* object)
{
    if (object) api().g_object_unref(object);
}

// The Secret Service of the session bus, connected once per process (a failed
// connection is tried again at the next call). The reference is kept: the
// library holds only a weak one to its shared instance.
SecretService* service()
{
    static SecretService* const shared = [] {
        GError* error = nullptr;
        // SECRET_SERVICE_OPEN_SESSION opens a transfer session while connecting, which loading and
        // storing secrets needs.
        SecretService* s = api().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!s) fail_with(error, "无法连接系统钥匙环 (Secret Service)");
        return s;
    }();
    return shared;
}

// Copies a GLib-allocated string and frees it; null gives an empty string.
std::string take_string(gchar* text)
{
    std::string out = text ? text : "";
    api().g_free(text);
    return out;
}

// Copies everything out of a live SecretItem into a KeyringItem that owns its data, so the caller
// may drop its reference right afterwards.
KeyringItem describe(SecretItem* item)
{
    const Secret& s = api();
    KeyringItem out;
    // A SecretItem is a GDBusProxy, and the path it returns belongs to the item, so it is copied
    // into a std::string at once.
    out.path = s.g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
    out.label = take_string(s.secret_item_get_label(item));
    out.locked = s.secret_item_get_locked(item);
    // The attribute table comes back as a new reference, released by Owned; its keys and values
    // are copied below.
    Owned<GHashTable> attributes(s.secret_item_get_attributes(item),
                                 [](GHashTable* t) { api().g_hash_table_unref(t); });
    GHashTableIter it;
    gpointer key = nullptr, value = nullptr;
    s.g_hash_table_iter_init(&it, attributes.get());
    while (s.g_hash_table_iter_next(&it, &key, &value))
        out.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    // Null when no secret was loaded, as for a locked item, and then secret stays nullopt.
    if (SecretValue* secret = s.secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = s.secret_value_get(secret, &length);
        // Built from a pointer and a length, so a secret containing NUL bytes is kept whole.
        out.secret = std::string(bytes, length);
        s.secret_value_unref(secret);
    }
    return out;
}

// Reopens an item by the path that keyring_search reported, without loading its secret
// (SECRET_ITEM_NONE).
Owned<SecretItem> item_at(const std::string& path)
{
    GError* error = nullptr;
    SecretItem* item = api().secret_item_new_for_dbus_path_sync(service(), path.c_str(), SECRET_ITEM_NONE, nullptr,
                                                                &error);
    if (!item) fail_with(error, "读取钥匙环条目失败: " + path);
    return Owned<SecretItem>(item, unref<SecretItem>);
}

Owned<SecretValue> secret_value(const std::string& secret)
{
    return Owned<SecretValue>(api().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
                              [](SecretValue* v) { api().secret_value_unref(v); });
}

}  // namespace

// Reports only the loading error, without throwing and without contacting the session bus.
std::optional<std::string> keyring_library_error()
{
    return lazy_library<Secret>().error;
}

std::vector<KeyringItem> keyring_search(const KeyringAttributes& match)
{
    const Secret& s = api();
    SecretService* svc = service();
    Owned<GHashTable> attributes = hash_table(match);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match rather than only the first, and LOAD_SECRETS fetches
    // secrets of unlocked items in the same call; without an unlock flag, locked items come back
    // locked.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* found = s.secret_service_search_sync(svc, nullptr, attributes.get(), flags, nullptr, &error);
    // Checked by the error rather than the result, since a null list is a normal "no match".
    if (error) fail_with(error, "搜索钥匙环失败");
    std::vector<KeyringItem> items;
    for (GList* l = found; l; l = l->next) {
        // Each item in the list carries a reference owned by the list; it is dropped after
        // copying, and only then is the list itself freed.
        items.push_back(describe(static_cast<SecretItem*>(l->data)));
        s.g_object_unref(l->data);
    }
    s.g_list_free(found);
    return items;
}

void keyring_replace_secret(const std::string& path, const std::string& secret)
{
    Owned<SecretItem> item = item_at(path);
    Owned<SecretValue> value = secret_value(secret);
    GError* error = nullptr;
    if (!api().secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error))
        fail_with(error, "写入钥匙环条目失败: " + path);
}

void keyring_create_item(const KeyringAttributes& attributes, const std::string& label, const std::string& secret)
{
    const Secret& s = api();
    GError* error = nullptr;
    // The lookup can succeed and return null when no collection has the alias, hence the separate
    // error and null checks.
    SecretCollection* collection = s.secret_collection_for_alias_sync(service(), "default", SECRET_COLLECTION_NONE,
                                                                      nullptr, &error);
    if (error) fail_with(error, "打开默认钥匙环失败");
    if (!collection) throw Error("钥匙环中没有默认集合 (default)");
    Owned<SecretCollection> owned(collection, unref<SecretCollection>);
    // Refused rather than unlocked, since a console program cannot answer an unlock prompt.
    if (s.secret_collection_get_locked(collection)) throw Error("默认钥匙环已锁定，请先解锁");
    Owned<GHashTable> table = hash_table(attributes);
    Owned<SecretValue> value = secret_value(secret);
    SecretItem* item = s.secret_item_create_sync(collection, nullptr, table.get(), label.c_str(), value.get(),
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    if (!item) fail_with(error, "在钥匙环中创建条目失败");
    // Only success matters here, so the reference to the returned item is dropped at once.
    s.g_object_unref(item);
}

void keyring_delete_item(const std::string& path)
{
    Owned<SecretItem> item = item_at(path);
    GError* error = nullptr;
    // Deletion goes through the item object reopened at `path`; a path that no longer exists
    // already fails in item_at with its own message.
    if (!api().secret_item_delete_sync(item.get(), nullptr, &error)) fail_with(error, "删除钥匙环条目失败: " + path);
}

}  // namespace ovik::platform
