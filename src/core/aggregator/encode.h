// The two wire encodings of observations for the local aggregator: binary
// frames (unix stream socket and UDP) and text lines (UDP only), and the
// packing of one sample's observations into frames or datagrams.
// FORMAT.md beside this file describes the byte layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace tw::aggregator {

inline constexpr std::size_t kFrameHeaderLen = 16;
inline constexpr std::size_t kRecordFixedLen = 10;  // value, type, name length
inline constexpr std::size_t kMaxNameLen = 255;     // the name length is one byte
inline constexpr std::size_t kMaxFrameLen = 65535;  // the total length is 16 bits

// Capacities of the senders' buffers.
inline constexpr std::size_t kPacketFrameCapacity = 508;   // one frame per UDP datagram
inline constexpr std::size_t kStreamFrameCapacity = 7735;  // unix stream socket
inline constexpr std::size_t kTextDatagramThreshold = 508;
inline constexpr std::size_t kTextBufferCapacity = 1016;

struct Binbuf {
  std::size_t count = 0;           // observations encoded
  std::span<const uint8_t> frame;  // the start of the caller's buffer
};

// Encodes the longest prefix of `obs` whose frame fits in `buf` (never more
// than kMaxFrameLen bytes) into one frame at the start of `buf`. The header
// carries the host and timestamp of the first observation. An observation
// whose name is longer than kMaxNameLen ends the prefix like one that does
// not fit: the frame cannot carry it. When not even the first observation
// fits, returns count 0 and writes nothing.
Binbuf encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                std::span<uint8_t> buf);

// Appends the text line of `o` (no newline) to `buf` and returns `buf`:
// "[host ]name value type", the host left out when 0, timers ('t', in
// nanoseconds) written in microseconds with the suffix "us". Throws
// tw::Failure("unimplemented type" + letter) for a type other than c, d, g, t.
std::string& encodeObservation(const telemetry::Observation& o, std::string& buf);

// Appends `v` as the shortest decimal text that reads back as the same
// double, in plain positional notation (never an exponent): 42, 0.5,
// 1000000000000000000000. NaN and infinities as "NaN", "+Inf", "-Inf".
void AppendPlainFloat(std::string& buf, double v);

// The self-metric every sender adds to a non-empty sample:
// "agents.<scrubbed agent>.metrics_sent.count", or empty text when the
// agent name is empty (then no self-metric is added).
std::string SelfMetricName(std::string_view agent_name);

// Adds the self-metric to `s` when `name` is not empty and `s` has points:
// type 'c', value = the number of points before it was added.
void AddSelfMetric(telemetry::Sample& s, const std::string& name);

struct PackResult {
  std::size_t long_names = 0;  // observations dropped for a name over kMaxNameLen
  bool abandoned = false;      // an observation did not fit an empty frame
};

// Packs `obs` into frames of at most buf.size() bytes, in order, calling
// write(frame, count) for each. Observations with over-long names are
// skipped and counted. When one observation does not fit an empty frame,
// the rest is abandoned.
template <typename WriteFn>
PackResult PackFrames(std::span<const telemetry::Observation> obs, std::span<uint8_t> buf,
                      WriteFn&& write) {
  PackResult r;
  while (!obs.empty()) {
    if (obs.front().Name.size() > kMaxNameLen) {
      ++r.long_names;
      obs = obs.subspan(1);
      continue;
    }
    Binbuf b = encodeObservationsBinbuf(obs, buf);
    if (b.count == 0) {
      r.abandoned = true;
      break;
    }
    write(b.frame, b.count);
    obs = obs.subspan(b.count);
  }
  return r;
}

// Packs `obs` into text datagrams, calling send(datagram) for each. `buf`
// is the reused buffer (emptied first). A datagram ends with the line that
// brings it to kTextDatagramThreshold bytes or more (without a newline);
// lines are separated by one newline; the last datagram, when the buffer
// is not empty after the last line, ends with a newline.
template <typename SendFn>
void PackTextDatagrams(std::span<const telemetry::Observation> obs, std::string& buf,
                       SendFn&& send) {
  buf.clear();
  for (const auto& o : obs) {
    encodeObservation(o, buf);
    if (buf.size() >= kTextDatagramThreshold) {
      send(std::string_view(buf));
      buf.clear();
    } else {
      buf.push_back('\n');
    }
  }
  if (!buf.empty()) send(std::string_view(buf));
}

}  // namespace tw::aggregator
