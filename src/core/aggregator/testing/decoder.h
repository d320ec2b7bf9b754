// A reader of the aggregator's binary frames for tests, written from the
// wire layout alone (it shares no code with the encoder).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tw::aggregator::testing {

struct Record {
  double value;
  char type;
  std::string name;
};

// `length` covers the whole frame, including its 16-byte header.
struct Frame {
  std::size_t length;
  uint64_t host;
  uint32_t ts;
  std::vector<Record> records;
};

// Big-endian: for width 2 and bytes 0x01 0x02 the result is 258.
inline uint64_t ReadBE(std::string_view b, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Splits `bytes` into back-to-back frames. Malformed input fails the test.
inline std::vector<Frame> DecodeFrames(std::string_view bytes) {
  // Each frame has a header of length(2), record count(2), host(8) and ts(4). Each record after it
  // is 8 bytes of double bits, a type byte, a name-length byte and the name. Frames sit back to
  // back, and `length` steps to the next one.
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 16) {
      ADD_FAILURE() << "truncated header at " << at;
      return out;
    }
    Frame f;
    f.length = ReadBE(bytes, at, 2);
    const std::size_t count = ReadBE(bytes, at + 2, 2);
    f.host = ReadBE(bytes, at + 4, 8);
    f.ts = static_cast<uint32_t>(ReadBE(bytes, at + 12, 4));
    if (f.length < 16 || at + f.length > bytes.size()) {
      ADD_FAILURE() << "bad frame length " << f.length << " at " << at;
      return out;
    }
    std::size_t p = at + 16;
    for (std::size_t i = 0; i < count; ++i) {
      if (p + 10 > at + f.length) {
        ADD_FAILURE() << "record " << i << " runs past its frame";
        return out;
      }
      Record r;
      const uint64_t bits = ReadBE(bytes, p, 8);
      // Copies the big-endian bit pattern into the double unchanged.
      std::memcpy(&r.value, &bits, 8);
      r.type = bytes[p + 8];
      const std::size_t len = static_cast<unsigned char>(bytes[p + 9]);
      if (p + 10 + len > at + f.length) {
        ADD_FAILURE() << "name of record " << i << " runs past its frame";
        return out;
      }
      r.name = std::string(bytes.substr(p + 10, len));
      p += 10 + len;
      f.records.push_back(std::move(r));
    }
    // Records must fill the frame exactly; trailing bytes inside `length` are reported.
    EXPECT_EQ(p, at + f.length) << "frame length disagrees with its records";
    at += f.length;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tw::aggregator::testing
