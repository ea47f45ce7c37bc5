#pragma once
/// The Python classes of the term sums and their term-file streamers, written once for every
/// algebra. An algebra supplies a traits struct:
///
///     struct SumTraits {
///       using Basis = ...;                          // a storage::StoredTermBasis
///       static constexpr const char* kName;         // "PauliTermSum"
///       static constexpr const char* kTermName;     // "PauliString": the key class
///       static constexpr const char* kStreamerName; // "PauliTermStreamer"
///       static PyTypeObject* sum_type();            // the registered getters
///       static PyTypeObject* streamer_type();
///       static const Term& term_ref(PyObject*);     // key conversions of the term class
///       static Ref term_into_python(Term);
///       static constexpr TermSumDocs docs;
///     };
///
/// Readers hold a sum shared and writers exclusively for the whole call, so Python code run during
/// a call (a coefficient's __float__, a policy or noise callback) cannot change the sum under it.

#include <string>
#include <utility>
#include <vector>

#include "core/io/streamer.h"
#include "core/io/term_io.h"
#include "core/policy/noise_py.h"
#include "core/policy/truncators_py.h"
#include "core/runtime/cancel.h"
#include "core/runtime/release_later.h"
#include "core/storage/term_table_ops.h"
#include "ext/args.h"
#include "ext/interrupt.h"
#include "ext/py.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::ext {

/// The docstrings of one algebra's term-sum and streamer classes ("Sig\n--\n\nText" each).
struct TermSumDocs {
  const char* cls;
  const char* add;
  const char* items;
  const char* copy;
  const char* scale;
  const char* merge;
  const char* norm_squared;
  const char* truncate;
  const char* apply_damping;
  const char* save;
  const char* from_file;
  const char* merge_from_file;
  const char* dtype;
  const char* sparse_key_bytes;
  const char* streamer_cls;
  const char* streamer_from_file;
};

template <class SumTraits>
struct TermSumClass {
  using B = typename SumTraits::Basis;
  using Sum = storage::TermTable<B>;
  using Term = typename B::Term;
  using Streamer = io::TermStreamer<Term>;

  static Sum& of(PyObject* obj) { return cast_arg<Sum>(obj, SumTraits::sum_type(), SumTraits::kName); }
  static BorrowFlag& flag(PyObject* obj) noexcept { return flag_of<Sum>(obj); }
  static Ref into_python(Sum sum) { return make_box(SumTraits::sum_type(), std::move(sum)); }
  static Streamer& streamer_of(PyObject* obj) { return cast_arg<Streamer>(obj, SumTraits::streamer_type(), SumTraits::kStreamerName); }

  static PyTypeObject* create_sum_type();
  static PyTypeObject* create_streamer_type();

 private:
  static storage::Dtype parse_dtype(const Param& dtype) {
    if (!dtype.given()) return storage::Dtype::F64;
    const std::string d = dtype.as(to_str);
    if (d == "float64") return storage::Dtype::F64;
    if (d == "float32") return storage::Dtype::F32;
    throw ValueError("unknown dtype: " + d);
  }

  static const Term& term_arg(PyObject* o) {
    return arg("term", [&]() -> const Term& { return SumTraits::term_ref(o); });
  }

