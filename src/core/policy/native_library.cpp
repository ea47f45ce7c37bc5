/*
 * Opens plug-in shared libraries through the system loader and vets their exports before any
 * plug-in state exists. check_plugin opens the library straight into a CheckedPlugin, so any later
 * throw unwinds through NativeLibrary's destructor and closes the handle again.
 */
#include "core/policy/native_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace tarvex::policy {


NativeLibrary NativeLibrary::open(const std::string& path, const char* kind) {
  const std::string prefix = std::string("failed to load ") + kind + " plugin '" + path + "': ";
  // A path with an embedded NUL cannot reach dlopen intact, so it is refused; the message only
  // says whether the NUL is the last byte.
  const std::size_t nul = path.find('\0');
  if (nul != std::string::npos) {
    const bool trailing = path.back() == '\0';
    throw PluginOpenError(prefix + (trailing ? "could not create a C string from bytes with trailing null"
                                             : "could not create a C string from bytes"));
  }
  // Clears any earlier loader error so the dlerror after a failed dlopen reports this call.
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    const char* err = dlerror();
    throw PluginOpenError(prefix + (err ? err : "dlopen failed, but system did not report the error"));
  }
  return NativeLibrary(h);
}

NativeLibrary::~NativeLibrary() {
  if (handle_) dlclose(handle_);
}

NativeLibrary::Lookup NativeLibrary::symbol(const char* name) const {
  Lookup r;
  // dlsym can return null, so the error is cleared first and read only on a null result; the
  // reason stays empty when the loader sets none.
  dlerror();
  r.address = dlsym(handle_, name);
  if (!r.address) {
    const char* err = dlerror();
    if (err) r.reason = err;
  }
  return r;
}

std::uint32_t depends_from_bits(std::uint32_t bits, const std::string& kind, const std::string& path) {
  // With the mask 0x3, any bit above the low two makes bits larger, so 5 is refused and reported
  // as 0x5 against 0x3.
  if (bits <= kKnownDependsMask) return bits;
  char hex[2][16];
  std::snprintf(hex[0], sizeof hex[0], "0x%x", bits);
  std::snprintf(hex[1], sizeof hex[1], "0x%x", kKnownDependsMask);
  throw ValueError(kind + " plugin '" + path + "' declares unknown dependency bits " + hex[0] +
                   " (this build understands " + hex[1] + "); it was likely built against a newer tarvex");
}

std::optional<std::string> config_c_string(const std::optional<std::string>& config) {
  if (!config) return std::nullopt;
  // create receives a C string, so an interior NUL is refused with its index: a config of a, NUL,
  // b reports position 1.
  const std::size_t nul = config->find('\0');
  if (nul != std::string::npos)
    throw ValueError("nul byte found in provided data at position: " + std::to_string(nul));
  return *config;
}

}  // namespace tarvex::policy

namespace tarvex::policy {

CheckedPlugin check_plugin(const std::string& path, const std::optional<std::string>& config,
                           const PluginNames& names) {
  const std::string kind = names.kind;
  CheckedPlugin p{NativeLibrary::open(path, names.kind), 0, nullptr, nullptr, nullptr, nullptr, std::nullopt};
  const std::string who = kind + " plugin '" + path + "'";

  const NativeLibrary::Lookup abi = p.library.symbol(names.abi_version);
  if (!abi.address) throw ValueError(who + " does not export " + names.abi_version + ": " + abi.reason);
  // The version function runs inside the plug-in; anything but 1 is refused before the remaining
  // exports are looked up.
  const std::uint32_t version = reinterpret_cast<std::uint32_t (*)()>(abi.address)();
  if (version != 1)
    throw ValueError(who + " targets ABI version " + std::to_string(version) + ", expected 1");

  const NativeLibrary::Lookup dep = p.library.symbol(names.depends);
  // An absent depends export leaves depends at 0, so the plug-in is later passed no key words.
  if (dep.address) p.depends = depends_from_bits(reinterpret_cast<std::uint32_t (*)()>(dep.address)(), kind, path);

  const NativeLibrary::Lookup entry = p.library.symbol(names.entry);
  if (!entry.address) throw ValueError(who + " does not export " + names.entry + ": " + entry.reason);
  p.entry = entry.address;

  p.batch = p.library.symbol(names.batch).address;

  p.create = p.library.symbol(names.create).address;
  p.destroy = p.library.symbol(names.destroy).address;
  if ((p.create == nullptr) != (p.destroy == nullptr))
    throw ValueError(who + " must export both " + names.create + " and " + names.destroy + ", or neither");

  // The config is kept, and checked for NUL bytes, only when create exists; without create a given
  // config is dropped unchecked.
  if (p.create) p.config = config_c_string(config);
  return p;
}

}  // namespace tarvex::policy
