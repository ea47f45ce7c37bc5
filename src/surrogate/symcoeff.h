#pragma once
/// Symbolic coefficients: a shared, immutable expression graph in the circuit's parameters,
/// a sum of monomials c·Π cos θ_p·Π sin θ_q. Every operation builds a few nodes over shared
/// subgraphs; nothing is ever deep-copied, and graphs are released iteratively, so chains of any
/// length are freed without recursion.
///
/// Reference counts are atomic: handles are copied and dropped on many workers at once. Nodes are
/// never written after construction but for their pruning tag (an atomic of its own), so reading a
/// graph needs no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/algebra/basis.h"
#include "core/engine/coeff_traits.h"

namespace tarvex::surrogate {

using u128 = unsigned __int128;
inline constexpr u128 kU128Max = ~u128{0};

/// a + b, saturating at 2^128 - 1.
inline constexpr u128 saturating_add(u128 a, u128 b) noexcept { return a > kU128Max - b ? kU128Max : a + b; }


/// The tags of expression nodes, also those of compiled tape operations and of the model file.
enum class NodeKind : std::uint8_t { Const = 0, Add = 1, Scale = 2, Cos = 3, Sin = 4 };

class SymbolicCoeff;
struct PruneScratch;

/// One immutable expression node with its summary values (computed from its children when it is
/// built): monomial count of the formal expansion, the largest monomial coefficient magnitude,
/// and the fewest and most trigonometric factors of a monomial.
class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind kind() const noexcept { return kind_; }
  /// The constant of a Const, the factor of a Scale.
  double value() const noexcept { return value_; }
  /// The parameter index of a Cos or Sin.
  std::uint32_t param() const noexcept { return param_; }
  /// First operand of an Add, the child of Scale, Cos and Sin; null for a Const.
  const Node* first() const noexcept { return a_; }
  /// Second operand of an Add; null otherwise.
  const Node* second() const noexcept { return b_; }

  /// Monomials of the formal expansion (like monomials not merged), saturating at 2^128 - 1.
  u128 n_monomials() const noexcept { return (u128{mono_hi_} << 64) | mono_lo_; }
  /// The largest |coefficient| of a monomial of the formal expansion.
  double bound() const noexcept { return bound_; }
  /// The fewest and the most Cos and Sin factors on one monomial.
  std::uint32_t min_freq() const noexcept { return min_freq_; }
  std::uint32_t max_freq() const noexcept { return max_freq_; }

  /// Current number of handles (racy under concurrent use: a count of 1 is only seen when no other
  /// handle exists, since a new handle needs an existing one).
  std::uint64_t use_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

  /// An Add whose operands' expansions have no factor run in common: expanding it appends the
  /// second list to the first, with no merging.
  bool disjoint() const noexcept { return (flags_ & kDisjoint) != 0; }
  /// The root of a graph in canonical form, as simplification builds it: expanding and
  /// rebuilding it gives the same graph again.
  bool canonical() const noexcept { return (flags_ & kCanonical) != 0; }
  /// The tag of the last flush pruning that left this node as a coefficient's root (0: none).
  /// Pruning is idempotent, so a root pruned under a build's limits stays as it is under them.
  std::uint16_t pruned_under() const noexcept { return pruned_under_.load(std::memory_order_relaxed); }
  /// Sets the tag; concurrent writers (a root shared by partitions) write the same value.
  void set_pruned_under(std::uint16_t tag) const noexcept { pruned_under_.store(tag, std::memory_order_relaxed); }

 private:
  friend class SymbolicCoeff;
  Node() noexcept = default;

  void set_monomials(u128 n) noexcept {
    mono_lo_ = static_cast<std::uint64_t>(n);
    mono_hi_ = static_cast<std::uint64_t>(n >> 64);
  }

  static constexpr std::uint8_t kDisjoint = 1;
  static constexpr std::uint8_t kCanonical = 2;

  /// Handles and parent nodes holding this node.
  mutable std::atomic<std::uint64_t> refs_{1};
  std::uint32_t param_ = 0;
  std::uint32_t min_freq_ = 0;
  std::uint32_t max_freq_ = 0;
  NodeKind kind_ = NodeKind::Const;
  /// kDisjoint and kCanonical, set while the node is built.
  std::uint8_t flags_ = 0;
  /// See pruned_under(); in the padding before value_, so the node keeps its size.
  mutable std::atomic<std::uint16_t> pruned_under_{0};
  double value_ = 0.0;
  /// A dying node links the release list through this field instead of a heap stack.
  union {
    double bound_;
    Node* dead_next_;
  };
  // Two words instead of one 128-bit field keep the node 8-byte aligned (72 bytes).
  std::uint64_t mono_lo_ = 1;
  std::uint64_t mono_hi_ = 0;
  /// The operands (see first() and second()); each holds one reference.
  Node* a_ = nullptr;
  Node* b_ = nullptr;
};