  static PyObject* sum_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return entry([&] {
      const auto [terms, dtype] = bind<signature(SumTraits::docs.cls)>(args, kwargs);
      PyObject* dict = terms.or_null();
      if (dict && !PyDict_Check(dict)) terms.as([](PyObject* o) { cannot_cast(o, "dict"); });
      Sum sum(parse_dtype(dtype));
      if (dict && PyDict_GET_SIZE(dict) > 0) {
        sum.row_index.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
        // The dict's own item iterator (not an override of a subclass), which refuses a dict
        // that a value's conversion changes.
        Ref view = Ref::checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "items", "O", dict));
        Ref it = Ref::checked(PyObject_GetIter(view.get()));
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
          Term key = SumTraits::term_ref(PyTuple_GET_ITEM(item.get(), 0));
          const double value = to_f64(PyTuple_GET_ITEM(item.get(), 1));
          sum.add(key, value);
        }
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
      }
      return make_box(tp, std::move(sum));
    });
  }

  static Ref add(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [term, coeff] = bind<signature(SumTraits::docs.add)>(args, nargsf, kwnames);
    ExclusiveBorrow hold(flag(self));
    Term key = term.as(SumTraits::term_ref);
    of(self).add(key, coeff.as(to_f64));
    return none();
  }

  static Ref items(PyObject* self) {
    SharedBorrow hold(flag(self));
    const auto rows = of(self).items();
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Ref t = SumTraits::term_into_python(rows[i].first);
      Ref c = from_f64(rows[i].second);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, t.get(), c.get())));
    }
    return list;
  }

  static Ref copy(PyObject* self) {
    SharedBorrow hold(flag(self));
    return into_python(of(self).copy());
  }

  static Ref get_dtype(PyObject* self) {
    SharedBorrow hold(flag(self));
    return str(of(self).dtype_name());
  }

  static Ref get_sparse_key_bytes(PyObject* self) {
    SharedBorrow hold(flag(self));
    return from_u64(of(self).sparse_key_bytes());
  }

  static Py_ssize_t sum_length(PyObject* self) noexcept {
    return guard<Py_ssize_t>(-1, [&] {
      SharedBorrow hold(flag(self));
      return static_cast<Py_ssize_t>(of(self).rows());
    });
  }

  static PyObject* sum_subscript(PyObject* self, PyObject* key) noexcept {
    return entry([&] {
      SharedBorrow hold(flag(self));
      return from_f64(of(self).get(term_arg(key)));
    });
  }

  /// Iteration and `in` reach this slot with integer indexes, which are refused as keys.
  static PyObject* sum_item(PyObject* self, Py_ssize_t i) noexcept {
    PyObject* index = PyLong_FromSsize_t(i);
    if (!index) return nullptr;
    PyObject* r = sum_subscript(self, index);
    Py_DECREF(index);
    return r;
  }

  static int sum_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return guard<int>(-1, [&] {
      if (value == nullptr) throw NotImplementedError("can't delete item");
      ExclusiveBorrow hold(flag(self));
      Term term = term_arg(key);
      const double coeff = arg("coeff", [&] { return to_f64(value); });
      of(self).set(term, coeff);
      return 0;
    });
  }

  static Ref scale(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [factor] = bind<signature(SumTraits::docs.scale)>(args, nargsf, kwnames);
    ExclusiveBorrow hold(flag(self));
    storage::scale(of(self), factor.as(to_f64));
    return none();
  }

  static Ref merge(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [other] = bind<signature(SumTraits::docs.merge)>(args, nargsf, kwnames);
    ExclusiveBorrow hold(flag(self));
    const Sum& other_sum = other.as(of);
    SharedBorrow hold_other(flag(other));
    storage::merge(of(self), other_sum);
    return none();
  }

  static Ref norm_squared(PyObject* self) {
    SharedBorrow hold(flag(self));
    return from_f64(storage::norm_squared(of(self)));
  }

  static Ref truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [policy] = bind<signature(SumTraits::docs.truncate)>(args, nargsf, kwnames);
    // Listed: a Python policy's calls let other threads go on meanwhile.
    ListedExclusiveBorrow hold(flag(self));
    Sum& sum = of(self);
    if (is_instance(policy, policy::truncation_policy_type())) {
      const policy::TruncationPolicySettings& s = policy::truncation_policy_settings(policy);
      storage::truncate(sum, s.weight_cutoff, s.coeff_cutoff);
      return none();
    }
    Ref method = Ref::checked(PyUnicode_FromString("should_truncate"));
    storage::retain_rows(sum, [&](std::uint32_t weight, double magnitude) {
      exit_gate::between_callbacks();
      Ref w = from_u64(weight);
      Ref m = from_f64(magnitude);
      const bool remove = call_python(
          [&] { return PyObject_CallMethodObjArgs(policy, method.get(), w.get(), m.get(), nullptr); }, to_bool);
      return !remove;
    });
    return none();
  }

  static Ref apply_damping(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [noise, active_modes] = bind<signature(SumTraits::docs.apply_damping)>(args, nargsf, kwnames);
    // Listed: a Python model's calls let other threads go on meanwhile.
    ListedExclusiveBorrow hold(flag(self));
    const std::uint32_t n_active = active_modes.as(to_u32);
    Sum& sum = of(self);
    if (is_instance(noise, policy::uniform_noise_model_type())) {
      storage::damp_uniform(sum, policy::uniform_noise_of(noise).damping);
      return none();
    }
    // Every factor is asked for first, so an error leaves the sum exactly as it was.
    std::vector<double> factors;
    factors.reserve(sum.rows());
    Ref method = Ref::checked(PyUnicode_FromString("damping_factor"));
    Ref modes = from_u64(n_active);
    sum.visit([&](const auto& s) {
      for (std::size_t r = 0; r < s.rows(); ++r) {
        exit_gate::between_callbacks();
        Ref w = from_u64(storage::row_weight<B>(s, r));
        factors.push_back(call_python(
            [&] { return PyObject_CallMethodObjArgs(noise, method.get(), w.get(), modes.get(), nullptr); }, to_f64));
      }
    });
    storage::damp_rows(sum, factors);
    return none();
  }

  static Ref save(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [path] = bind<signature(SumTraits::docs.save)>(args, nargsf, kwnames);
    SharedBorrow hold(flag(self));
    const std::string file = path.as(to_path);
    // A key's bytes hold only the register: a term with bits past it would come back as another.
    storage::check_inside_register(of(self));
    interruptible([&] {
      io::OutputTarget target(file);  // the name is tried, and resolved, before any work
      const std::vector<std::pair<Term, double>> rows = of(self).items();
      io::save_terms_to_file(std::span<const std::pair<Term, double>>(rows), std::move(target));
    });
    return none();
  }

  static Ref from_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [path] = bind<signature(SumTraits::docs.from_file)>(args, nargsf, kwnames);
    const std::string file = path.as(to_path);
    Sum sum = interruptible([&] {
      std::vector<std::pair<Term, double>> records = io::load_terms_from_file<Term>(file).take_entries();
      Sum loaded(storage::Dtype::F64);
      try {
        loaded.row_index.reserve(records.size());
        std::uint64_t added = 0;
        for (auto& [term, coeff] : records) {
          runtime::checkpoint_every(added++);
          loaded.add(term, coeff);
        }
        runtime::release_in_pieces(records, runtime::kPieceElements<std::pair<Term, double>>);
      } catch (const runtime::Cancelled&) {
        // The sum built so far and the records left are gigabytes to free: a stopped load hands
        // them to a thread of their own and returns at once.
        runtime::release_later(std::make_pair(std::move(loaded), std::move(records)));
        throw;
      }
      return loaded;
    });
    return into_python(std::move(sum));
  }

  static Ref merge_from_file(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [streamer] = bind<signature(SumTraits::docs.merge_from_file)>(args, nargsf, kwnames);
    ExclusiveBorrow hold_sum(flag(self));
    Streamer& records = streamer.as(streamer_of);
    ExclusiveBorrow hold_streamer(flag_of<Streamer>(streamer));
    Sum& sum = of(self);
    // Stops between records (or in the read past the last one): the sum holds the records merged
    // so far and the streamer stands at the first one left.
    // The checks come every 64 KiB of records read, so that long keys stop as soon as short ones.
    constexpr std::uint64_t kCheckBytes = std::uint64_t{1} << 16;
    const std::uint64_t record_bytes = records.key_len() + sizeof(double);
    interruptible([&] {
      for (std::uint64_t read = kCheckBytes;; read += record_bytes) {
        if (read >= kCheckBytes) {
          runtime::checkpoint();
          read = 0;
        }
        const auto* item = records.peek();
        if (!item) return;
        // The record stays in the streamer until the sum holds it: the growth of the store or of
        // its index can stop the call, and leaves the sum as it was, so the next merge adds it.
        try {
          sum.add(item->first, item->second);
        } catch (const runtime::Cancelled&) {
          throw;
        } catch (...) {
          records.drop();  // a record the sum refuses is passed, as a failed read is
          throw;
        }
        records.drop();
      }
    });
    return none();
  }

  static Ref streamer_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [path] = bind<signature(SumTraits::docs.streamer_from_file)>(args, nargsf, kwnames);
    return make_box(SumTraits::streamer_type(), Streamer::open(path.as(to_path)));
  }

  static PyObject* streamer_next(PyObject* self) noexcept {
    return entry([&]() -> Ref {
      ExclusiveBorrow hold(flag_of<Streamer>(self));
      auto item = unbox<Streamer>(self).next();
      if (!item) return Ref();  // no exception set: the iteration ends
      Ref term = SumTraits::term_into_python(std::move(item->first));
      Ref coeff = from_f64(item->second);
      return Ref::checked(PyTuple_Pack(2, term.get(), coeff.get()));
    });
  }
};

