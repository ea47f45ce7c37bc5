/*
 * Tests the gzip term file. Its body is a header of three little-endian u64 values (record count,
 * key length in bytes, register width in units) followed by that many records, each a key and an
 * f64. `save_terms_to_file` writes a `TermMap`, `load_terms_from_file` reads a whole file back,
 * and `TermStreamer` yields records one at a time with peek, take and drop. The fixture also
 * writes files by hand through zlib to feed foreign headers, duplicate keys, cut, damaged and
 * hostile content, checking each failure by its `OSError` text. Saving is checked to replace the
 * target only when complete, through symbolic links and with its mode kept.
 */
#include "core/io/term_io.h"

#include <gtest/gtest.h>

#include "temp_dir_test.h"
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/streamer.h"
#include "majorana/monomial.h"
#include "pauli/string.h"

namespace tarvex::io {
namespace {

using pauli::PauliString;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Adds to the temporary-folder fixture helpers that write gzip files by hand and encode u64 and
// f64 values as the term file stores them.
class TermFile : public tarvex::test::TempDirTest {
 protected:
  /// A gzip file written by zlib's own file interface (a header with another OS byte).
  static void write_gzip(const std::string& p, const Bytes& content) {
    // Writes through zlib's own file interface at level 6, whose header differs from the saver's
    // in its OS byte. This shows the loader accepting files from another writer.
    gzFile g = gzopen(p.c_str(), "wb6");
    ASSERT_NE(g, nullptr);
    if (!content.empty()) {
      ASSERT_EQ(gzwrite(g, content.data(), static_cast<unsigned>(content.size())), int(content.size()));
    }
    ASSERT_EQ(gzclose(g), Z_OK);
  }
  static void put_u64(Bytes& b, std::uint64_t v) {
    // Least significant byte first: 2 becomes 02 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Stores the double's bit pattern the same little-endian way, so values such as -4.0 and 1e-300
  // come back exactly.
  static void put_f64(Bytes& b, double v) { put_u64(b, std::bit_cast<std::uint64_t>(v)); }
};

// Builds a Pauli string on n qubits from single-word x and z masks, for example `ps(0b101, 0b011,
// 3)`.
pauli::PauliString ps(std::uint64_t x, std::uint64_t z, std::uint64_t n) {
  return pauli::PauliString::make(algebra::Bitset::from_slice(std::vector<std::uint64_t>{x}), algebra::Bitset::from_slice(std::vector<std::uint64_t>{z}), n);
}

TEST_F(TermFile, RoundTripAndExactHeader) {
  storage::TermMap<pauli::PauliString, double> terms;
  terms.insert_or_assign(ps(0b101, 0b011, 3), 0.5);
  terms.insert_or_assign(ps(0, 0, 3), -2.25);
  terms.insert_or_assign(ps(0b100, 0b100, 3), 1e-300);
  const std::string p = path("t.bin");
  save_terms_to_file(terms, p);
  const Bytes file = read_file(p);
  ASSERT_GE(file.size(), 18u);
  // The first ten bytes are fixed, with a zero time stamp. That is what lets two saves of one map
  // be byte-identical below.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF}));
  save_terms_to_file(terms, p);
  EXPECT_EQ(read_file(p), file) << "two saves of one map differ";

  const auto loaded = load_terms_from_file<pauli::PauliString>(p);
  ASSERT_EQ(loaded.size(), 3u);
  for (const auto& [t, c] : terms) {
    ASSERT_NE(loaded.find(t), nullptr);
    EXPECT_EQ(*loaded.find(t), c);
  }
  // The register width from the header is restored on each loaded string.
  EXPECT_EQ(loaded.entries()[0].first.n_qubits, 3u);

  auto st = TermStreamer<pauli::PauliString>::open(p);
  // At three qubits the key takes two bytes, one byte of x bits and one of z bits; `n_units` is
  // the width, 3.
  EXPECT_EQ(st.key_len(), 2u);
  EXPECT_EQ(st.n_units(), 3u);
  // The streamer yields records in the map's entry order, the order in which they were saved.
  for (const auto& [t, c] : terms) {
    auto item = st.next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->first, t);
    EXPECT_EQ(item->second, c);
  }
  EXPECT_FALSE(st.next().has_value());
  // The end is reported again on later calls, not raised as an error.
  EXPECT_FALSE(st.next().has_value());
}

TEST_F(TermFile, AStreamerHoldsTheRecordItReadUntilItIsTaken) {
  storage::TermMap<pauli::PauliString, double> terms;
  for (std::uint64_t i = 0; i < 3; ++i) terms.insert_or_assign(ps(i, 0, 3), static_cast<double>(i));
  const std::string p = path("t.bin");
  save_terms_to_file(terms, p);
  auto st = TermStreamer<pauli::PauliString>::open(p);
  // Asked again before it is taken (a caller stopped while keeping it), the record is the same.
  const auto* first = st.peek();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->first, ps(0, 0, 3));
  // A second peek returns the same pointer without reading further.
  EXPECT_EQ(st.peek(), first);
  // remaining counts records not yet taken, the held one included: 3 before take, then 2. drop
  // discards the held record as a take would, leaving 1.
  EXPECT_EQ(st.remaining(), 3u);
  EXPECT_EQ(st.take().second, 0.0);
  ASSERT_NE(st.peek(), nullptr);
  EXPECT_EQ(st.remaining(), 2u);
  st.drop();
  EXPECT_EQ(st.remaining(), 1u);
  // next() hands over a held record first.
  ASSERT_NE(st.peek(), nullptr);
  EXPECT_EQ(st.next()->second, 2.0);
  // All three records are used, so peek finds nothing more to hold.
  EXPECT_EQ(st.peek(), nullptr);
  EXPECT_FALSE(st.next().has_value());
}

TEST_F(TermFile, EmptyFileAndForeignHeaderAndTrailingData) {
  const std::string p = path("empty.bin");
  // An empty map saves to a file that loads empty and streams nothing.
  save_terms_to_file(storage::TermMap<pauli::PauliString, double>{}, p);
  EXPECT_TRUE(load_terms_from_file<pauli::PauliString>(p).empty());
  EXPECT_FALSE(TermStreamer<pauli::PauliString>::open(p).next().has_value());

  // zlib's own writer, duplicate keys (the last wins when loading whole, the streamer yields
  // both), then bytes after the counted records.
  Bytes content;
  // The header says two records, two-byte keys and four units. The same key, 03 01, is then
  // written twice, with 1.5 and then -4.0. After that come 100 bytes the count does not cover.
  put_u64(content, 2);
  put_u64(content, 2);
  put_u64(content, 4);
  content.insert(content.end(), {0x03, 0x01});
  put_f64(content, 1.5);
  content.insert(content.end(), {0x03, 0x01});
  put_f64(content, -4.0);
  content.insert(content.end(), 100, 0xEE);
  const std::string q = path("foreign.gz");
  write_gzip(q, content);
  const Bytes raw = read_file(q);
  // Byte 9 is the gzip header's OS byte, which differs here from the saver's 0xFF.
  ASSERT_NE(raw[9], 0xFF);
  const auto loaded = load_terms_from_file<pauli::PauliString>(q);
  // Loading whole keeps one entry: the later coefficient, -4.0, on x = 3, z = 1 over four qubits.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.entries()[0].first, ps(3, 1, 4));
  EXPECT_EQ(loaded.entries()[0].second, -4.0);
  auto st = TermStreamer<pauli::PauliString>::open(q);
  EXPECT_EQ(st.next()->second, 1.5);
  EXPECT_EQ(st.next()->second, -4.0);
  EXPECT_FALSE(st.next().has_value());

  // A second gzip member is never read.
  Bytes two = raw;
  // Two copies of the member back to back: the loader stops after the first, so the count stays 1.
  two.insert(two.end(), raw.begin(), raw.end());
  write_file(q, two);
  EXPECT_EQ(load_terms_from_file<pauli::PauliString>(q).size(), 1u);
}

TEST_F(TermFile, DamagedFilesRaiseTheirTexts) {
  Bytes content;
  put_u64(content, 3);  // three counted, two present
  put_u64(content, 2);
  put_u64(content, 4);
  // Record i is the two-byte key {i, 1} with coefficient i.
  for (int i = 0; i < 2; ++i) {
    content.insert(content.end(), {static_cast<std::uint8_t>(i), 0x01});
    put_f64(content, i);
  }
  const std::string p = path("short.gz");
  write_gzip(p, content);
  // Loading whole fails outright rather than returning the two records that are present.
  EXPECT_EQ(os_error_of([&] { load_terms_from_file<pauli::PauliString>(p); }), "failed to fill whole buffer");
  {
    auto st = TermStreamer<pauli::PauliString>::open(p);
    EXPECT_TRUE(st.next().has_value());
    EXPECT_TRUE(st.next().has_value());
    EXPECT_EQ(os_error_of([&] { st.next(); }), "failed to fill whole buffer");
    EXPECT_EQ(os_error_of([&] { st.next(); }), "failed to fill whole buffer");
    // Neither failed read consumes the missing third record, so remaining stays 1.
    EXPECT_EQ(st.remaining(), 1u);
  }

  const Bytes good = read_file(p);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  Bytes bad_magic = good;
  bad_magic[0] = 0x1E;
  Bytes bad_method = good;
  bad_method[2] = 7;
  Bytes bad_crc = good;
  // The last eight bytes are the gzip trailer, CRC-32 then length. So size - 6 falls in the CRC
  // and size - 2 in the length, and both give the checksum text.
  bad_crc[bad_crc.size() - 6] ^= 0xFF;
  Bytes bad_len = good;
  bad_len[bad_len.size() - 2] ^= 0x01;
  Bytes bad_body = good;
  bad_body[10] = 0xFF;  // reserved block type
  // A cut at 6 ends inside the ten-byte header and a cut at 20 inside the compressed data; each
  // reads as a short read.
  const Case cases[] = {
      {"no bytes", {}, "failed to fill whole buffer"},
      {"cut in header", Bytes(good.begin(), good.begin() + 6), "failed to fill whole buffer"},
      {"cut in body", Bytes(good.begin(), good.begin() + 20), "failed to fill whole buffer"},
      {"bad magic", bad_magic, "invalid gzip header"},
      {"bad method", bad_method, "invalid gzip header"},
      {"bad crc", bad_crc, "corrupt gzip stream does not have a matching checksum"},
      {"bad length", bad_len, "corrupt gzip stream does not have a matching checksum"},
      {"bad block", bad_body, "corrupt deflate stream"},
  };
  for (const Case& c : cases) {
    write_file(p, c.bytes);
    EXPECT_EQ(os_error_of([&] { load_terms_from_file<pauli::PauliString>(p); }), c.text) << c.name;
  }
  // A missing path and a folder fail on opening with the system's text and number.
  EXPECT_EQ(os_error_of([&] { load_terms_from_file<pauli::PauliString>(path("missing")); }),
            "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_of([&] { load_terms_from_file<pauli::PauliString>(dir_.string()); }),
            "Is a directory (os error 21)");
}

TEST_F(TermFile, FilesCutShortFailInEveryReaderAfterTheirWholeRecords) {
  storage::TermMap<pauli::PauliString, double> terms;
  // Forty records on 12 qubits, with x masks that vary within 12 bits and z = i.
  for (std::uint64_t i = 0; i < 40; ++i) terms.insert_or_assign(ps(i * 2654435761u % 4096, i, 12), 0.5 * double(i));
  const std::string p = path("t.bin");
  save_terms_to_file(terms, p);
  const Bytes whole = read_file(p);

  // Junk after the member is never read.
  Bytes junk = whole;
  // Three junk bytes after the member do not change what is loaded.
  junk.insert(junk.end(), {0x01, 0x02, 0x03});
  write_file(p, junk);
  EXPECT_EQ(load_terms_from_file<pauli::PauliString>(p).size(), terms.size());

  // Every cut, the ones inside the trailer (CRC-32 and length) included: whole-file reads fail,
  // the streamer yields complete records only, in order, then fails for good.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    write_file(p, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    // Every prefix, the empty one included, makes a whole load fail with the short-read text.
    EXPECT_EQ(os_error_of([&] { load_terms_from_file<pauli::PauliString>(p); }), kShortRead) << cut;
    std::size_t yielded = 0;
    const std::string err = os_error_of([&] {
      auto st = TermStreamer<pauli::PauliString>::open(p);
      try {
        // Records must match the saved order; `ASSERT_LT` stops a streamer that yields more
        // records than were saved.
        while (auto item = st.next()) {
          ASSERT_LT(yielded, terms.entries().size());
          EXPECT_EQ(*item, terms.entries()[yielded]) << cut;
          ++yielded;
        }
      } catch (const OSError&) {
        // After the first failure, a further next() must raise the same text again.
        EXPECT_EQ(os_error_of([&] { st.next(); }), kShortRead) << cut << " (not sticky)";
        throw;
      }
    });
    EXPECT_EQ(err, kShortRead) << cut;
    // A cut inside the eight-byte trailer leaves every record readable, so all 40 arrive before
    // the failure.
    if (cut >= whole.size() - 8) {
      EXPECT_EQ(yielded, terms.size()) << cut;
    }
  }
}

