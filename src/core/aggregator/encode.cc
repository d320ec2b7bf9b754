/*
 * Encodes observations for the aggregator in two forms. The first is a binary frame of big-endian
 * fields: the frame is measured first, then written into the caller's buffer. The second is one
 * text line per observation. The file also builds and adds the self-metric that counts a sample's
 * points.
 */
#include "core/aggregator/encode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "core/errors/errors.h"

namespace tw::aggregator {

namespace {

// Most significant byte first: PutBE16(p, 27) writes 00 1B.
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

Binbuf encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                std::span<uint8_t> buf) {
  // Capping at kMaxFrameLen keeps len within the 16-bit length field, whatever the buffer size.
  const std::size_t cap = std::min(buf.size(), kMaxFrameLen);
  // Measure first, so that nothing is written when nothing fits.
  std::size_t len = kFrameHeaderLen;
  std::size_t n = 0;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxNameLen) break;
    const std::size_t rec = kRecordFixedLen + o.Name.size();
    // Example: one record named "x" needs 16 + 10 + 1 = 27 bytes, so a 26-byte cap fits none.
    if (len + rec > cap) break;
    len += rec;
    ++n;
  }
  if (n == 0) return {};

  uint8_t* p = buf.data();
  // The header holds the total length, the record count, the host (8 bytes) and the timestamp (4
  // bytes), all taken from obs[0].
  PutBE16(p, static_cast<uint16_t>(len));
  PutBE16(p + 2, static_cast<uint16_t>(n));
  PutBE64(p + 4, obs[0].Host);
  PutBE32(p + 12, obs[0].Timestamp);
  p += kFrameHeaderLen;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& o = obs[i];
    // The value travels as the raw bits of the double: 1.5 becomes 3F F8 00 00 00 00 00 00.
    PutBE64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    std::copy(o.Name.begin(), o.Name.end(), p + kRecordFixedLen);
    p += kRecordFixedLen + o.Name.size();
  }
  // The frame is a view into `buf`, valid only until the caller reuses the buffer.
  return {n, buf.first(len)};
}

void AppendPlainFloat(std::string& buf, double v) {
  if (std::isnan(v)) {
    buf.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Fixed notation without a precision is the shortest round-trip text;
  // the longest (a subnormal) needs a little over 330 characters.
  char tmp[400];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  buf.append(tmp, res.ptr);
}

std::string& encodeObservation(const telemetry::Observation& o, std::string& buf) {
  double value = o.Value;
  const char* suffix = "";
  switch (o.Type) {
    case telemetry::kCounter:
    case telemetry::kDerive:
    case telemetry::kGauge:
      break;
    case telemetry::kTiming:
      // Example: 2500 ns is written as "2.5us".
      value /= 1000;  // nanoseconds on the wire in microseconds
      suffix = "us";
      break;
    default:
      throw Failure(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    // 24 bytes hold the 20 digits of the largest uint64.
    char tmp[24];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, res.ptr);
    buf.push_back(' ');
  }
  buf.append(o.Name);
  buf.push_back(' ');
  AppendPlainFloat(buf, value);
  buf.append(suffix);
  buf.push_back(' ');
  buf.push_back(static_cast<char>(o.Type));
  return buf;
}

std::string SelfMetricName(std::string_view agent_name) {
  if (agent_name.empty()) return {};
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void AddSelfMetric(telemetry::Sample& s, const std::string& name) {
  if (name.empty() || s.Points.empty()) return;
  // This is read before Set, so the count excludes the self-metric: three points give the value 3,
  // and the sample then has four.
  const double before = static_cast<double>(s.Points.size());
  s.Points.Set(name, before, telemetry::kCounter);
}

}  // namespace tw::aggregator
