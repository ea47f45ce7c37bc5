#pragma once
/// Lazy reading of Pauli term files.

#include "core/io/streamer.h"
#include "pauli/string.h"

namespace tarvex::pauli {

using PauliTermStreamer = io::TermStreamer<PauliString>;

}  // namespace tarvex::pauli
