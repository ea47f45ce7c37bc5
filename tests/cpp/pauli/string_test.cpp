/*
 * Checks PauliString itself: fixed hash values that ignore n_qubits, the byte-key round trip and
 * how it cuts at the register, the product phase, commutation, the trace against a diagonal state,
 * repr, and how PauliBasis builds strings from planes and counts sparse weight. `mask` wraps a
 * list of words into a Bitset.
 */
#include "pauli/string.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/invariant.h"

namespace tarvex::pauli {
namespace {

algebra::Bitset mask(std::vector<std::uint64_t> w) { return algebra::Bitset::from_slice(w); }

// The register is 7 qubits, yet the masks reach word 3; bits past n_qubits still enter the hash.
TEST(PauliString, HashReferenceValues) {
  struct Case {
    std::vector<std::uint64_t> x, z;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {{}, {}, 0x25785F09CA3E27A6ull},
      {{1}, {}, 0xA7C8983865DD753Bull},
      {{}, {1}, 0xAE0971C6C45CBF4Aull},
      {{3}, {5}, 0x9EEA3719EA7717D3ull},
      {{0, 1}, {}, 0x9A26854146EBE638ull},
      {{0, 0, 0, 1ull << 8}, {0, 0, 1ull << 2}, 0x22C0837322B27AE2ull},
  };
  for (const auto& c : cases) {
    const PauliString s = PauliString::make(mask(c.x), mask(c.z), 7);
    EXPECT_EQ(s.hash(), c.hash);
    // n_qubits takes no part in identity.
    EXPECT_EQ(PauliString::make(mask(c.x), mask(c.z), 9000).hash(), c.hash);
    EXPECT_EQ(PauliString::make(mask(c.x), mask(c.z), 9000), s);
  }
}

TEST(PauliString, KeyBytesRoundTripAndCut) {
  // Bit 3 beyond n_qubits = 2 stays inside the byte; bit 8 is cut.
  EXPECT_EQ(PauliString::make(mask({8}), algebra::Bitset(), 2).to_bytes_vec(), (std::vector<std::uint8_t>{0x08, 0x00}));
  EXPECT_EQ(PauliString::make(mask({256}), algebra::Bitset(), 2).to_bytes_vec(), (std::vector<std::uint8_t>{0x00, 0x00}));
  EXPECT_TRUE(PauliString::make(algebra::Bitset(), algebra::Bitset(), 0).to_bytes_vec().empty());

  // 70 qubits take 9 bytes per plane, so the key is 18 bytes.
  const PauliString s = PauliString::make(mask({0x8001, 1}), mask({0, 0x10}), 70);
  const auto key = s.to_bytes_vec();
  ASSERT_EQ(key.size(), 18u);
  std::vector<std::uint8_t> longer = key;
  longer.push_back(0xFF);  // surplus bytes are ignored
  const PauliString back = PauliString::from_bytes_vec(longer, longer.size(), 70);
  EXPECT_EQ(back, s);
  // The weight is recomputed on decode and matches the original.
  EXPECT_EQ(back.weight, s.weight);
  EXPECT_EQ(back.n_qubits, 70u);

  const std::vector<std::uint8_t> three = {1, 2, 3};
  const std::vector<std::uint8_t> one = {1};
  struct Short {
    const std::vector<std::uint8_t>* key;
    std::uint64_t n;
    const char* msg;
  };
  // n = 9 needs 2 bytes per plane: a 3-byte key fails at end index 4 for the z plane, and a 1-byte
  // key fails at end index 2 for the x plane.
  const Short shorts[] = {{&three, 9, "range end index 4 out of range for slice of length 3"},
                          {&one, 9, "range end index 2 out of range for slice of length 1"}};
  for (const auto& c : shorts) {
    try {
      PauliString::from_bytes_vec(*c.key, c.key->size(), c.n);
      ADD_FAILURE();
    } catch (const InvariantError& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
}

TEST(PauliString, ProductCommutationTraceRepr) {
  const PauliString x = PauliString::make(mask({1}), algebra::Bitset(), 1), z = PauliString::make(algebra::Bitset(), mask({1}), 1);
  // k is the power of i in the product: XZ = −iY gives k = 3, and ZX = iY gives k = 1.
  EXPECT_EQ(multiply(x, z).k, 3u);
  EXPECT_EQ(multiply(z, x).k, 1u);
  // Y·Y is the identity, with no phase and weight 0.
  const PauliProduct yy = multiply(multiply(x, z).product, multiply(x, z).product);
  EXPECT_EQ(yy.k, 0u);
  EXPECT_EQ(yy.product.weight, 0u);
  EXPECT_FALSE(x.commutes_with(z));
  EXPECT_TRUE(x.commutes_with(PauliString::make(algebra::Bitset(), mask({2}), 2)));
  // The product keeps the first factor's n_qubits, 3 rather than 7.
  EXPECT_EQ(multiply(PauliString::make(mask({1}), algebra::Bitset(), 3), PauliString::make(mask({2}), algebra::Bitset(), 7)).product.n_qubits, 3u);

  // Z on qubit 0 gives −1 when the state's bit 0 is set and +1 when it is clear; X is off-diagonal
  // and gives 0.
  EXPECT_EQ(z.trace_with_diag_state(mask({1})), -1.0);
  EXPECT_EQ(z.trace_with_diag_state(mask({2})), 1.0);
  EXPECT_EQ(x.trace_with_diag_state(algebra::Bitset()), 0.0);

  EXPECT_EQ(PauliString().repr(), "PauliString(x=0b0, z=0b0, n_qubits=0)");
  // Planes print from their highest set bit; qubit 64 in z prints as 1 followed by 64 zeros.
  EXPECT_EQ(PauliString::make(mask({5}), mask({0, 1}), 65).repr(),
            "PauliString(x=0b101, z=0b1" + std::string(64, '0') + ", n_qubits=65)");
}

TEST(PauliBasis, PlanesAndSparseWeight) {
  const std::vector<std::uint64_t> xp = {0b101, 0}, zp = {0b110, 0};
  // The second, zero plane word is dropped, leaving one word; qubit 0 is X, qubit 1 is Z and qubit
  // 2 is Y, so the weight is 3.
  const PauliString s = PauliBasis::term_from_planes(xp, zp, 12);
  EXPECT_EQ(s.x.size(), 1u);
  EXPECT_EQ(s.weight, 3u);
  EXPECT_EQ(s.n_qubits, 12u);
  // Positions of that row with a plane offset of 128: x {0, 2}, z {1, 2} + 128.
  const std::vector<std::uint32_t> pos = {0, 2, 129, 130};
  // Positions at or above the offset belong to the z plane, and the weight counts the union of
  // qubits, {0, 2} ∪ {1, 2}.
  EXPECT_EQ(PauliBasis::weight_sparse(pos, 128, 12), 3u);
  EXPECT_EQ(PauliBasis::weight_sparse({}, 64, 0), 0u);
  const std::vector<std::uint32_t> only_z = {64, 65};
  EXPECT_EQ(PauliBasis::weight_sparse(only_z, 64, 0), 2u);
}

}  // namespace
}  // namespace tarvex::pauli
