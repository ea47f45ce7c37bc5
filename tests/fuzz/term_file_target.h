#pragma once
/// The term-file fuzz target, for either term type: the input is loaded whole and streamed, and
/// the two readers must agree, record for record and error for error. A file that loads holds
/// only terms inside its register; saved again, it must load back to the same terms.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/io/streamer.h"
#include "core/io/term_io.h"
#include "fuzz_support.h"

namespace tarvex::fuzz {

template <algebra::AbstractTerm T>
bool same_terms(const storage::TermMap<T, double>& a, const storage::TermMap<T, double>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [term, coeff] : a.entries()) {
    const double* other = b.find(term);
    if (other == nullptr || std::bit_cast<std::uint64_t>(*other) != std::bit_cast<std::uint64_t>(coeff)) return false;
  }
  return true;
}

/// Whether saving the term writes a key that reads back as the same term: true of every term a
/// reader accepts, since a record with bits beyond its register is refused.
template <algebra::AbstractTerm T>
bool survives_own_key(const T& term) {
  const std::vector<std::uint8_t> key = term.to_bytes_vec();
  return T::from_bytes_vec(key, key.size(), term.unit_count()) == term;
}

template <algebra::AbstractTerm T>
void run_term_file(const std::uint8_t* data, std::size_t size) {
  static InputFile input;
  static ScratchDir scratch;
  const std::string& path = input.write(data, size);

  std::optional<storage::TermMap<T, double>> loaded;
  std::string load_error;
  try {
    loaded = io::load_terms_from_file<T>(path);
  } catch (const OSError& e) {
    load_error = e.what();
  }

  // The streamer reads the same bytes in the same order: the same records, then the same end.
  storage::TermMap<T, double> streamed;
  std::string stream_error;
  try {
    auto st = io::TermStreamer<T>::open(path);
    while (auto item = st.next()) {
      streamed.insert_or_assign(std::move(item->first), item->second);
    }
    require(st.remaining() == 0, "a finished streamer has records left");
    require(!st.next().has_value(), "a finished streamer yields again");
  } catch (const OSError& e) {
    stream_error = e.what();
  }
  require(load_error == stream_error, "whole-file load and streamer end differently");
  if (!loaded) return;
  require(same_terms(*loaded, streamed), "whole-file load and streamer give different terms");

  for (const auto& [term, coeff] : loaded->entries()) {
    require(survives_own_key(term), "a loaded term does not survive its own key");
  }
  const std::string copy = scratch.path("copy.bin");
  io::save_terms_to_file(*loaded, copy);
  require(same_terms(io::load_terms_from_file<T>(copy), *loaded), "a saved file loads back differently");
}

}  // namespace tarvex::fuzz
