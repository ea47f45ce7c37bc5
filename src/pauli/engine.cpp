/*
 * Forwards the Pauli register check to the shared engine check, unchanged.
 */
#include "pauli/engine.h"

namespace tarvex::pauli {

void check_register(const PauliString& generator, std::uint64_t gate_idx, std::uint64_t n_qubits) {
  tarvex::engine::check_generator_inside(generator, gate_idx, n_qubits);
}

}  // namespace tarvex::pauli
