/*
 * Instantiates the shared engine entry for the Pauli traits at width 16.
 */
#include "core/engine/entry_impl.h"
#include "pauli/engine.h"

TARVEX_ENGINE_ENTRY_WIDTH(tarvex::pauli::PauliEngineTraits, 16)
