/*
 * Tests the model file layout against hand-built bytes. A file is a 4-byte magic, a u32 version
 * and a u64 n_params (16 bytes), then an ops section and a terms section. Each section holds a u64
 * block count, one u64 length per block, then one gzip member per block. The helpers write
 * little-endian integers and encode ops and terms by hand. zlib inflates members independently of
 * the library. The tests cover the gzip header, the empty file, block counts per thread pool,
 * bit-exact round trips, tolerated padding, the error text for each kind of damage, and saves that
 * replace the target only when complete.
 */
#include "surrogate/model_file.h"

#include <gtest/gtest.h>

#include "temp_dir_test.h"
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "core/errors.h"
#include "core/runtime/pool.h"
#include "surrogate/graph_oracle.h"
#include "surrogate/model.h"

namespace tarvex::surrogate {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Op = CompiledOp;
namespace fs = std::filesystem;

// Little-endian: the least significant byte is pushed first.
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Little-endian read of 8 bytes at `at`; the caller must keep at + 8 within b.
std::uint64_t get_u64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

/// zlib's own inflate with automatic header detection: an independent reader of a member.
Bytes inflate_any(const Bytes& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 32 + MAX_WBITS), Z_OK);
  // One Z_FINISH call into a 1 MiB buffer: a member that inflates to more than this would not
  // reach Z_STREAM_END and the expectation fails.
  Bytes out(1 << 20);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

/// A model file from raw (uncompressed) block contents.
Bytes file_of(std::uint64_t n_params, const std::vector<Bytes>& ops, const std::vector<Bytes>& terms,
              const char* magic = "TXSM", std::uint32_t version = 9) {
  // 16-byte header, then for each section: count, all lengths, then all compressed members in the
  // same order.
  Bytes f(magic, magic + 4);
  put_u32(f, version);
  put_u64(f, n_params);
  for (const auto* section : {&ops, &terms}) {
    std::vector<Bytes> z;
    for (const Bytes& b : *section) z.push_back(gzip_block(b));
    put_u64(f, z.size());
    for (const Bytes& b : z) put_u64(f, b.size());
    for (const Bytes& b : z) f.insert(f.end(), b.begin(), b.end());
  }
  return f;
}

// The count is written separately from the ops so that tests can make the two disagree.
Bytes op_block(std::uint64_t count, std::initializer_list<Bytes> ops) {
  Bytes b;
  put_u64(b, count);
  for (const Bytes& o : ops) b.insert(b.end(), o.begin(), o.end());
  return b;
}
// Tag 0, then the double's raw bit pattern.
Bytes enc_const(double c) {
  Bytes b{0};
  put_u64(b, std::bit_cast<std::uint64_t>(c));
  return b;
}
Bytes enc_add(std::uint64_t a, std::uint64_t c) {
  Bytes b{1};
  put_u64(b, a);
  put_u64(b, c);
  return b;
}
// The tag is chosen by the caller; tag 3 loads as cos in HandWrittenFilesLoad.
Bytes enc_trig(std::uint8_t tag, std::uint32_t p, std::uint64_t a) {
  Bytes b{tag};
  put_u32(b, p);
  put_u64(b, a);
  return b;
}
// 16 bytes per term: the sign's bit pattern, then its slot.
Bytes enc_terms(std::initializer_list<SurrogateTerm> ts) {
  Bytes b;
  for (const SurrogateTerm& t : ts) {
    put_u64(b, std::bit_cast<std::uint64_t>(t.sign));
    put_u64(b, t.slot);
  }
  return b;
}

using ModelFile = tarvex::test::TempDirTest;

// Signs are compared by bit pattern so that -0.0 and 0.0 count as different.
void expect_same(const SurrogateModel& a, const SurrogateModel& b) {
  EXPECT_EQ(a.n_params(), b.n_params());
  EXPECT_EQ(a.tape().ops, b.tape().ops);
  ASSERT_EQ(a.terms().size(), b.terms().size());
  for (std::size_t i = 0; i < a.terms().size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.terms()[i].sign), std::bit_cast<std::uint64_t>(b.terms()[i].sign));
    EXPECT_EQ(a.terms()[i].slot, b.terms()[i].slot);
  }
}

