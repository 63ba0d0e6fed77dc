/*
 * Answers the Windows registry calls from memory, out of one process-wide map from hive and key
 * path to a list of named values. Opening or creating a key yields an HKey with hive, path and
 * access, and the value calls look the key up again through it, so a handle to a key deleted
 * meanwhile gets error_file_not_found. The controls in detail work on the same map without access
 * checks, and can plant faults that the program's calls then meet. Whatever touches the map or the
 * faults holds the one mutex.
 */
#include "platform/registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "platform/detail/registry_controls.h"
#include "platform/text.h"

namespace murmia::platform {
namespace {

struct SimRegistry {
  std::mutex mutex;
  // Paths are compared exactly, so case matters. The values keep the order in which they were
  // added, and that position is the index reg_enum_value uses.
  std::map<std::pair<Hive, std::u16string>, std::vector<RegValue>> keys;
  detail::RegistryFaults faults;

  SimRegistry() { defaults(); }
  // Takes no lock itself: the constructor needs none, and registry_reset already holds it.
  void defaults() {
    keys.clear();
    for (Hive h : {Hive::current_user, Hive::local_machine}) {
      // The bare lookup creates the key with no values, so both run keys can be opened in either
      // hive from the start.
      keys[{h, std::u16string(run_key_path)}];
      keys[{h, std::u16string(startup_approved_run_key_path)}];
    }
    faults.clear();
  }
  std::optional<LStatus> call_fault(std::string_view call, std::u16string_view name) const {
    return faults.call_fault(call, name);
  }
  // Null when the key does not exist. The pointer is to be used only under the mutex, since
  // registry_delete_key may erase the list.
  std::vector<RegValue>* key(const HKey& k) {
    auto it = keys.find({k.hive, k.path});
    return it == keys.end() ? nullptr : &it->second;
  }
};

SimRegistry& registry() {
  static SimRegistry r;
  return r;
}

}  // namespace

std::expected<HKey, LStatus> reg_open_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Faults come before the lookup, so a planted one also hides whether the key exists.
  if (auto fault = r.faults.opening(hive, subkey, access)) return std::unexpected(*fault);
  if (!r.keys.contains({hive, std::u16string(subkey)})) return std::unexpected(error_file_not_found);
  return HKey{hive, std::u16string(subkey), access};
}

// Opens first, so planted faults apply to creation too; an error other than a missing key is
// passed on. The lock is taken only afterwards because reg_open_key_ex locks the same mutex, which
// is not recursive. If another thread creates the key in between, the lookup below leaves its
// values alone.
std::expected<HKey, LStatus> reg_create_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access) {
  auto opened = reg_open_key_ex(hive, subkey, access);
  if (opened || opened.error() != error_file_not_found) return opened;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.keys[{hive, std::u16string(subkey)}];
  return HKey{hive, std::u16string(subkey), access};
}

LStatus reg_enum_value(const HKey& key, std::uint32_t index, RegValue& out) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // All bits of key_read must have been asked for at opening, not just some of them.
  if ((key.access & key_read) != key_read) return error_access_denied;
  auto* values = r.key(key);
  if (values == nullptr) return error_file_not_found;
  if (index >= values->size()) return error_no_more_items;
  // Comes after the range check because the fault is chosen by the name of the value at this
  // index.
  if (auto fault = r.call_fault("enum", (*values)[index].name)) return *fault;
  out = (*values)[index];
  return error_success;
}

LStatus reg_query_value_ex(const HKey& key, std::u16string_view name, RegValue& out) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if ((key.access & key_read) != key_read) return error_access_denied;
  // Asked before the lookup, so a fault can be planted for a value that does not exist.
  if (auto fault = r.call_fault("query", name)) return *fault;
  auto* values = r.key(key);
  if (values == nullptr) return error_file_not_found;
  for (const auto& v : *values) {
    if (v.name == name) {
      out = v;
      return error_success;
    }
  }
  // The same code as for a missing key, so a caller cannot tell the two apart from it.
  return error_file_not_found;
}

