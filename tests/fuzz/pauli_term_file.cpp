/// Fuzz target: Pauli term files, loaded whole and streamed.

#include "pauli/string.h"
#include "term_file_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvex::fuzz::run_term_file<tarvex::pauli::PauliString>(data, size);
  return 0;
}
