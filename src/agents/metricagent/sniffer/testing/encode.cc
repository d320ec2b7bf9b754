/*
 * Builds sample streams for tests: Writer appends unsigned, signed, float and length-prefixed
 * values to one string, and the helpers frame them as messages with a leading byte count.
 * Definitions carry a negated type id and values the positive one. Inside a value, each field is
 * written as the step from the previous field number, and a 0 closes the value.
 */
#include "agents/metricagent/sniffer/testing/encode.h"

#include <cstring>

namespace tw::sniffer::testing {

// Below 0x80 a value is one byte. Otherwise it is one byte of 256 minus its significant byte
// count, then those bytes high first: 300 (0x012C) gives 0xFE 0x01 0x2C.
Writer& Writer::Uint(std::uint64_t u) {
  if (u < 0x80) {
    out_.push_back(static_cast<char>(u));
    return *this;
  }
  char be[8];
  int k = 0;
  for (std::uint64_t v = u; v != 0; v >>= 8) ++k;
  for (int i = 0; i < k; ++i) be[i] = static_cast<char>(u >> (8 * (k - 1 - i)));
  out_.push_back(static_cast<char>(256 - k));
  out_.append(be, k);
  return *this;
}

// The sign goes in the low bit: 3 becomes 6, -1 becomes 1 and -3 becomes ~(-3)<<1|1 = 5.
Writer& Writer::Int(std::int64_t i) {
  const std::uint64_t u = i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1
                                : static_cast<std::uint64_t>(i) << 1;
  return Uint(u);
}

// Reversing the bytes of the IEEE bits drops the zero low bytes of round values: 1.0 has bits
// 0x3FF0000000000000, reversed to 0xF03F and written 0xFE 0xF0 0x3F.
Writer& Writer::Float(double f) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  std::uint64_t rev = 0;
  for (int i = 0; i < 8; ++i) rev = (rev << 8) | ((bits >> (8 * i)) & 0xff);
  return Uint(rev);
}

Writer& Writer::Bytes(std::string_view b) {
  Uint(b.size());
  out_.append(b);
  return *this;
}

Writer& Writer::Raw(std::string_view b) {
  out_.append(b);
  return *this;
}

std::string Message(std::string_view body) {
  Writer w;
  w.Uint(body.size()).Raw(body);
  return w.str();
}

namespace {

// The common part of a definition: name and id.
void Common(Writer& w, std::string_view name, std::int64_t id) {
  // A step of 1 to field 0 (the name), another to field 1 (the id), then the closer.
  w.Uint(1).Bytes(name).Uint(1).Int(id).Uint(0);
}

// Negating the id marks a definition: 65 becomes Int(-65) = 129, written 0xFF 0x81. kind_field + 1
// is the step from no field to field kind_field.
std::string Definition(std::int64_t id, std::uint64_t kind_field, const Writer& inner) {
  Writer w;
  w.Int(-id).Uint(kind_field + 1).Raw(inner.str()).Uint(0);
  return Message(w.str());
}

}  // namespace

std::string RecordDefinition(std::int64_t id, std::string_view name,
                             const std::vector<std::pair<std::string, std::int64_t>>& fields) {
  Writer r;
  r.Uint(1);
  Common(r, name, id);
  // Field 1 holds a count, then one nested (name, type id) value per entry, each closed by its own
  // 0.
  r.Uint(1).Uint(fields.size());
  for (const auto& [fname, fid] : fields) r.Uint(1).Bytes(fname).Uint(1).Int(fid).Uint(0);
  r.Uint(0);
  return Definition(id, 2, r);
}

