// Decoder of the sample stream the sniffer writes on its local socket.
//
// The stream is self-describing: a sequence of messages, each an unsigned
// byte count and then a signed type id; a negative id -t brings the
// definition of type t, a positive one a value of that type. The sender
// defines its types before the first value that uses them, so the decoder
// keeps one table of definitions per stream (per connection). Records are
// matched to apiclient::QuerySample by field name, in whatever order the
// sender declares them; fields the sample lacks are skipped using their
// definition. testdata/sniffer/README.md gives the byte rules, with a
// walk-through of a whole stream.
//
// Hard bounds keep a hostile or broken peer from making the decoder
// allocate or recurse without limit: the size of a message (and of a value
// that continues over several), the nesting depth, the number of type
// definitions and the bytes their tables hold. Element counts are never
// trusted for allocation: every element takes at least one byte of the
// message that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "core/errors/errors.h"

namespace tw::sniffer {

// The error texts of the two ways a stream ends: cleanly between two
// messages (kind kClosed), or inside one (kind kInvalid).
inline constexpr char kEOF[] = "EOF";
inline constexpr char kUnexpectedEOF[] = "unexpected EOF";

// Where the stream's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `n` bytes into `buf`; 0 means the end of the input.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Bytes held in memory, handed out at most `chunk` at a time (to cut the
// input at every possible place in tests).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// Reads a connected socket or any other file descriptor (not owned).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

struct Limits {
  // One message; also what one value may span when it continues into
  // further messages.
  std::size_t max_message = 16u << 20;
  // Records, lists, maps and interfaces inside one another.
  int max_depth = 64;
  std::size_t max_types = 1024;
  // Field names and field entries of every definition together.
  std::size_t max_table_bytes = 4u << 20;
};

class Decoder {
 public:
  explicit Decoder(ByteSource& source, Limits limits = Limits());
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next record into `out`, which is reset first. An error
  // ends the stream: every later call returns the same one. The end of the
  // input between messages is kEOF (kind kClosed); anything else is
  // kind kInvalid, or the source's own error.
  Status Next(apiclient::QuerySample& out);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::sniffer
