/*
 * Keeps credentials in the user's Secret Service through libsecret, with an in-memory store as the
 * fallback. An item is found by its target and type; the user name, comment, alias and persist
 * value travel as further attributes, and the blob is the secret itself. Opening goes in order:
 * check for a session bus, connect to the service, and settle for memory if either step fails. The
 * calls to the service are synchronous, so a caller waits for the answer, and their GLib errors
 * come back as CredError values.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <filesystem>

#include "platform/detail/credential_backend.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text.h"

namespace murmia::platform {
namespace {

constexpr std::string_view credential_log_target = "murmia_lib::platform::credential_store";

// libsecret reads the attribute list up to the entry with a null name. With SECRET_SCHEMA_NONE the
// schema name takes part in matching too, so changing it would hide the items stored earlier.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.murmia.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"type", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                  {"user_name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"alias", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"persist", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Attribute tables own their strings.
struct Attributes {
  // The table frees both keys and values with g_free, which is why set() stores g_strdup copies
  // instead of the caller's pointers. Setting a key twice replaces the value and frees the old
  // one.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
  void set(const char* key, const std::string& value) {
    g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
  }
};

// Takes over the error: code and message are copied out before it is freed, so the caller must not
// touch it afterwards. A null error is allowed and gives code 0 with the general text, which
// covers a call that reports failure without details.
CredError failure_of(GError* error) {
  CredError e{CredError::Kind::Failure, error ? static_cast<std::uint32_t>(error->code) : 0u,
              error && error->message ? error->message : "secret service failure"};
  if (error) g_error_free(error);
  return e;
}

// One item per target in the user's default collection of the Secret Service.
class SecretServiceStore final : public CredentialStore {
 public:
  // Takes over the caller's reference to the service; the destructor gives it back.
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  std::expected<Credential, CredError> read(std::u16string_view target, std::uint32_t type) override {
    Attributes query;
    query.set("target", utf16_to_utf8(target));
    query.set("type", std::to_string(type));
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search yields at most one item. The flags ask for a locked
    // item to be unlocked and for its secret to be loaded along with it; otherwise
    // secret_item_get_secret below could return null for an item that exists.
    GList* items = secret_service_search_sync(
        service_, schema(), query.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK), nullptr, &error);
    if (error) return std::unexpected(failure_of(error));
    // An empty result is a null list without an error, so a missing item is told apart from a
    // failing service only by checking the error first.
    if (!items) return std::unexpected(detail::credential_not_found());
    auto* item = static_cast<SecretItem*>(items->data);
    Credential c;
    c.target = std::u16string(target);
    c.type = type;
    if (GHashTable* attrs = secret_item_get_attributes(item)) {
      const auto get = [&](const char* key) {
        const auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
        // An absent attribute reads as an empty string, so an item lacking some of them can still
        // be returned.
        return std::string(v ? v : "");
      };
      c.user_name = utf8_to_utf16(get("user_name"));
      c.comment = utf8_to_utf16(get("comment"));
      c.alias = utf8_to_utf16(get("alias"));
      const auto persist = get("persist");
      // The number was stored as decimal text. An item without the attribute counts as
      // cred_persist_enterprise.
      c.persist = persist.empty() ? cred_persist_enterprise : static_cast<std::uint32_t>(std::stoul(persist));
      g_hash_table_unref(attrs);
    }
    // Failure is the starting value and is replaced only once a secret is in hand. Both outcomes
    // thus pass through the one place that frees the item list.
    std::expected<Credential, CredError> result =
        std::unexpected(CredError{CredError::Kind::Failure, 0, "the secret service gave no secret for the item"});
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      // The data pointer belongs to the SecretValue, so the blob is built before the unref. The
      // length is passed along because the secret is binary and may contain zero bytes.
      c.blob = SecretBytes(reinterpret_cast<const std::uint8_t*>(data), length);
      secret_value_unref(value);
      result = std::move(c);
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  std::expected<void, CredError> write(const Credential& credential) override {
    Attributes query;
    query.set("target", utf16_to_utf8(credential.target));
    query.set("type", std::to_string(credential.type));
    GError* error = nullptr;
    // Storing replaces an item only when its attributes match, and those include user_name and
    // comment. A changed user name would therefore leave the old item beside the new one, so
    // whatever has this target and type is cleared first. Clearing nothing is no error here, and
    // the returned flag is not looked at.
    secret_service_clear_sync(service_, schema(), query.table, nullptr, &error);
    if (error) return std::unexpected(failure_of(error));
    Attributes attrs;
    attrs.set("target", utf16_to_utf8(credential.target));
    attrs.set("type", std::to_string(credential.type));
    attrs.set("user_name", utf16_to_utf8(credential.user_name));
    attrs.set("comment", utf16_to_utf8(credential.comment));
    attrs.set("alias", utf16_to_utf8(credential.alias));
    attrs.set("persist", std::to_string(credential.persist));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(credential.blob.bytes().data()),
                                          static_cast<gssize>(credential.blob.size()), "application/octet-stream");
    // The label is what a keyring program shows to the user; lookups go by the attributes.
    const std::string label = "Murmia: " + utf16_to_utf8(credential.target);
    const gboolean ok = secret_service_store_sync(service_, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok || error) return std::unexpected(failure_of(error));
    return {};
  }

  std::expected<void, CredError> remove(std::u16string_view target, std::uint32_t type) override {
    Attributes query;
    query.set("target", utf16_to_utf8(target));
    query.set("type", std::to_string(type));
    GError* error = nullptr;
    // The call returns false without an error when nothing matched, which becomes the not-found
    // answer.
    const gboolean removed = secret_service_clear_sync(service_, schema(), query.table, nullptr, &error);
    if (error) return std::unexpected(failure_of(error));
    if (!removed) return std::unexpected(detail::credential_not_found());
    return {};
  }

 private:
  SecretService* service_;
};

// A session bus is there when its address is given or the per-user socket exists; without one, GLib would try
// to start a bus of its own.
bool session_bus_present() {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as no
    // bus.
    return std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec);
  }
  return false;
}

}  // namespace

namespace detail {

// Null means that no bus was found or that the service did not answer; the reason is dropped. The
// session for passing secrets is opened here as well, so a service that cannot provide one is
// rejected now and not at the first read.
std::shared_ptr<CredentialStore> open_secret_service_store() {
  if (!session_bus_present()) return nullptr;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service || error) {
    if (error) g_error_free(error);
    if (service) g_object_unref(service);
    return nullptr;
  }
  return std::make_shared<SecretServiceStore>(service);
}

// The KeyStore value tells the caller which store it got, so it can know that keys in memory will
// not outlast the run.
SystemCredentialStore open_system_credential_store() {
  if (auto service = open_secret_service_store()) return {std::move(service), KeyStore::secret_service};
  log::warn(credential_log_target,
            "no secret service answers on the session bus; API keys are kept in memory for this run only");
  return {make_memory_credential_store(), KeyStore::memory};
}

}  // namespace detail
}  // namespace murmia::platform