TEST_F(TermFile, HostileHeadersFailWithoutLargeAllocations) {
  struct Case {
    const char* name;
    std::uint64_t count, key_len, n_units;
    const char* text;
  };
  // Registers and keys wider than any term sum holds are refused from the header alone; the
  // largest ones a sum holds are read on (and run out of data here).
  const std::uint64_t max_units = std::uint64_t{1} << 31, max_key = std::uint64_t{1} << 29;
  const char* const wide_units = "term file register of 2147483649 units exceeds the largest a term sum holds (2147483648)";
  const char* const huge_units =
      "term file register of 18446744073709551615 units exceeds the largest a term sum holds (2147483648)";
  const char* const wide_key = "term file key length of 536870913 bytes exceeds the largest a term sum holds (536870912)";
  // "key too short" asks for 16 units with a one-byte key. The x bits alone need 2 bytes, so
  // slicing fails at range end 2. At 2^31 units, x needs 2^31 / 8 = 268435456 bytes.
  const Case cases[] = {
      {"huge count", std::uint64_t{1} << 62, 2, 4, "failed to fill whole buffer"},
      {"widest key", 1, max_key, 4, "failed to fill whole buffer"},
      {"key too wide", 1, max_key + 1, 4, wide_key},
      {"huge key", 1, std::uint64_t{1} << 62, 4,
       "term file key length of 4611686018427387904 bytes exceeds the largest a term sum holds (536870912)"},
      {"widest register", 1, max_key, max_units, "failed to fill whole buffer"},
      {"register too wide", 1, max_key, max_units + 1, wide_units},
      {"max everything", ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, huge_units},
      {"key too short", 1, 1, 16, "range end index 2 out of range for slice of length 1"},
      {"key far too short", 1, 2, max_units, "range end index 268435456 out of range for slice of length 2"},
      {"key far too short, register too wide", 1, 2, ~std::uint64_t{0}, huge_units},
  };
  const std::string p = path("hostile.gz");
  for (const Case& c : cases) {
    Bytes content;
    put_u64(content, c.count);
    put_u64(content, c.key_len);
    put_u64(content, c.n_units);
    // The 64 zero bytes give an accepted header some data, so those cases fail on short data while
    // reading records.
    content.insert(content.end(), 64, 0);
    write_gzip(p, content);
    EXPECT_EQ(os_error_of([&] { load_terms_from_file<pauli::PauliString>(p); }), c.text) << c.name;
    // Header-refused files are also refused by the streamer's open and by the Majorana loader. So
    // the limit check comes before anything that depends on the key type.
    if (std::string(c.text).starts_with("term file")) {
      EXPECT_EQ(os_error_of([&] { TermStreamer<pauli::PauliString>::open(p); }), c.text) << c.name;
      EXPECT_EQ(os_error_of([&] { load_terms_from_file<majorana::MajoranaMonomial>(p); }), c.text) << c.name;
      continue;
    }
    // The streamer yields the records really present, then fails for good.
    auto st = TermStreamer<pauli::PauliString>::open(p);
    const std::string first = os_error_of([&] {
      // The failure comes within 100 calls. Its text must be the case's, and a further call must
      // raise it again.
      for (int k = 0; k < 100; ++k) st.next();
    });
    EXPECT_EQ(first, c.text) << c.name;
    EXPECT_EQ(os_error_of([&] { st.next(); }), c.text) << c.name << " (not sticky)";
  }
}