LStatus reg_set_value_ex(const HKey& key, std::u16string_view name, std::uint32_t type,
                         std::span<const std::uint8_t> data) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if ((key.access & key_set_value) == 0) return error_access_denied;
  if (auto fault = r.call_fault("set", name)) return *fault;
  auto* values = r.key(key);
  if (values == nullptr) return error_file_not_found;
  // A known name is overwritten where it stands and keeps its index; a new one goes to the end.
  for (auto& v : *values) {
    if (v.name == name) {
      v.type = type;
      v.data.assign(data.begin(), data.end());
      return error_success;
    }
  }
  values->push_back({std::u16string(name), type, {data.begin(), data.end()}});
  return error_success;
}

LStatus reg_delete_value(const HKey& key, std::u16string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if ((key.access & key_set_value) == 0) return error_access_denied;
  if (auto fault = r.call_fault("delete", name)) return *fault;
  auto* values = r.key(key);
  if (values == nullptr) return error_file_not_found;
  for (auto it = values->begin(); it != values->end(); ++it) {
    if (it->name == name) {
      // Later values move down by one. With A, B and C, deleting B at index 1 puts C there, so an
      // enumeration that goes on with index 2 misses C.
      values->erase(it);
      return error_success;
    }
  }
  return error_file_not_found;
}

// Without access bits, later reads and writes through this handle get error_access_denied.
void reg_close_key(HKey& key) { key.access = 0; }

std::expected<HKey, LStatus> open_current_user_key(std::string_view path, std::uint32_t access) {
  return reg_open_key_ex(Hive::current_user, utf8_to_utf16(path), access);
}

std::string system_message(LStatus code) {
  switch (code) {
    case error_success:
      return "The operation completed successfully.";
    case error_file_not_found:
      return "The system cannot find the file specified.";
    case error_access_denied:
      return "Access is denied.";
    case error_no_more_items:
      return "No more data is available.";
    case 8:
      return "Not enough memory resources are available to process this command.";
    case 87:
      return "The parameter is incorrect.";
    case 1400:
      return "Invalid window handle.";
    case 1418:
      return "Thread does not have a clipboard open.";
    default:
      // The cast prints a negative code as its 32-bit pattern; 1234 gives "Unknown error (0x4D2)".
      return fmt::format("Unknown error (0x{:X})", static_cast<std::uint32_t>(code));
  }
}

namespace detail {

// Creates the key when it is missing, and bypasses both access checks and planted faults.
void registry_set_value(Hive hive, std::u16string_view key, RegValue value) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& values = r.keys[{hive, std::u16string(key)}];
  for (auto& v : values) {
    if (v.name == value.name) {
      v = std::move(value);
      return;
    }
  }
  values.push_back(std::move(value));
}

// Returns a copy, so it stays valid after the lock is gone. A missing key and an empty one look
// alike here; registry_key_exists tells them apart.
std::vector<RegValue> registry_values(Hive hive, std::u16string_view key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.keys.find({hive, std::u16string(key)});
  return it == r.keys.end() ? std::vector<RegValue>{} : it->second;
}

bool registry_key_exists(Hive hive, std::u16string_view key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.keys.contains({hive, std::u16string(key)});
}

// Removes just this exact path; keys below it are separate entries and stay.
void registry_delete_key(Hive hive, std::u16string_view key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.keys.erase({hive, std::u16string(key)});
}

void registry_fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code, std::size_t passing) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.faults.fail_open(hive, key, access, code, passing);
}

void registry_fail_call(std::string call, std::u16string name, LStatus code) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.faults.fail_call(std::move(call), std::move(name), code);
}

std::vector<RegistryOpen> registry_opens() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.faults.opens();
}

void registry_reset() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Also clears the planted faults. Handles opened earlier stay usable for keys that the defaults
  // bring back.
  r.defaults();
}

}  // namespace detail
}  // namespace murmia::platform
