#pragma once
/// The Python class `MajoranaMonomial` and the conversions other Python-facing code uses.

#include "ext/py.h"
#include "majorana/monomial.h"

namespace tarvex::majorana {

PyTypeObject* majorana_monomial_type();

/// The monomial held by obj (an instance of `MajoranaMonomial`) without copying, else
/// TypeError "'{type}' object cannot be cast as 'MajoranaMonomial'". Convert through
/// `Param::as` to name the argument.
const MajoranaMonomial& majorana_monomial_ref(PyObject* obj);

/// An owned copy of the monomial held by obj (same error otherwise).
MajoranaMonomial majorana_monomial_from_python(PyObject* obj);

/// A new Python `MajoranaMonomial` holding m.
ext::Ref majorana_monomial_into_python(MajoranaMonomial m);

}  // namespace tarvex::majorana
