/*
 * Forwards the Majorana register check to the shared engine's generator check.
 */
#include "majorana/engine.h"

namespace tarvex::majorana {

void check_register(const MajoranaMonomial& generator, std::uint64_t gate_idx, std::uint64_t n_modes) {
  tarvex::engine::check_generator_inside(generator, gate_idx, n_modes);
}

}  // namespace tarvex::majorana