TEST_F(ModelFile, GzipBlocksAreStandardMembers) {
  std::mt19937_64 rng(5);
  for (const std::size_t n : {0, 1, 1000, 300000}) {
    Bytes data(n);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng() % 7);
    const Bytes z = gzip_block(data);
    // ID, deflate, no flags, modification time 0, extra flags 0 (level 6), OS 255.
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(Bytes(z.begin(), z.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
    EXPECT_EQ(inflate_any(z), data);
    EXPECT_EQ(gunzip_block(z), data);
  }
}

// 4 (magic) + 4 (version) + 8 (n_params 0) + 8 (no op blocks) + 8 (no term blocks) = 32 bytes.
TEST_F(ModelFile, EmptyModelIsThirtyTwoBytes) {
  const std::string p = path("empty.txsm");
  SurrogateModel().save(p);
  Bytes want = {'T', 'X', 'S', 'M'};
  put_u32(want, 9);
  put_u64(want, 0);
  put_u64(want, 0);
  put_u64(want, 0);
  EXPECT_EQ(read_file(p), want);
  expect_same(SurrogateModel::load(p), SurrogateModel());
}

TEST_F(ModelFile, BlockCountFollowsThePoolAndEveryCountLoadsTheSameModel) {
  CompiledCoeff tape{{Op::constant(1.0)}};
  // Ten ops in all: the constant, then cos(i, i - 1) for odd i and scale(-0.5, i - 1) for even i.
  for (std::uint64_t i = 1; i < 10; ++i) tape.ops.push_back(i % 2 ? Op::cos(static_cast<std::uint32_t>(i), i - 1) : Op::scale(-0.5, i - 1));
  const SurrogateModel m({{1.0, 9}, {-1.0, kZeroSlot}, {-1.0, 3}}, tape, 12);
  // The expected block counts follow the pool's thread count: with 8 threads the 10 ops are cut
  // into 5 blocks and the 3 terms into 3.
  for (const auto& [threads, op_blocks, term_blocks] :
       std::vector<std::tuple<std::size_t, std::uint64_t, std::uint64_t>>{{8, 5, 3}, {1, 1, 1}, {3, 3, 3}, {4, 4, 3}}) {
    const std::string p = path(std::to_string(threads) + ".txsm");
    runtime::ThreadPool pool(threads);
    // Saving inside the pool is what makes the block count follow that pool's size.
    pool.run([&] { m.save(p); });
    const Bytes f = read_file(p);
    EXPECT_EQ(get_u64(f, 8), 12u);
    // The op block count sits at offset 16; its K lengths start at 24, and the members start at 24
    // + 8K.
    const std::uint64_t k = get_u64(f, 16);
    EXPECT_EQ(k, op_blocks) << threads;
    std::size_t at = 24 + 8 * k;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t len = get_u64(f, 24 + 8 * i);
      const Bytes raw = inflate_any(Bytes(f.begin() + at, f.begin() + at + len));
      // Each raw op block begins with its own op count; the counts must sum to the tape's 10 ops.
      total += get_u64(raw, 0);
      at += len;
    }
    EXPECT_EQ(total, 10u);
    // Right after the last op member comes the terms section's block count.
    EXPECT_EQ(get_u64(f, at), term_blocks) << threads;
    expect_same(SurrogateModel::load(p), m);
  }
}

TEST_F(ModelFile, RandomModelsSurviveTheRoundTripBitForBit) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 5; ++round) {
    std::vector<SymbolicCoeff> graphs = test::random_graphs(rng, 300, 6);
    graphs.emplace_back();
    const CompiledBatch b = compile_batch(graphs);
    std::vector<SurrogateTerm> terms;
    for (std::uint64_t r : b.roots) terms.push_back({rng() % 2 ? 1.0 : -1.0, r});
    const SurrogateModel m(terms, b.tape, 6);
    const std::string p = path("r");
    m.save(p);
    const SurrogateModel back = SurrogateModel::load(p);
    expect_same(back, m);
    // The second set has 7 angles for a 6-parameter model; both models must give bit-identical
    // results.
    const std::vector<std::vector<double>> sets = {test::random_angles(rng, 6), test::random_angles(rng, 7)};
    EXPECT_EQ(back.evaluate_batch(sets), m.evaluate_batch(sets));
  }
}

TEST_F(ModelFile, HandWrittenFilesLoad) {
  // Slots are global: the second block's Add reads the first block's slots.
  const Bytes f = file_of(3, {op_block(2, {enc_const(0.5), enc_trig(3, 2, 0)}), op_block(1, {enc_add(0, 1)})},
                          {enc_terms({{-1.0, 2}}), enc_terms({{1.0, kZeroSlot}, {1.0, 0}})});
  write_file(path("h"), f);
  const SurrogateModel m = SurrogateModel::load(path("h"));
  // Slots run across blocks: slots 0 and 1 come from the first block, and slot 2 (the Add) from
  // the second.
  EXPECT_EQ(m.tape().ops, (std::vector<Op>{Op::constant(0.5), Op::cos(2, 0), Op::add(0, 1)}));
  EXPECT_EQ(m.terms().size(), 3u);
  // With θ2 = 1, slot 2 is 0.5 + 0.5·cos 1. The terms are -slot 2, the zero slot and +slot 0.
  EXPECT_EQ(m.evaluate(std::vector<double>{0.0, 0.0, 1.0}), -(0.5 + 0.5 * std::cos(1.0)) + 0.0 + 0.5);
  // Bytes after the last operation of a block and after the last section are ignored.
  Bytes padded = file_of(0, {op_block(1, {enc_const(2.0), enc_const(3.0)})}, {enc_terms({{1.0, 0}})});
  padded.push_back(0x42);
  write_file(path("p"), padded);
  // The block declares 1 op, so only 2.0 is read; the extra constant and the trailing 0x42 are
  // skipped.
  EXPECT_EQ(SurrogateModel::load(path("p")).evaluate({}), 2.0);
  // A long tail after the last operation is read through and dropped (its checksum still counts).
  Bytes tail = op_block(1, {enc_const(5.0)});
  tail.resize(tail.size() + (std::size_t{16} << 20), 0);
  const Bytes long_tail = file_of(0, {tail}, {enc_terms({{1.0, 0}})});
  write_file(path("t"), long_tail);
  EXPECT_EQ(SurrogateModel::load(path("t")).evaluate({}), 5.0);
  Bytes bad_tail = long_tail;
  // The member starts at 32 (16-byte header, 8-byte count, 8-byte length). Its last 8 bytes are
  // CRC-32 then length, so len - 7 is the CRC's second byte.
  bad_tail[32 + get_u64(long_tail, 24) - 7] ^= 0x01;  // the op block's CRC-32
  write_file(path("t"), bad_tail);
  EXPECT_EQ(os_error_of([&] { SurrogateModel::load(path("t")); }), "corrupt gzip stream does not have a matching checksum");
}