template <class SumTraits>
PyTypeObject* TermSumClass<SumTraits>::create_sum_type() {
  constexpr int kw = METH_FASTCALL | METH_KEYWORDS;
  const TermSumDocs& d = SumTraits::docs;
  static PyMethodDef methods[] = {
      {"add", as_cfunction(TARVEX_FASTCALL(add)), kw, d.add},
      {"items", TARVEX_NOARGS(items), METH_NOARGS, d.items},
      {"copy", TARVEX_NOARGS(copy), METH_NOARGS, d.copy},
      {"scale", as_cfunction(TARVEX_FASTCALL(scale)), kw, d.scale},
      {"merge", as_cfunction(TARVEX_FASTCALL(merge)), kw, d.merge},
      {"norm_squared", TARVEX_NOARGS(norm_squared), METH_NOARGS, d.norm_squared},
      {"truncate", as_cfunction(TARVEX_FASTCALL(truncate)), kw, d.truncate},
      {"apply_damping", as_cfunction(TARVEX_FASTCALL(apply_damping)), kw, d.apply_damping},
      {"save", as_cfunction(TARVEX_FASTCALL(save)), kw, d.save},
      {"from_file", as_cfunction(TARVEX_FASTCALL(from_file)), kw | METH_STATIC, d.from_file},
      {"merge_from_file", as_cfunction(TARVEX_FASTCALL(merge_from_file)), kw, d.merge_from_file},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"dtype", TARVEX_GETTER(get_dtype), nullptr, d.dtype, nullptr},
      {"sparse_key_bytes", TARVEX_GETTER(get_sparse_key_bytes), nullptr, d.sparse_key_bytes, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(d.cls)},
      {Py_tp_new, reinterpret_cast<void*>(&sum_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<Sum>)},
      {Py_mp_length, reinterpret_cast<void*>(&sum_length)},
      {Py_mp_subscript, reinterpret_cast<void*>(&sum_subscript)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(&sum_ass_subscript)},
      {Py_sq_item, reinterpret_cast<void*>(&sum_item)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  static const std::string name = std::string("tarvex._native_core.") + SumTraits::kName;
  return make_type(name.c_str(), sizeof(Box<Sum>), 0, true, slots);
}

template <class SumTraits>
PyTypeObject* TermSumClass<SumTraits>::create_streamer_type() {
  static PyMethodDef methods[] = {
      {"from_file", as_cfunction(TARVEX_FASTCALL(streamer_from_file)), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       SumTraits::docs.streamer_from_file},
      {nullptr, nullptr, 0, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(SumTraits::docs.streamer_cls)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<Streamer>)},
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&streamer_next)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static const std::string name = std::string("tarvex._native_core.") + SumTraits::kStreamerName;
  return make_type(name.c_str(), sizeof(Box<Streamer>), Py_TPFLAGS_DISALLOW_INSTANTIATION, false, slots);
}

}  // namespace tarvex::ext