std::string SampleDefinitions() {
  // Type ids 67, 68 and 69 refer to the definitions appended below, and 66 is the element type of
  // 67.
  std::string out = RecordDefinition(65, "QuerySample",
                                     {{"Query", 3},
                                      {"Database", 6},
                                      {"User", 6},
                                      {"Origin", 6},
                                      {"ApplicationName", 6},
                                      {"Host", 3},
                                      {"Ts", 3},
                                      {"Latency", 4},
                                      {"Text", 5},
                                      {"Truncated", 1},
                                      {"SampleError", 6},
                                      {"SampleWarnings", 3},
                                      {"Plan", 8},
                                      {"FailedRules", 67},
                                      {"ExplainError", 68},
                                      {"ConnectionId", 6},
                                      {"Internal", 69},
                                      {"TextEmptyReason", 6}});
  Writer list;
  list.Uint(1);
  Common(list, "[]main.RuleResult", 67);
  list.Uint(1).Int(66).Uint(0);
  out += Definition(67, 1, list);
  out += RecordDefinition(66, "RuleResult", {{"Id", 6}, {"Message", 6}});
  out += RecordDefinition(68, "ExplainError", {{"Code", 2}, {"CodeStr", 6}, {"Message", 6}});
  Writer map;
  map.Uint(1);
  Common(map, "map[string][]uint8", 69);
  map.Uint(1).Int(6).Uint(1).Int(5).Uint(0);
  out += Definition(69, 3, map);
  return out;
}

namespace {

// Field increments of one record value.
class Fields {
 public:
  explicit Fields(Writer& w) : w_(w) {}
  // The count starts from -1, so field 0 is step 1, and fields 0, 5, 6 give 1, 5, 1. Field numbers
  // must increase from call to call.
  Writer& At(int field) {
    w_.Uint(static_cast<std::uint64_t>(field - last_));
    last_ = field;
    return w_;
  }
  void End() { w_.Uint(0); }

 private:
  Writer& w_;
  int last_ = -1;
};

}  // namespace

std::string SampleMessage(const apiclient::QuerySample& s) {
  Writer w;
  w.Int(65);
  Fields f(w);
  auto text = [&](int n, const std::string& v) {
    if (!v.empty()) f.At(n).Bytes(v);
  };
  if (s.Query != 0) f.At(0).Uint(s.Query);
  text(1, s.Database);
  text(2, s.User);
  text(3, s.Origin);
  text(4, s.ApplicationName);
  if (s.Host != 0) f.At(5).Uint(s.Host);
  if (s.Ts != 0) f.At(6).Uint(s.Ts);
  if (s.Latency != 0) f.At(7).Float(s.Latency);
  if (s.Text && !s.Text->empty()) f.At(8).Bytes(*s.Text);
  if (s.Truncated) f.At(9).Uint(1);
  text(10, s.SampleError);
  if (s.SampleWarnings != 0) f.At(11).Uint(s.SampleWarnings);
  // This is written even when the plan is empty: a type name, then type id 6, then length-prefixed
  // bytes holding a 0 and the plan as bytes.
  if (s.Plan) {
    Writer value;
    value.Uint(0).Bytes(*s.Plan);
    f.At(12).Bytes("string").Int(6).Bytes(value.str());
  }
  // A count, then each RuleResult as a nested value with its own numbering and closer; the list
  // itself gets no closer.
  if (s.FailedRules && !s.FailedRules->empty()) {
    f.At(13).Uint(s.FailedRules->size());
    for (const auto& r : *s.FailedRules) {
      Fields rf(w);
      if (!r.Id.empty()) rf.At(0).Bytes(r.Id);
      if (!r.Message.empty()) rf.At(1).Bytes(r.Message);
      rf.End();
    }
  }
  if (s.ExplainError) {
    // Only the step to field 14 goes through f, and ef numbers the nested fields from -1.
    f.At(14);
    Fields ef(w);
    if (s.ExplainError->Code != 0) ef.At(0).Int(s.ExplainError->Code);
    if (!s.ExplainError->CodeStr.empty()) ef.At(1).Bytes(s.ExplainError->CodeStr);
    if (!s.ExplainError->Message.empty()) ef.At(2).Bytes(s.ExplainError->Message);
    ef.End();
  }
  text(15, s.ConnectionId);
  if (!s.Internal.empty()) {
    f.At(16).Uint(s.Internal.size());
    for (const auto& [k, v] : s.Internal) w.Bytes(k).Bytes(v);
  }
  text(17, s.TextEmptyReason);
  f.End();
  return Message(w.str());
}

std::string EncodeSamples(const std::vector<apiclient::QuerySample>& samples) {
  std::string out = SampleDefinitions();
  for (const auto& s : samples) out += SampleMessage(s);
  return out;
}

}  // namespace tw::sniffer::testing
