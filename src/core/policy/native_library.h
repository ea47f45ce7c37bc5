#pragma once
/// Opening plug-in libraries and reading their symbols, shared by both plug-in kinds.

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.h"

namespace tarvex::policy {

/// The plug-in could not be opened. The text may hold NUL bytes of the caller's path, so the
/// binding layer raises OSError from `text` rather than from what().
struct PluginOpenError : OSError {
  std::string text;
  explicit PluginOpenError(std::string t) : OSError(t), text(std::move(t)) {}
};

/// An open shared library; closed exactly once, when the owner goes.
class NativeLibrary {
 public:
  /// Opens `path` with the system loader (lazy binding, symbols kept local) under the loader's
  /// own rules: a path without a '/' is searched for as the loader searches any library name.
  /// Failure: PluginOpenError "failed to load {kind} plugin '{path}': {reason}".
  static NativeLibrary open(const std::string& path, const char* kind);

  NativeLibrary(NativeLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  NativeLibrary& operator=(NativeLibrary&&) = delete;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  ~NativeLibrary();

  struct Lookup {
    void* address = nullptr;
    /// The loader's reason when the symbol is missing (may be empty).
    std::string reason;
  };
  /// A null address means absent; a null entry point is never called.
  Lookup symbol(const char* name) const;

 private:
  explicit NativeLibrary(void* h) noexcept : handle_(h) {}
  void* handle_;
};

/// The dependency bits this build understands.
inline constexpr std::uint32_t kKnownDependsMask = 0x3;
/// Bit value 1: the plug-in reads the key words.
inline constexpr std::uint32_t kDependsKeyWords = 0x1;
/// Bit value 2: the plug-in reads the layer index.
inline constexpr std::uint32_t kDependsLayer = 0x2;

/// Returns bits, or ValueError when they hold a bit this build does not understand.
std::uint32_t depends_from_bits(std::uint32_t bits, const std::string& kind, const std::string& path);

/// The symbol names of one plug-in family.
struct PluginNames {
  const char* kind;  // "truncator" or "noise"
  const char* abi_version;
  const char* depends;
  const char* entry;  // keep or factor
  const char* batch;
  const char* create;
  const char* destroy;
};

/// A plug-in library that passed every check; create has not run yet.
struct CheckedPlugin {
  NativeLibrary library;
  std::uint32_t depends = 0;
  void* entry = nullptr;
  void* batch = nullptr;    // null when absent
  void* create = nullptr;   // both null or both set
  void* destroy = nullptr;
  /// The config handed to create (none without create, or when the user gave none).
  std::optional<std::string> config;
};

/// Opens the library and checks its exports in a fixed order (ABI version, the optional
/// dependency bits, the entry point, then batch, create and destroy), so the first fault found
/// is the one reported; the library is closed again when a check fails. Raises PluginOpenError
/// or ValueError.
CheckedPlugin check_plugin(const std::string& path, const std::optional<std::string>& config,
                           const PluginNames& names);

/// A NUL-terminated copy of the user's config for `create`; ValueError
/// "nul byte found in provided data at position: {}" for a config holding a NUL byte.
std::optional<std::string> config_c_string(const std::optional<std::string>& config);

}  // namespace tarvex::policy