/// The angle of one gate of a surrogate build: a circuit parameter or a fixed number.
struct GateParam {
  enum class Kind : std::uint8_t { Symbolic = 0, Fixed = 1 };
  Kind kind = Kind::Fixed;
  std::uint32_t index = 0;  // Symbolic
  double angle = 0.0;       // Fixed, radians

  static GateParam symbolic(std::uint32_t p) noexcept { return {Kind::Symbolic, p, 0.0}; }
  static GateParam fixed(double theta) noexcept { return {Kind::Fixed, 0, theta}; }
  bool is_symbolic() const noexcept { return kind == Kind::Symbolic; }
};

/// Node memory freed on a thread is kept there for its next nodes while a build runs on it. A
/// build enters on every worker of its pool when it starts and leaves when it ends, however it
/// ends; the last to leave hands the thread's free nodes back to the allocator, so nothing stays
/// behind with the pool.
struct NodeCacheScope {
  static void enter() noexcept;
  static void leave() noexcept;
};

/// An optional shared handle to a node; the empty handle is the coefficient zero.
class SymbolicCoeff {
 public:
  SymbolicCoeff() noexcept = default;
  SymbolicCoeff(const SymbolicCoeff& o) noexcept : n_(o.n_) { retain(n_); }
  SymbolicCoeff(SymbolicCoeff&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  SymbolicCoeff& operator=(const SymbolicCoeff& o) noexcept {
    retain(o.n_);
    release(std::exchange(n_, o.n_));
    return *this;
  }
  SymbolicCoeff& operator=(SymbolicCoeff&& o) noexcept {
    if (this != &o) release(std::exchange(n_, std::exchange(o.n_, nullptr)));
    return *this;
  }
  ~SymbolicCoeff() { release(n_); }

  // ---- node construction (the only way nodes are made) ----

  static SymbolicCoeff constant(double c);
  /// Add(a, b); both must be present.
  static SymbolicCoeff add(SymbolicCoeff a, SymbolicCoeff b);
  /// Add(a, b) marked disjoint: the caller knows that no factor run occurs in both expansions.
  static SymbolicCoeff add_disjoint(SymbolicCoeff a, SymbolicCoeff b);
  /// Marks a root that simplification has just built (it holds the only handle) as canonical.
  static SymbolicCoeff canonical(SymbolicCoeff root) noexcept;
  /// Scale(f, x); x must be present.
  static SymbolicCoeff scale(double f, SymbolicCoeff x);
  /// Cos(p, x) and Sin(p, x); x must be present.
  static SymbolicCoeff cos(std::uint32_t p, SymbolicCoeff x);
  static SymbolicCoeff sin(std::uint32_t p, SymbolicCoeff x);

  // ---- reading ----

  bool present() const noexcept { return n_ != nullptr; }
  explicit operator bool() const noexcept { return n_ != nullptr; }
  const Node* node() const noexcept { return n_; }
  /// Monomial count of the node; 0 for the empty coefficient.
  u128 n_monomials() const noexcept { return n_ ? n_->n_monomials() : 0; }
  /// A new handle to an existing node (one more reference); null gives the empty coefficient.
  static SymbolicCoeff share(const Node* n) noexcept {
    retain(n);
    return SymbolicCoeff(const_cast<Node*>(n));
  }

  /// Takes the graph out, leaving this coefficient empty.
  SymbolicCoeff take() noexcept { return SymbolicCoeff(std::exchange(n_, nullptr)); }

  // ---- operations of the build ----

  /// Adds `added` to this stored coefficient in place: empty + x stores x itself; x + empty
  /// leaves x; otherwise Add(stored, added). Nothing is simplified here.
  void add_assign(SymbolicCoeff added);

  /// One rotation of a stored coefficient: it becomes its cosine branch and the sine branch is
  /// returned. `phase` is the product's phase times the generator's sign; the branch carries
  /// Re(phase · i) = -phase.im. A fixed angle always wraps both branches in Scale nodes.
  static SymbolicCoeff apply_rotation(SymbolicCoeff& coeff, const GateParam& param, algebra::Phase phase);

  /// Drops every monomial with more than max_freq trigonometric factors or a magnitude below
  /// cutoff, deciding whole subgraphs from their summary values; shares what it keeps.
  void prune(std::optional<std::uint32_t> max_freq, std::optional<double> cutoff);
  /// The same with reusable working tables (for loops over many coefficients).
  void prune(std::optional<std::uint32_t> max_freq, std::optional<double> cutoff, PruneScratch& scratch);

  friend bool operator==(const SymbolicCoeff& a, const SymbolicCoeff& b) noexcept { return a.n_ == b.n_; }

 private:
  /// Cos or Sin of parameter p over x: one more trigonometric factor on every monomial.
  static SymbolicCoeff trig(NodeKind kind, std::uint32_t p, SymbolicCoeff x);
  explicit SymbolicCoeff(Node* n) noexcept : n_(n) {}

  static void retain(const Node* n) noexcept {
    if (n) n->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Node* n) noexcept {
    if (n && drop_last(n)) destroy(n);
  }
  /// Drops one reference to n; true when it was the last. A count of 1 is the caller's own
  /// reference, which no other thread can touch, so the last one is dropped without an atomic
  /// write; the acquire load (also after the decrement that reaches 0) synchronises with the
  /// release decrements of every other handle, so every use of the node happens before it is freed.
  static bool drop_last(const Node* n) noexcept {
    if (n->refs_.load(std::memory_order_acquire) == 1) return true;
    if (n->refs_.fetch_sub(1, std::memory_order_release) != 1) return false;
    (void)n->refs_.load(std::memory_order_acquire);
    return true;
  }
  /// Frees n (whose last reference drop_last took) and every descendant it held the last
  /// reference to.
  static void destroy(Node* n) noexcept;
  /// Returns a dead node's memory to the calling thread's cache of free nodes.
  static void free_node(Node* n) noexcept;
  /// A new node with one reference; its children's references are moved in by the callers.
  static Node* make_node(NodeKind kind);

  Node* n_ = nullptr;
};

}  // namespace tarvex::surrogate

