#pragma once
// gzip members (RFC 1952) and deflate streams over zlib, in memory.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::gzip {

// A failure of compression or decompression; what() is zlib's text or ours.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `data` begins with the gzip magic bytes 0x1f 0x8b.
bool has_magic(std::string_view data);

// One gzip member holding `data`, compressed at `level` (0..9). Throws Error.
std::string compress(std::string_view data, int level = 6);

// The output of the first gzip member of `data`, inflated completely. Stops, throwing Error
// "inflated data exceeds <limit> bytes", once the output would pass `limit` bytes: a small input
// can inflate to far more than its size. Throws Error for data that is not a complete gzip member.
std::string decompress(std::string_view data, std::size_t limit);

// The output of an HTTP "deflate" body: a zlib stream (RFC 1950), or the raw deflate data
// (RFC 1951) some servers send instead, inflated completely under the same `limit`. Throws
// Error as decompress does.
std::string decompress_deflate(std::string_view data, std::size_t limit);

}  // namespace platform::gzip