TEST_F(ModelFile, DamagedFilesAreOSErrors) {
  const Bytes good = file_of(1, {op_block(2, {enc_const(1.0), enc_trig(4, 0, 0)})}, {enc_terms({{1.0, 1}})});
  Bytes bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // inside the CRC-32 of the last member
  Bytes not_gzip = good;
  not_gzip[32] ^= 0xFF;  // the first op block's first byte: magic, version, n_params, K, one length
  Bytes huge_count = good;
  huge_count.resize(16);
  // After the header, an op block count of 2^60 leaves no room for that many lengths.
  put_u64(huge_count, std::uint64_t{1} << 60);
  Bytes huge_length = good;
  huge_length.resize(24);
  // One op block's length of 2^60 reaches far past the file's end.
  put_u64(huge_length, std::uint64_t{1} << 60);
  Bytes truncated = good;
  // Cuts into the last member's trailer.
  truncated.resize(good.size() - 10);

  const std::string bad = kBadModelFile;
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{'T', 'X', 'S', 'M', 9, 0}, "failed to fill whole buffer"},
      {file_of(0, {}, {}, "TXSN"), bad},
      {file_of(0, {}, {}, "TXSM", 8), bad},
      {huge_count, "failed to fill whole buffer"},
      {huge_length, "failed to fill whole buffer"},
      {truncated, "failed to fill whole buffer"},
      {bad_crc, "corrupt gzip stream does not have a matching checksum"},
      {not_gzip, "invalid gzip header"},
      {file_of(0, {op_block(1, {Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8}})}, {}), "corrupt CompiledCoeff tape: unknown op tag 7"},
      {file_of(0, {Bytes{1, 0, 0}}, {}), bad},                                        // shorter than its count
      {file_of(0, {op_block(2, {enc_const(1.0)})}, {}), bad},                         // count beyond the block
      {file_of(0, {op_block(1, {Bytes{1, 0, 0, 0}})}, {}), bad},                      // operation cut off
      {file_of(0, {op_block(1, {enc_add(0, 0)})}, {}), bad},                          // operand points forward
      {file_of(0, {op_block(2, {enc_const(1.0), enc_trig(3, 0, 5)})}, {}), bad},      // operand past the tape
      {file_of(0, {op_block(1, {enc_const(1.0)})}, {Bytes(17, 0)}), bad},             // partial term record
      {file_of(0, {op_block(1, {enc_const(1.0)})}, {enc_terms({{1.0, 1}})}), bad},    // slot past the tape
  };
  // The case index is streamed so that a failure names which damaged file it was.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(path("bad"), cases[i].first);
    EXPECT_EQ(os_error_of([&] { SurrogateModel::load(path("bad")); }), cases[i].second) << i;
  }
  EXPECT_EQ(os_error_of([&] { SurrogateModel::load(path("missing")); }), os_error_message(ENOENT));
  // Loading a directory reports EISDIR.
  EXPECT_EQ(os_error_of([&] { SurrogateModel::load(dir_.string()); }), os_error_message(EISDIR));
}

TEST_F(ModelFile, SavesReplaceTheTargetOnlyWhenComplete) {
  const SurrogateModel m({{1.0, 0}}, CompiledCoeff{{Op::constant(4.0)}}, 1);
  const std::string p = path("keep");
  // A pre-existing non-model file at the target must be replaced.
  write_file(p, Bytes{1, 2, 3});
  m.save(p);
  EXPECT_EQ(SurrogateModel::load(p).evaluate(std::vector<double>{0.0}), 4.0);
  std::size_t files = 0;
  // Only "keep" may remain in the test directory after the save.
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary left behind
  EXPECT_EQ(os_error_of([&] { m.save(path("no/such/folder/m")); }), os_error_message(ENOENT));
  if (fs::exists("/dev/full")) {
    // /dev/full lets the write start but runs out of space, reported as ENOSPC.
    EXPECT_EQ(os_error_of([&] { m.save("/dev/full"); }), os_error_message(ENOSPC));
  }
}

}  // namespace
}  // namespace tarvex::surrogate
