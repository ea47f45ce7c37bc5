/*
 * Converts Python truncation and noise values into their C++ forms inside an embedded interpreter.
 * resolve_truncation accepts None, a null pointer, a single truncator, a sequence of truncators or
 * a TruncationPolicy, and returns a vector of Truncator variants; anything else raises a single
 * TypeError, and truncator_to_object turns a variant back into a Python object. resolve_noise
 * turns a model into a per-weight factor table, a per-term callback or a native kernel, and gives
 * nothing for None or null. The fixture's SetUp puts helper classes and the PLUGIN path into a
 * namespace dict, which each test then evaluates expressions against.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/policy/noise_resolver_py.h"
#include "core/policy/native_truncator_py.h"
#include "core/policy/truncators_py.h"
#include "embedded_python.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::policy {

using ext::opt;
namespace {

using test::eval;
using test::exec;
using test::take_error;

// Joins the plug-in directory fixed at build time with the name and the ".so" suffix.
std::string plugin(const char* name) { return std::string(TARVEX_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

/// A compact text of a resolved list: W3 C1e-06 B10 F7 S1 N, "-" for an empty payload.
std::string describe(const std::vector<Truncator>& list) {
  std::string out;
  // An unset optional prints as "-"; values use default stream formatting, so 1e-6 prints as
  // "1e-06" and 1e-3 as "0.001".
  auto opt = [](const auto& v) {
    if (!v) return std::string("-");
    std::ostringstream s;
    s << *v;
    return s.str();
  };
  for (const Truncator& t : list) {
    if (!out.empty()) out += ' ';
    // Each alternative prints a letter followed by its payload; any alternative not listed, such
    // as a native truncator, prints as "N".
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FrequencyTruncator>) out += "F" + opt(v.frequency);
          else if constexpr (std::is_same_v<T, CoefficientTruncator>) out += "C" + opt(v.coefficient);
          else if constexpr (std::is_same_v<T, WeightTruncator>) out += "W" + opt(v.weight);
          else if constexpr (std::is_same_v<T, TermBudget>) out += "B" + opt(v.min_terms);
          else if constexpr (std::is_same_v<T, Simplify>) out += v.enabled ? "S1" : "S0";
          else out += "N";
        },
        t);
  }
  return out;
}

class Resolution : public ::testing::Test {
 protected:
  // Seq reports a length of 10**18 yet holds only three items, and the case table expects exactly
  // three truncators from it. Exploding raises from __getitem__ so that a failing item can be
  // tested.
  void SetUp() override {
    ns = test::class_namespace();
    exec(ns, R"(
class SubWeight(WeightTruncator):
    pass

class Seq:
    def __init__(self, *items): self.items = items
    def __len__(self): return 10**18
    def __getitem__(self, i): return self.items[i]

class Exploding:
    def __len__(self): return 1
    def __getitem__(self, i): raise ValueError("boom")
)");
    // check_status raises if the dict insert fails, so a missing PLUGIN name would not surface
    // later as a confusing eval error.
    ext::check_status(PyDict_SetItemString(ns.get(), "PLUGIN", ext::str(plugin("truncator_full")).get()));
  }
  /// repr of the Python list `calls`, which is then emptied.
  std::string describe_calls() {
    // Taking the repr and then clearing the list lets each check see only the calls made since the
    // previous check.
    ext::Ref r = ext::Ref::checked(PyObject_Repr(eval(ns, "calls").get()));
    std::string out = PyUnicode_AsUTF8(r.get());
    exec(ns, "calls.clear()\n");
    return out;
  }
  ext::Ref ns;
};

TEST_F(Resolution, TruncationShapes) {
  // Empty inputs and a default TruncationPolicy resolve to nothing. A negative or NaN coefficient
  // cutoff is dropped, but min_terms=0 is kept as B0. Duplicates stay, in order, and subclasses
  // resolve as their base kind.
  const std::pair<const char*, const char*> cases[] = {
      {"None", ""},
      {"[]", ""},
      {"()", ""},
      {"TruncationPolicy()", ""},
      {"TruncationPolicy(weight_cutoff=4, coeff_cutoff=1e-3, min_terms=10)", "W4 C0.001 B10"},
      {"TruncationPolicy(coeff_cutoff=-1.0)", ""},
      {"TruncationPolicy(coeff_cutoff=float('nan'), min_terms=0)", "B0"},
      {"[WeightTruncator(3), CoefficientTruncator(1e-6), WeightTruncator(5)]", "W3 C1e-06 W5"},
      {"(WeightTruncator(3), WeightTruncator(3))", "W3 W3"},
      {"Seq(Simplify(False), FrequencyTruncator(7), TermBudget())", "S0 F7 B-"},
      {"WeightTruncator()", "W-"},
      {"SubWeight(7)", "W7"},
      {"[SubWeight(7), Simplify()]", "W7 S1"},
      {"NativeTruncator(PLUGIN)", "N"},
      {"[CoefficientTruncator(), NativeTruncator(PLUGIN)]", "C- N"},
  };
  for (const auto& [expr, expected] : cases) {
    ext::Ref obj = eval(ns, expr);
    EXPECT_EQ(describe(resolve_truncation(obj.get())), expected) << expr;
  }
  // A null pointer resolves like None, to an empty list.
  EXPECT_EQ(describe(resolve_truncation(nullptr)), "");
}

TEST_F(Resolution, TruncationRefusals) {
  const char* kMessage =
      "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
      "Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None";
  // Strings, dicts (even one keyed by a truncator), generators, nested lists, a stray int, a
  // raising item and a noise model are all refused with the same message.
  for (const char* expr : {"'weight'", "{}", "{WeightTruncator(1): 1}", "[WeightTruncator(3), 42]", "42",
                           "(w for w in [WeightTruncator(1)])", "[[WeightTruncator(1)]]", "Exploding()",
                           "UniformNoiseModel(0.1)"}) {
    ext::Ref obj = eval(ns, expr);
    try {
      resolve_truncation(obj.get());
      ADD_FAILURE() << expr << " was accepted";
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), kMessage) << expr;
      EXPECT_FALSE(PyErr_Occurred()) << expr;  // the items' own errors are dropped
    }
  }
}

TEST_F(Resolution, ConversionCopiesSettingsAndSharesPlugins) {
  exec(ns, "w = WeightTruncator(3)\nnt = NativeTruncator(PLUGIN)\n");
  ext::Ref w = eval(ns, "w");
  ext::Ref nt = eval(ns, "nt");
  // Resolution copies a settings truncator's values, so setting w.weight to 9 afterwards leaves
  // the resolved list at W3.
  const std::vector<Truncator> list = resolve_truncation(eval(ns, "[w, nt]").get());
  exec(ns, "w.weight = 9\n");
  EXPECT_EQ(describe(list), "W3 N");

  // The native entry shares its plug-in handle with the Python object instead of loading the
  // plug-in again.
  const auto& handle = native_truncator_of(nt.get()).inner();
  EXPECT_EQ(std::get<NativeTruncator>(list[1]).inner(), handle);
  const long before = handle.use_count();
  {
    // The object rebuilt from the variant adds one holder of the same handle, and that holder is
    // released when the object goes out of scope.
    ext::Ref back = truncator_to_object(list[1]);
    EXPECT_EQ(Py_TYPE(back.get()), native_truncator_type());
    EXPECT_EQ(native_truncator_of(back.get()).inner(), handle);
    EXPECT_EQ(handle.use_count(), before + 1);
  }
  EXPECT_EQ(handle.use_count(), before);
}

TEST_F(Resolution, ToObjectGivesBaseClassInstances) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"SubWeight(7)", "WeightTruncator", "WeightTruncator(weight=7)"},
      {"CoefficientTruncator(2.0)", "CoefficientTruncator", "CoefficientTruncator(coefficient=2)"},
      {"TermBudget(5)", "TermBudget", "TermBudget(min_terms=5)"},
      {"FrequencyTruncator()", "FrequencyTruncator", "FrequencyTruncator(frequency=None)"},
      {"Simplify(False)", "Simplify", "Simplify(enabled=false)"},
      {"NativeTruncator(PLUGIN)", "NativeTruncator", "NativeTruncator(<native plugin, depends=3>)"},
  };
  for (const auto& [expr, cls, expected] : cases) {
    const std::vector<Truncator> list = resolve_truncation(eval(ns, expr).get());
    ASSERT_EQ(list.size(), 1u) << expr;
    ext::Ref back = truncator_to_object(list[0]);
    // Compares against the class object looked up in the namespace, so SubWeight must come back as
    // exactly WeightTruncator.
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(back.get())), eval(ns, cls).get()) << expr;
    ext::Ref r = ext::Ref::checked(PyObject_Repr(back.get()));
    EXPECT_EQ(PyUnicode_AsUTF8(r.get()), std::string(expected)) << expr;
  }
}

// ---- noise ----

/// Reads back a table, comparing bit patterns so NaN entries compare too.
void expect_table(const std::optional<ResolvedNoise>& r, const std::vector<double>& expected, const char* what) {
  // ASSERT inside a void helper returns only from the helper; the caller keeps running.
  ASSERT_TRUE(r.has_value()) << what;
  ASSERT_TRUE(std::holds_alternative<NoiseWeightTable>(*r)) << what;
  const std::vector<double>& t = std::get<NoiseWeightTable>(*r).factors;
  ASSERT_EQ(t.size(), expected.size()) << what;
  // Comparing bit patterns makes NaN match NaN and tells 0.0 apart from -0.0, which == would not
  // do.
  for (std::size_t i = 0; i < t.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t[i]), std::bit_cast<std::uint64_t>(expected[i])) << what << " w=" << i;
}

TEST_F(Resolution, UniformTableIsBitEqualToDampingFactor) {
  // For each damping value the table covers weights 0..5, six entries, and each entry must match
  // the bits of the Python damping_factor(w, 0).
  for (const char* d : {"0.5", "0.0", "-1.25", "1e-300", "float('inf')", "float('nan')", "0.1"}) {
    exec(ns, std::string("m = UniformNoiseModel(") + d + ")\n");
    std::vector<double> expected;
    for (int w = 0; w <= 5; ++w)
      expected.push_back(PyFloat_AsDouble(eval(ns, "m.damping_factor(" + std::to_string(w) + ", 0)").get()));
    expect_table(resolve_noise(eval(ns, "m").get(), 5, 0), expected, d);
  }
  exec(ns, "m = UniformNoiseModel(0.5)\n");
  // With damping 0.5 and 3 units the table is exp(-0.5*w) for w = 0..3.
  expect_table(resolve_noise(eval(ns, "m").get(), 3, 1),
               {1.0, std::exp(-0.5), std::exp(-1.0), std::exp(-1.5)}, "closed form");
  // Zero units still give one entry, 1.0 for weight 0.
  expect_table(resolve_noise(eval(ns, "m").get(), 0, 0), {1.0}, "no units");
}

TEST_F(Resolution, PythonModels) {
  exec(ns, R"(
calls = []
class ByWeight(GateNoiseModel):
    def __init__(self, scale): self.scale = scale
    def damping_factor(self, w, active):
        calls.append((w, active))
        return 1 if w == 0 else self.scale / w

class Both(GateNoiseModel):
    def damping_factor(self, w, a): calls.append("weight"); return 1.0
    def damping_factor_term(self, *args): return 1.0

class UniformWithTerm(UniformNoiseModel):
    def damping_factor_term(self, *args): return 0.0

class Nothing(GateNoiseModel):
    pass

class ReturnsNone:
    def damping_factor(self, w, a): return None

class BadLookup:
    @property
    def damping_factor_term(self): raise ValueError("lookup failed")

class Indexable:
    def __index__(self): return 2

class IndexFactor:
    def damping_factor(self, w, a): return Indexable()
)");
  // damping_factor is called once per weight 0..3, in order, with a second argument of 0, giving
  // 1, 0.5, 0.25 and 0.5/3.
  expect_table(resolve_noise(eval(ns, "ByWeight(0.5)").get(), 3, 0), {1.0, 0.5, 0.25, 0.5 / 3}, "ByWeight");
  EXPECT_EQ(describe_calls(), "[(0, 0), (1, 0), (2, 0), (3, 0)]");

  // When damping_factor_term is defined, a per-term callback is chosen and damping_factor is never
  // called, so calls stays empty.
  std::optional<ResolvedNoise> both = resolve_noise(eval(ns, "Both()").get(), 3, 0);
  ASSERT_TRUE(both && std::holds_alternative<NoisePerTermCallback>(*both));
  EXPECT_EQ(describe_calls(), "[]");

  // A UniformNoiseModel subclass still resolves to a table even though it defines
  // damping_factor_term; damping 0.0 gives 1.0 at both weights.
  expect_table(resolve_noise(eval(ns, "UniformWithTerm(0.0)").get(), 1, 0), {1.0, 1.0}, "uniform subclass");
  // A result that is not a float but has __index__ is accepted and stored as 2.0.
  expect_table(resolve_noise(eval(ns, "IndexFactor()").get(), 1, 0), {2.0, 2.0}, "__index__ result");
  EXPECT_FALSE(resolve_noise(Py_None, 3, 0));
  EXPECT_FALSE(resolve_noise(nullptr, 3, 0));

  // Errors from the model's own code propagate as ErrorAlreadySet with the Python error still set;
  // take_error reads it and clears it.
  const std::pair<const char*, const char*> errors[] = {
      {"Nothing()", "NotImplementedError: GateNoiseModel.damping_factor must be overridden by a subclass"},
      {"object()", "AttributeError: 'object' object has no attribute 'damping_factor'"},
      {"ReturnsNone()", "TypeError: must be real number, not NoneType"},
      {"BadLookup()", "ValueError: lookup failed"},
  };
  for (const auto& [expr, expected] : errors) {
    ext::Ref obj = eval(ns, expr);
    EXPECT_THROW(resolve_noise(obj.get(), 2, 0), ext::ErrorAlreadySet) << expr;
    EXPECT_EQ(test::take_error(), expected) << expr;
  }
}

TEST_F(Resolution, PerTermCallbackCallsTheMethodWithTheTerm) {
  exec(ns, R"(
seen = []
class PerTerm(GateNoiseModel):
    def damping_factor_term(self, kind, words, n_units, weight):
        seen.append((kind, words, n_units, weight))
        if weight == 99: raise ValueError("bad term")
        return 1 if weight == 0 else None if weight == 98 else 0.5
m = PerTerm()
)");
  std::optional<ResolvedNoise> r = resolve_noise(eval(ns, "m").get(), 40, 1);
  ASSERT_TRUE(r && std::holds_alternative<NoisePerTermCallback>(*r));
  // The callback is given the resolved 40 units and kind 1.
  const TermNoiseCallback& cb = *std::get<NoisePerTermCallback>(*r).callback;
  const std::uint64_t words[2] = {3, 0xFFFFFFFFFFFFFFFFull};
  TermView view{words, 2, 40, 0, 0, 2, 1};
  double f = 0;
  // The first call runs inside run_locked and the second runs directly; both reach the Python
  // method, as the contents of seen show.
  cb.run_locked([&] { f = cb.factor(view); });
  EXPECT_EQ(f, 0.5);
  view.weight = 0;
  EXPECT_EQ(cb.factor(view), 1.0);
  ext::Ref seen = ext::Ref::checked(PyObject_Repr(eval(ns, "seen").get()));
  // Words arrive as a list of Python ints holding full unsigned 64-bit values, so
  // 0xFFFFFFFFFFFFFFFF appears as 18446744073709551615.
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(seen.get())),
            "[(1, [3, 18446744073709551615], 40, 2), (1, [3, 18446744073709551615], 40, 0)]");
  // A raising method (weight 99) and a None result (weight 98) both leave no Python error set and
  // throw CapturedError, which owns the exception object.
  for (const auto& [weight, expected] : {std::pair{99u, "ValueError: bad term"},
                                         std::pair{98u, "TypeError: must be real number, not NoneType"}}) {
    view.weight = weight;
    try {
      cb.factor(view);
      ADD_FAILURE() << "no error";
    } catch (ext::CapturedError& e) {
      // Carried as an exception object and raised again by the binding layer.
      EXPECT_FALSE(PyErr_Occurred());
      // std::exchange takes the exception from e, and PyErr_SetRaisedException takes over that
      // reference.
      PyErr_SetRaisedException(std::exchange(e.exc, nullptr));
      EXPECT_EQ(test::take_error(), expected);
    }
  }
}

TEST_F(Resolution, NativeNoiseKinds) {
  const std::string log = (std::filesystem::temp_directory_path() / "tarvex_resolution_log").string();
  std::filesystem::remove(log);
  ::setenv("TARVEX_TEST_PLUGIN_LOG", log.c_str(), 1);
  // Expected forms: 1 is a key kernel, 2 is a layer kernel, and 0 is a factor table built while
  // resolving.
  const std::pair<const char*, int> kinds[] = {
      {"noise_keys", 1}, {"noise_keys_layer", 1}, {"noise_layer", 2}, {"noise_weight", 0}};
  for (const auto& [name, kind] : kinds) {
    exec(ns, std::string("m = NativeNoiseModel('") + plugin(name) + "')\n");
    std::optional<ResolvedNoise> r = resolve_noise(eval(ns, "m").get(), 2, 1);
    ASSERT_TRUE(r) << name;
    if (kind == 1) {
      EXPECT_TRUE(std::holds_alternative<NoiseKeyKernel>(*r)) << name;
    } else if (kind == 2) {
      ASSERT_TRUE(std::holds_alternative<NoiseLayerKernel>(*r)) << name;
      TermView view;
      view.weight = 1;
      view.layer_index = 2;
      // A default TermView with weight 1 at layer 2 gives 2.5 from the layer plug-in.
      EXPECT_EQ(std::get<NoiseLayerKernel>(*r).kernel->factor(view), 2.5);
    } else {
      expect_table(r, {0.25, 0.5, 0.75}, name);
    }
  }
  ::unsetenv("TARVEX_TEST_PLUGIN_LOG");
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("factor", 0) == 0) lines.push_back(l);
  std::filesystem::remove(log);
  // The first line is the direct call on the layer kernel, made with a default TermView, hence
  // n_units=0. The other three come from noise_weight, which is evaluated for weights 0..2 while
  // its table is resolved. The key kernels make no factor calls.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "factor state=null kind=0 words=null n_words=0 n_units=0 weight=1 layer=2/0",
                       "factor state=null kind=1 words=null n_words=0 n_units=2 weight=0 layer=0/0",
                       "factor state=null kind=1 words=null n_words=0 n_units=2 weight=1 layer=0/0",
                       "factor state=null kind=1 words=null n_words=0 n_units=2 weight=2 layer=0/0",
                   }));
}

}  // namespace
}  // namespace tarvex::policy
