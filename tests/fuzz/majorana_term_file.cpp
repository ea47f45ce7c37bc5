/// Fuzz target: Majorana term files, loaded whole and streamed.

#include "majorana/monomial.h"
#include "term_file_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvex::fuzz::run_term_file<tarvex::majorana::MajoranaMonomial>(data, size);
  return 0;
}
