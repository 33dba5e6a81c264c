/*
 * Packs memory buffers into gzip and unpacks gzip, zlib or raw deflate data through zlib's
 * streaming calls. Both directions run a similar loop: in_at and out_at count the bytes used and
 * made so far, and each pass points the z_stream afresh at the input and at the output string,
 * whose storage may have moved when it grew. Failures that zlib reports are thrown as Error, after
 * ending a stream that was set up.
 */
#include "platform/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace platform::gzip {

namespace {

constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr std::size_t kChunk = 256 * 1024;

std::string zlib_text(const z_stream& s, int code) {
  // msg is null when zlib left no text; the code then picks the words.
  if (s.msg) return s.msg;
  switch (code) {
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_BUF_ERROR:
      return "unexpected end of data";
    case Z_DATA_ERROR:
      return "invalid data";
    case Z_STREAM_ERROR:
      return "invalid stream state";
    default:
      return "zlib error " + std::to_string(code);
  }
}

// zlib counts in uInt: inputs past 4 GiB are fed in slices.
uInt slice(std::size_t left) {
  return static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
}

// Inflates a whole stream of the given zlib window kind, never past `limit` bytes of output.
std::string inflate_stream(std::string_view data, std::size_t limit, int window) {
  z_stream s{};
  int code = inflateInit2(&s, window);
  // A failed init leaves no state behind, so there is nothing to end here.
  if (code != Z_OK) throw Error(zlib_text(s, code));
  std::string out;
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  for (;;) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_at));
    s.avail_in = slice(data.size() - in_at);
    // Room for at most one byte past the limit: reaching it tells the output is too long.
    if (out.size() == out_at) {
      // With a limit of 300000 the string grows to 262144 bytes first, then by 300000 - 262144 + 1
      // = 37857 to 300001.
      const std::size_t room = limit - std::min(limit, out.size()) + 1;
      out.resize(out.size() + std::min(kChunk, room));
    }
    s.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
    s.avail_out = slice(out.size() - out_at);
    const uInt avail_in = s.avail_in;
    const uInt avail_out = s.avail_out;
    code = inflate(&s, Z_NO_FLUSH);
    in_at += avail_in - s.avail_in;
    out_at += avail_out - s.avail_out;
    if (out_at > limit) {
      inflateEnd(&s);
      throw Error("inflated data exceeds " + std::to_string(limit) + " bytes");
    }
    if (code == Z_STREAM_END) break;
    // Each pass offers at least one free output byte, so Z_BUF_ERROR with the input used up means
    // that the stream is cut short or `data` is empty.
    if (code == Z_BUF_ERROR && s.avail_in == 0 && in_at == data.size()) {
      inflateEnd(&s);
      throw Error("unexpected end of data");
    }
    // Z_NEED_DICT ends here too: a stream that asks for a preset dictionary is refused.
    if (code != Z_OK && code != Z_BUF_ERROR) {
      std::string text = zlib_text(s, code);
      inflateEnd(&s);
      throw Error(text);
    }
    if (code == Z_BUF_ERROR && s.avail_out != 0 && s.avail_in == 0) {
      inflateEnd(&s);
      throw Error("unexpected end of data");
    }
  }
  inflateEnd(&s);
  out.resize(out_at);
  return out;
}

}  // namespace

bool has_magic(std::string_view data) {
  // The casts matter where char is signed: 0x8b would be negative and never compare equal.
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

std::string compress(std::string_view data, int level) {
  z_stream s{};
  int code = deflateInit2(&s, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) throw Error(zlib_text(s, code));
  std::string out;
  // Only a first guess, capped at 1 GiB of input so that the size fits a 32-bit uLong; the loop
  // grows the string further.
  out.resize(deflateBound(&s, static_cast<uLong>(std::min<std::size_t>(data.size(), 1u << 30))) + 64);
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  for (;;) {
    const std::size_t in_left = data.size() - in_at;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_at));
    s.avail_in = slice(in_left);
    // Keeps at least kChunk bytes free for each call, so deflate does not stall for want of output
    // room.
    if (out.size() - out_at < kChunk) out.resize(out.size() + kChunk);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
    s.avail_out = slice(out.size() - out_at);
    const uInt avail_in = s.avail_in;
    const uInt avail_out = s.avail_out;
    // True once the rest of the input fits one slice, and it stays true from then on, as Z_FINISH
    // must be repeated until Z_STREAM_END. Empty input finishes at once.
    const bool last = s.avail_in == in_left;
    code = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    in_at += avail_in - s.avail_in;
    out_at += avail_out - s.avail_out;
    if (code == Z_STREAM_END) break;
    if (code != Z_OK && code != Z_BUF_ERROR) {
      std::string text = zlib_text(s, code);
      deflateEnd(&s);
      throw Error(text);
    }
  }
  deflateEnd(&s);
  out.resize(out_at);
  return out;
}

std::string decompress(std::string_view data, std::size_t limit) {
  return inflate_stream(data, limit, kGzipWindow);
}

std::string decompress_deflate(std::string_view data, std::size_t limit) {
  // RFC 1950's two header bytes: method 8, and a check that makes them a multiple of 31.
  const bool zlib_wrapped =
      data.size() >= 2 && (static_cast<unsigned char>(data[0]) & 0x0f) == 8 &&
      (static_cast<unsigned char>(data[0]) * 256 + static_cast<unsigned char>(data[1])) % 31 == 0;
  // The bytes 0x78 0x9c pass the check, as 0x78 * 256 + 0x9c = 30876 = 31 * 996, and select 15, a
  // zlib header and trailer; the negative value tells zlib to expect neither.
  return inflate_stream(data, limit, zlib_wrapped ? 15 : -15);
}

}  // namespace platform::gzip