namespace tarvex::engine {

/// The engine's store with symbolic coefficients: merging builds an Add node; copies share.
template <>
struct CoeffTraits<surrogate::SymbolicCoeff> {
  /// The scan routes every branch untested: a symbolic store is truncated by the flush after
  /// each gate. Noise scaling is not compiled for it.
  static constexpr bool numeric = false;

  /// A routed or loaded coefficient merged into a stored one (a copy shares its node).
  static void merge(surrogate::SymbolicCoeff& stored, surrogate::SymbolicCoeff incoming) {
    stored.add_assign(std::move(incoming));
  }

  /// A loaded value as a constant leaf.
  static surrogate::SymbolicCoeff from_f64(double v) { return surrogate::SymbolicCoeff::constant(v); }

  /// An expression has no magnitude of its own: discarded-mass sums see 0.
  static double magnitude(const surrogate::SymbolicCoeff&) noexcept { return 0.0; }

  /// A general rotation's angle is a circuit parameter or a fixed number, resolved per term.
  using Angle = surrogate::GateParam;
  /// A parameter always takes the scan; only a fixed angle folds or scales in place.
  static std::optional<double> fixed_angle(const surrogate::GateParam& p) noexcept {
    if (p.is_symbolic()) return std::nullopt;
    return p.angle;
  }
  /// Quarter turns fold whatever the weight limit: the flush applies it to the stored keys.
  static constexpr bool veto_weight_changing_folds = false;
  /// The gate's angle itself: the trigonometric factors are nodes, built per term.
  using Rotation = surrogate::GateParam;
  static Rotation rotation(const surrogate::GateParam& p) noexcept { return p; }
  /// One anticommuting term: the slot becomes its cosine branch, the sine branch is returned.
  static surrogate::SymbolicCoeff rotate(surrogate::SymbolicCoeff& slot, const Rotation& p, algebra::Phase phase) {
    return surrogate::SymbolicCoeff::apply_rotation(slot, p, phase);
  }

  /// The cosine-only rotation wraps a present coefficient in Scale(cos θ, c), even for cos θ = 1.
  using Factor = double;
  /// cos θ as a Scale node's 64-bit factor.
  static Factor factor(double f) noexcept { return f; }
  static void scale_in_place(surrogate::SymbolicCoeff& c, double f) {
    if (c) c = surrogate::SymbolicCoeff::scale(f, c.take());
  }
};

}  // namespace tarvex::engine
