#pragma once
/// The Python classes `PauliSurrogateModel` and `MajoranaSurrogateModel`: a compiled surrogate
/// model each, immutable, evaluated without the interpreter lock on the process-wide pool.

#include "ext/py.h"
#include "surrogate/model.h"

namespace tarvex::surrogate {

PyTypeObject* pauli_surrogate_model_type();
PyTypeObject* majorana_surrogate_model_type();

/// A new Python object of the class that matches the build's algebra, holding the model.
ext::Ref wrap_pauli_surrogate_model(tarvex::surrogate::SurrogateModel model);
ext::Ref wrap_majorana_surrogate_model(tarvex::surrogate::SurrogateModel model);

}  // namespace tarvex::surrogate
