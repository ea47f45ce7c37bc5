/*
 * Instantiates the Pauli run_width body for float and double at width two.
 */
#include "pauli/engine_impl.h"

TARVEX_PAULI_ENGINE_WIDTH(2)
