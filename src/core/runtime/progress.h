#pragma once
/// A run's progress bar: ticks from the engine thread are counted lock-free and handed to the
/// bar at most once per 100 ms (and always at the first tick), so a run rarely re-enters Python.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvex::runtime {

/// "999", "1.00K", "12.3M", "123G", ... "1000Q+": at most 11 divisions by 1000.
std::string monomial_text(unsigned __int128 monomials);

class Progress {
 public:
  /// What a refresh reaches: the Python bar. Implementations never throw.
  struct Bar {
    virtual ~Bar() = default;
    /// Passes k ticks with the postfix: terms, and the monomial text (null for numerical runs).
    virtual void refresh(std::uint64_t k, std::uint64_t terms, const std::string* mono) noexcept = 0;
    /// Passes the k remaining ticks (when k > 0) and closes the bar.
    virtual void close(std::uint64_t k) noexcept = 0;
  };
  /// Monotonic nanoseconds; replaceable in tests.
  using Clock = std::uint64_t (*)() noexcept;
  static std::uint64_t steady_ns() noexcept;

  Progress(std::unique_ptr<Bar> bar, std::uint64_t every, Clock clock = &steady_ns);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// The run's progress interval, at least 1.
  std::uint64_t every() const noexcept { return every_; }
  /// n more gates done; terms = live terms now. Called by one thread at a time.
  void tick(std::uint64_t n, std::uint64_t terms) noexcept { advance(n, terms, nullptr); }
  void tick_surrogate(std::uint64_t n, std::uint64_t terms, unsigned __int128 monomials) noexcept {
    advance(n, terms, &monomials);
  }
  /// Hands over the pending ticks and closes the bar.
  void close() noexcept;

 private:
  void advance(std::uint64_t n, std::uint64_t terms, const unsigned __int128* monomials) noexcept;
  std::uint64_t elapsed_ms() const noexcept;

  std::unique_ptr<Bar> bar_;
  Clock clock_;
  std::uint64_t start_ns_;
  std::uint64_t every_;
  std::atomic<std::uint64_t> last_refresh_ms_{0};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> force_refresh_{true};
};

}  // namespace tarvex::runtime