TEST_F(TermFile, SaveReplacesOnlyWhenComplete) {
  const std::string p = path("keep.bin");
  storage::TermMap<pauli::PauliString, double> one;
  one.insert_or_assign(ps(1, 0, 1), 1.0);
  save_terms_to_file(one, p);
  ::chmod(p.c_str(), 0640);
  const Bytes before = read_file(p);
  {
    // A writer that is dropped before its commit leaves the old file and no temporary behind.
    GzipFileWriter w(p);
    w.write_u64(7);
  }
  EXPECT_EQ(read_file(p), before);
  // Only keep.bin remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

  storage::TermMap<pauli::PauliString, double> two = one;
  two.insert_or_assign(ps(0, 1, 1), 2.0);
  // Through a symbolic link: the file it points at is replaced, the link stays.
  const std::string link = path("link.bin");
  // Saving through the link replaces the file it points at and leaves the link itself a symbolic
  // link.
  fs::create_symlink(p, link);
  save_terms_to_file(two, link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(load_terms_from_file<pauli::PauliString>(p).size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The 0640 mode set earlier survives the replacement.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_EQ(os_error_of([&] { save_terms_to_file(one, path("no/such/dir/f.bin")); }),
            "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_of([&] { save_terms_to_file(one, dir_.string()); }), "Is a directory (os error 21)");
  // A device is written in place, never replaced.
  save_terms_to_file(one, "/dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 2);
}

}  // namespace
}  // namespace tarvex::io
