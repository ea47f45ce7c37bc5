#pragma once
/// The surrogate model file: a raw little-endian header ("TXSM", version 9, n_params) and two
/// sections, the tape and the terms, each cut into independently gzip-compressed blocks whose
/// lengths are stored up front, so blocks are compressed and decompressed in parallel.
///
/// Files are untrusted input: every count and length is checked against what the file and each
/// block really hold, no buffer is sized from a stored number beyond what has arrived, and every
/// failure is an OSError.

#include <cstdint>
#include <span>
#include <vector>

namespace tarvex::surrogate {

inline constexpr char kModelMagic[4] = {'T', 'X', 'S', 'M'};
inline constexpr std::uint32_t kModelVersion = 9;
/// The OSError text of a file that is not a readable model file of this version.
inline constexpr const char* kBadModelFile =
    "unrecognized or outdated surrogate model file (format changed); rebuild the model";

/// One complete gzip member of data: level 6, no name, comment or extra field, modification
/// time 0, operating system 255.
std::vector<std::uint8_t> gzip_block(std::span<const std::uint8_t> data);

/// The data of the gzip member at the start of block (bytes after it are ignored); OSError with
/// the gzip reader's text for a damaged member.
std::vector<std::uint8_t> gunzip_block(std::span<const std::uint8_t> block);

}  // namespace tarvex::surrogate
