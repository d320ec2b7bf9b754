/*
 * Decodes a stream of length-prefixed messages into QuerySample records. A message with a negative
 * id defines a type. A message with a positive id carries one value of a defined record type. Impl
 * buffers reads from the ByteSource in 64 KiB chunks and cuts them into messages. It keeps a table
 * of type definitions and, for each record type and shape, a field plan. The plan maps the
 * sender's field names onto members of the sample, its failed rules or its explain error. Fields
 * with no receiving member are walked by their type and dropped. Limits bound message size,
 * nesting depth, the number of types and the size of the type table. After the first error, every
 * later Next returns that same error.
 */
#include "agents/metricagent/sniffer/stream.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text/text.h"

namespace tw::sniffer {

// Returns at most chunk_ bytes per call, so input can arrive in small pieces. Once the data is
// used up it returns 0, which the decoder reads as the end of the input.
Result<std::size_t> MemorySource::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min({n, chunk_, data_.size()});
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

// Retries when interrupted by a signal. A result of 0 means the end of the input, and any other
// failure becomes a kIO error with the errno text.
Result<std::size_t> FdSource::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Status::Error(fmt::format("read: {}", std::strerror(errno)), ErrorKind::kIO);
  }
}

namespace {

// Returns the first failing Status from the enclosing function. The macro is undefined at the end
// of the file.
#define TW_TRY(expr)              \
  do {                            \
    Status tw_try_s = (expr);     \
    if (!tw_try_s.ok()) return tw_try_s; \
  } while (0)

// Predefined type ids.
constexpr std::int64_t kBool = 1;
constexpr std::int64_t kInt = 2;
constexpr std::int64_t kUint = 3;
constexpr std::int64_t kFloat = 4;
constexpr std::int64_t kBytes = 5;
constexpr std::int64_t kString = 6;
constexpr std::int64_t kComplex = 7;
constexpr std::int64_t kInterface = 8;
// Ids below this are the encoding's own; the sender's types start above.
constexpr std::int64_t kFirstUserId = 64;

// Every format error is kInvalid and carries the "sample stream: " prefix.
Status Invalid(std::string what) {
  return Status::Error("sample stream: " + what, ErrorKind::kInvalid);
}
// Names from the peer, quoted and cut for error texts.
std::string Shown(std::string_view name) {
  // For example, a 100-byte name shows as its first 64 bytes quoted, followed by "...".
  constexpr std::size_t kMax = 64;
  return text::QuoteASCII(name.substr(0, kMax)) + (name.size() > kMax ? "..." : "");
}
// A cut inside a message or value. It is kUnexpectedEOF as kInvalid, unlike the kEOF/kClosed that
// ReadMessage returns for a clean end between messages.
Status Truncated() { return Status::Error(kUnexpectedEOF, ErrorKind::kInvalid); }

enum class Kind : std::uint8_t { kArray, kSlice, kStruct, kMap, kOpaque };

struct FieldDef {
  std::string name;
  std::int64_t id = 0;
};

// elem is used by arrays, slices and maps, key only by maps, len only by arrays, and fields only
// by records. An id of 0 means the part is absent.
struct TypeDef {
  Kind kind = Kind::kOpaque;
  std::int64_t elem = 0;
  std::int64_t key = 0;
  std::int64_t len = 0;
  std::vector<FieldDef> fields;
};

// Where a field of the sender's record goes.
enum class Target : std::uint8_t {
  // Marks a sender field with no receiving member; its value is walked by its type and discarded.
  kSkip,
  kQuery,
  kDatabase,
  kUser,
  kOrigin,
  kApplicationName,
  kHost,
  kTs,
  kLatency,
  kText,
  kTruncated,
  kSampleError,
  kSampleWarnings,
  kPlan,
  kFailedRules,
  kExplainError,
  kConnectionId,
  kInternal,
  kTextEmptyReason,
  kRuleId,
  kRuleMessage,
  kCode,
  kCodeStr,
  kMessage,
};

struct TargetName {
  std::string_view name;
  Target target;
};

// The receiving records, by field name.
enum class Shape : std::uint8_t { kSample, kRule, kExplain };

// Sender field names are compared with these names exactly. Order does not matter, because each
// sender field is searched for by name.
constexpr TargetName kSampleFields[] = {
    {"Query", Target::kQuery},
    {"Database", Target::kDatabase},
    {"User", Target::kUser},
    {"Origin", Target::kOrigin},
    {"ApplicationName", Target::kApplicationName},
    {"Host", Target::kHost},
    {"Ts", Target::kTs},
    {"Latency", Target::kLatency},
    {"Text", Target::kText},
    {"Truncated", Target::kTruncated},
    {"SampleError", Target::kSampleError},
    {"SampleWarnings", Target::kSampleWarnings},
    {"Plan", Target::kPlan},
    {"FailedRules", Target::kFailedRules},
    {"ExplainError", Target::kExplainError},
    {"ConnectionId", Target::kConnectionId},
    {"Internal", Target::kInternal},
    {"TextEmptyReason", Target::kTextEmptyReason},
};
// The fields read for each element of FailedRules.
constexpr TargetName kRuleFields[] = {{"Id", Target::kRuleId}, {"Message", Target::kRuleMessage}};
constexpr TargetName kExplainFields[] = {
    {"Code", Target::kCode}, {"CodeStr", Target::kCodeStr}, {"Message", Target::kMessage}};

// A plan holds one Slot per sender field, in the sender's field order. The field's type id is kept
// so the value can be skipped or checked.
struct Slot {
  Target target = Target::kSkip;
  std::int64_t id = 0;
};
using Plan = std::vector<Slot>;

// What a record's fields are decoded into; one of the three is set.
struct Dest {
  // Assign writes sample targets through sample, rule targets through rule, and explain targets
  // through explain. The shape a plan was made for decides which targets can occur.
  apiclient::QuerySample* sample = nullptr;
  apiclient::RuleResult* rule = nullptr;
  apiclient::ExplainError* explain = nullptr;
};

// The size of the read buffer, and also the threshold below which a large message buffer is
// shrunk.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

class Decoder::Impl {
 public:
  Impl(ByteSource& source, Limits limits) : source_(source), limits_(limits) {}

  // Resets out first, so fields missing from the record keep their defaults. A stored failure is
  // returned again without reading.
  Status Next(apiclient::QuerySample& out) {
    out = apiclient::QuerySample{};
    if (!failed_.ok()) return failed_;
    Status s = NextRecord(out);
    if (!s.ok()) failed_ = s;
    return s;
  }

 private:
  // ---- Input: the source, buffered, cut into messages.

  Status Fill() {
    // Only called once the buffer is used up. A read of 0 bytes leaves rlen_ at 0, which callers
    // take as the end of the input.
    rpos_ = 0;
    auto got = source_.Read(rbuf_.data(), rbuf_.size());
    if (!got.ok()) return got.status();
    rlen_ = *got;
    return Status::Ok();
  }

  // Reads the byte count of the next message straight from the source.
  // `inside` says a value is being decoded: the end of the input is then a
  // cut, never a clean end.
  Status ReadMessage(bool inside) {
    if (rpos_ == rlen_) {
      TW_TRY(Fill());
      if (rlen_ == 0) {
        return inside ? Truncated() : Status::Error(kEOF, ErrorKind::kClosed);
      }
    }
    // A first byte below 0x80 is the length itself. Otherwise 256 - first gives the number of
    // big-endian bytes that follow, at most 8. For example, 0xFE 0x01 0x00 gives k=2 and n=256.
    const auto first = static_cast<std::uint8_t>(rbuf_[rpos_++]);
    std::uint64_t n = first;
    if (first >= 0x80) {
      const int k = 256 - first;
      if (k > 8) return Invalid("bad message length");
      n = 0;
      for (int i = 0; i < k; ++i) {
        if (rpos_ == rlen_) {
          TW_TRY(Fill());
          if (rlen_ == 0) return Truncated();
        }
        n = (n << 8) | static_cast<std::uint8_t>(rbuf_[rpos_++]);
      }
    }
    // Zero-length messages and messages over max_message are rejected before any bytes are copied.
    if (n == 0) return Invalid("empty message");
    if (n > limits_.max_message) {
      return Invalid(fmt::format("message of {} bytes over the limit of {}", n,
                                 limits_.max_message));
    }
    // A top-level message sets budget_ to what remains of max_message. Messages pulled in while
    // decoding a value draw from that budget. For example, with max_message 1000, a first message
    // of 600 bytes leaves 400, so a nested 500-byte message fails.
    if (inside) {
      if (n > budget_) return Invalid("value over the size limit");
      budget_ -= n;
    } else {
      budget_ = limits_.max_message - n;
    }
    // Grow with what actually arrives, so a length that lies costs nothing.
    msg_.clear();
    pos_ = 0;
    while (msg_.size() < n) {
      if (rpos_ == rlen_) {
        TW_TRY(Fill());
        if (rlen_ == 0) return Truncated();
      }
      const std::size_t k = std::min<std::size_t>(rlen_ - rpos_, n - msg_.size());
      msg_.append(rbuf_.data() + rpos_, k);
      rpos_ += k;
    }
    // A big message once must not pin its buffer for the connection's life.
    if (msg_.capacity() > 4 * kReadChunk && n <= kReadChunk) msg_.shrink_to_fit();
    return Status::Ok();
  }

  // ---- Primitives inside the current message.

  std::size_t Remaining() const { return msg_.size() - pos_; }

  // Uses the same scheme as message lengths. For example, 0x05 is 5, and 0xFF 0xC8 is 200.
  Status ReadUint(std::uint64_t& v) {
    if (pos_ >= msg_.size()) return Truncated();
    const auto first = static_cast<std::uint8_t>(msg_[pos_++]);
    if (first < 0x80) {
      v = first;
      return Status::Ok();
    }
    const std::size_t k = 256 - first;
    if (k > 8) return Invalid("bad unsigned number");
    if (Remaining() < k) return Truncated();
    v = 0;
    for (std::size_t i = 0; i < k; ++i) v = (v << 8) | static_cast<std::uint8_t>(msg_[pos_++]);
    return Status::Ok();
  }

  // For example, u=4 gives 2, and u=5 has bit 0 set so it gives ~2, which is -3.
  Status ReadInt(std::int64_t& v) {
    std::uint64_t u = 0;
    TW_TRY(ReadUint(u));
    // Bit 0 says whether the rest is complemented.
    v = (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
    return Status::Ok();
  }

  Status ReadFloat(double& v) {
    std::uint64_t u = 0;
    TW_TRY(ReadUint(u));
    // The number is byte-reversed before its bits are taken as the double. For example, 1.0
    // (0x3FF0000000000000) arrives as 0xF03F, which is only a few bytes.
    const std::uint64_t bits = __builtin_bswap64(u);
    std::memcpy(&v, &bits, sizeof v);
    return Status::Ok();
  }

  // Rejects lengths beyond the rest of the message, so the pos_ advances in ReadString and
  // SkipBytes stay inside msg_.
  Status ReadLength(std::size_t& n) {
    std::uint64_t u = 0;
    TW_TRY(ReadUint(u));
    if (u > Remaining()) return Truncated();
    n = static_cast<std::size_t>(u);
    return Status::Ok();
  }

  Status ReadString(std::string& s) {
    std::size_t n = 0;
    TW_TRY(ReadLength(n));
    s.assign(msg_, pos_, n);
    pos_ += n;
    return Status::Ok();
  }

  Status SkipBytes() {
    std::size_t n = 0;
    TW_TRY(ReadLength(n));
    pos_ += n;
    return Status::Ok();
  }

  // Walks a record's (increment, value) pairs up to its closing 0, calling
  // `field(number)` for each field present.
  template <typename F>
  Status ForEachField(std::size_t field_count, F&& field) {
    // Starting at -1 means a first delta of 1 names field 0; number + 1 wraps to 0 in unsigned
    // arithmetic.
    std::uint64_t number = std::numeric_limits<std::uint64_t>::max();  // -1
    for (;;) {
      std::uint64_t delta = 0;
      TW_TRY(ReadUint(delta));
      if (delta == 0) return Status::Ok();
      // For example, with field_count 3 and deltas 1 then 2, the fields read are 0 and 2. A
      // further delta of 1 fails, because 3 - 3 leaves no room.
      if (delta > field_count - (number + 1)) return Invalid("field number out of range");
      number += delta;
      TW_TRY(field(static_cast<std::size_t>(number)));
    }
  }

  Status Deeper(int depth) const {
    if (depth > limits_.max_depth) return Invalid("values nested too deep");
    return Status::Ok();
  }

  // ---- Type definitions.

  Status ReadTypeId(std::int64_t& id) {
    // Only positive ids are accepted, so 0 can mark a missing type in TypeDef and FieldDef.
    TW_TRY(ReadInt(id));
    if (id <= 0) return Invalid(fmt::format("bad type id {}", id));
    return Status::Ok();
  }

  // The common part: the name (unused) and the id.
  Status ReadCommon() {
    // Field 0, the name, is skipped. Field 1, the id, is read and discarded.
    return ForEachField(2, [&](std::size_t f) -> Status {
      if (f == 0) return SkipBytes();
      std::int64_t id = 0;
      return ReadInt(id);
    });
  }

  // The id must be at least kFirstUserId, not yet defined, and within max_types. The wire
  // definition is a record whose one present field picks the kind; field numbers 4 to 6 all mean
  // opaque.
  Status DefineType(std::int64_t id) {
    if (id < kFirstUserId) return Invalid(fmt::format("definition of reserved type id {}", id));
    if (types_.count(id) != 0) return Invalid(fmt::format("type {} defined twice", id));
    if (types_.size() >= limits_.max_types) return Invalid("too many type definitions");
    TypeDef def;
    int present = 0;
    // The estimated cost of this definition. It is checked against max_table_bytes together with
    // all earlier definitions after each field, so a huge field list stops early.
    std::size_t table_bytes = sizeof(TypeDef);
    Status s = ForEachField(7, [&](std::size_t f) -> Status {
      ++present;
      switch (f) {
        case 0:  // array: common, element, length
          def.kind = Kind::kArray;
          return ForEachField(3, [&](std::size_t g) -> Status {
            if (g == 0) return ReadCommon();
            if (g == 1) return ReadTypeId(def.elem);
            TW_TRY(ReadInt(def.len));
            return def.len < 0 ? Invalid("negative array length") : Status::Ok();
          });
        case 1:  // list: common, element
          def.kind = Kind::kSlice;
          return ForEachField(2, [&](std::size_t g) -> Status {
            return g == 0 ? ReadCommon() : ReadTypeId(def.elem);
          });
        case 2:  // record: common, field list
          def.kind = Kind::kStruct;
          return ForEachField(2, [&](std::size_t g) -> Status {
            if (g == 0) return ReadCommon();
            std::uint64_t n = 0;
            TW_TRY(ReadUint(n));
            for (std::uint64_t i = 0; i < n; ++i) {
              FieldDef fd;
              TW_TRY(ForEachField(2, [&](std::size_t h) -> Status {
                return h == 0 ? ReadString(fd.name) : ReadTypeId(fd.id);
              }));
              // A field entry that lacks its type id.
              if (fd.id == 0) return Invalid(fmt::format("field {} without a type", Shown(fd.name)));
              table_bytes += sizeof(FieldDef) + fd.name.size();
              // Written as a subtraction, so it cannot overflow. table_bytes_ only grows after
              // this check passes, which keeps it at or below max_table_bytes.
              if (table_bytes > limits_.max_table_bytes - table_bytes_) {
                return Invalid("type definitions over the size limit");
              }
              def.fields.push_back(std::move(fd));
            }
            return Status::Ok();
          });
        case 3:  // map: common, key, element
          def.kind = Kind::kMap;
          return ForEachField(3, [&](std::size_t g) -> Status {
            if (g == 0) return ReadCommon();
            return ReadTypeId(g == 1 ? def.key : def.elem);
          });
        default:  // a type with its own encoder: sent as bytes
          def.kind = Kind::kOpaque;
          return ForEachField(1, [&](std::size_t) { return ReadCommon(); });
      }
    });
    TW_TRY(s);
    // Rejects a definition with no kind, and also one with several, where each present field would
    // have overwritten def.kind.
    if (present != 1) return Invalid(fmt::format("definition of type {} is not one kind", id));
    if ((def.kind == Kind::kArray || def.kind == Kind::kSlice) && def.elem == 0) {
      return Invalid(fmt::format("list type {} without an element type", id));
    }
    if (def.kind == Kind::kMap && (def.key == 0 || def.elem == 0)) {
      return Invalid(fmt::format("map type {} without key or element type", id));
    }
    if (table_bytes > limits_.max_table_bytes - table_bytes_) {
      return Invalid("type definitions over the size limit");
    }
    // The definition is stored only after every check passes.
    table_bytes_ += table_bytes;
    types_.emplace(id, std::move(def));
    return Status::Ok();
  }

  // Pointers to unordered_map elements stay valid when later definitions are inserted, so a
  // TypeDef pointer held across a nested DefineType remains usable.
  const TypeDef* Lookup(std::int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  Status Unknown(std::int64_t id) const { return Invalid(fmt::format("unknown type id {}", id)); }

  // Inside an interface value: definitions of the concrete type may come
  // first, each ending the current message; then the concrete type's id.
  Status ReadTypeSequence(std::int64_t& id) {
    // A negative id defines type -id and the loop continues. Any non-negative id, including 0,
    // goes back to the caller to check.
    for (;;) {
      if (Remaining() == 0) TW_TRY(ReadMessage(true));
      TW_TRY(ReadInt(id));
      if (id >= 0) return Status::Ok();
      // The most negative id has no positive counterpart.
      if (id == std::numeric_limits<std::int64_t>::min()) return Invalid("bad type id");
      TW_TRY(DefineType(-id));
      // The rest of a message cut here starts with the value's byte count.
      if (Remaining() > 0) {
        // The value's byte count is read and dropped here; only DecodePlan and SkipInterface read
        // a count after the final id.
        std::uint64_t ignored = 0;
        TW_TRY(ReadUint(ignored));
      }
    }
  }

  // ---- Skipping values the receiving record has no field for.

  Status Skip(std::int64_t id, int depth) {
    TW_TRY(Deeper(depth));
    std::uint64_t u = 0;
    // The predefined number types are one unsigned number each, complex is two, and bytes and
    // strings are length-prefixed.
    switch (id) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        return ReadUint(u);
      case kComplex:
        TW_TRY(ReadUint(u));
        return ReadUint(u);
      case kBytes:
      case kString:
        return SkipBytes();
      case kInterface:
        return SkipInterface(depth);
      default:
        break;
    }
    const TypeDef* t = Lookup(id);
    if (t == nullptr) return Unknown(id);
    switch (t->kind) {
      case Kind::kOpaque:
        return SkipBytes();
      case Kind::kArray:
      case Kind::kSlice: {
        std::uint64_t n = 0;
        TW_TRY(ReadUint(n));
        // An array's count must equal the length in its type definition.
        if (t->kind == Kind::kArray && n != static_cast<std::uint64_t>(t->len)) {
          return Invalid("array length differs from its type");
        }
        const std::int64_t elem = t->elem;
        // Every element takes at least one byte, so a count that lies
        // runs into the message's end.
        for (std::uint64_t i = 0; i < n; ++i) TW_TRY(Skip(elem, depth + 1));
        return Status::Ok();
      }
      case Kind::kMap: {
        std::uint64_t n = 0;
        TW_TRY(ReadUint(n));
        const std::int64_t key = t->key;
        const std::int64_t elem = t->elem;
        for (std::uint64_t i = 0; i < n; ++i) {
          TW_TRY(Skip(key, depth + 1));
          TW_TRY(Skip(elem, depth + 1));
        }
        return Status::Ok();
      }
      case Kind::kStruct:
        // A record is skipped field by field, each according to the type in its definition.
        return ForEachField(t->fields.size(), [&](std::size_t f) -> Status {
          return Skip(t->fields[f].id, depth + 1);
        });
    }
    return Unknown(id);
  }

  // On the wire: the name's length and bytes (length 0 means nil), the type sequence, the value's
  // byte count, then the value. Values that are not records start with a 0 that records do not
  // have. The bytes consumed must match the count.
  Status SkipInterface(int depth) {
    std::size_t n = 0;
    TW_TRY(ReadLength(n));
    if (n == 0) return Status::Ok();  // nil
    pos_ += n;
    std::int64_t id = 0;
    TW_TRY(ReadTypeSequence(id));
    std::size_t count = 0;
    TW_TRY(ReadLength(count));
    // Check the value against its type rather than trusting the count alone.
    const std::size_t start = pos_;
    // Type id 0 is rejected here.
    if (id == 0) return Unknown(id);
    if (Lookup(id) != nullptr && Lookup(id)->kind == Kind::kStruct) {
      TW_TRY(Skip(id, depth + 1));
    } else {
      std::uint64_t zero = 0;
      TW_TRY(ReadUint(zero));
      if (zero != 0) return Invalid("interface value without its leading 0");
      TW_TRY(Skip(id, depth + 1));
    }
    if (pos_ - start != count) return Invalid("interface value length differs from its count");
    return Status::Ok();
  }

  // ---- Decoding into the sample.

  static bool IsScalarFor(Target t, std::int64_t id) {
    switch (t) {
      case Target::kQuery:
      case Target::kHost:
      case Target::kTs:
      case Target::kSampleWarnings:
        return id == kUint;
      case Target::kDatabase:
      case Target::kUser:
      case Target::kOrigin:
      case Target::kApplicationName:
      case Target::kSampleError:
      case Target::kConnectionId:
      case Target::kTextEmptyReason:
      case Target::kRuleId:
      case Target::kRuleMessage:
      case Target::kCodeStr:
      case Target::kMessage:
        return id == kString;
      case Target::kLatency:
        return id == kFloat;
      case Target::kText:
        return id == kBytes;
      case Target::kTruncated:
        return id == kBool;
      case Target::kPlan:
        return id == kInterface;
      case Target::kCode:
        return id == kInt;
      default:
        return false;
    }
  }

  // Whether a sender's field of type `id` can fill `t`. Lists, records
  // and maps are checked when their definitions are known (now: a value
  // of the record is arriving).
  Status CheckTarget(const FieldDef& f, Target t) const {
    bool ok = false;
    switch (t) {
      // FailedRules needs a list whose elements are records.
      case Target::kFailedRules: {
        const TypeDef* list = Lookup(f.id);
        if (list == nullptr) return Unknown(f.id);
        if (list->kind == Kind::kSlice) {
          const TypeDef* elem = Lookup(list->elem);
          if (elem == nullptr) return Unknown(list->elem);
          ok = elem->kind == Kind::kStruct;
        }
        break;
      }
      case Target::kExplainError: {
        const TypeDef* rec = Lookup(f.id);
        if (rec == nullptr) return Unknown(f.id);
        ok = rec->kind == Kind::kStruct;
        break;
      }
      case Target::kInternal: {
        const TypeDef* map = Lookup(f.id);
        if (map == nullptr) return Unknown(f.id);
        // Internal needs a map whose keys are strings and whose values are bytes.
        ok = map->kind == Kind::kMap && map->key == kString && map->elem == kBytes;
        break;
      }
      default:
        ok = IsScalarFor(t, f.id);
    }
    if (!ok) return Invalid(fmt::format("field {} has an unexpected type ({})", Shown(f.name), f.id));
    return Status::Ok();
  }

  // The field plan of record type `id` received as `shape`, made when its
  // first value arrives and kept (a type is never redefined).
  Status PlanFor(std::int64_t id, Shape shape, const Plan*& out) {
    // The same record type can be decoded as a sample, a rule or an explain error, so plans are
    // kept per id and shape.
    auto key = std::make_pair(id, shape);
    if (auto it = plans_.find(key); it != plans_.end()) {
      out = &it->second;
      return Status::Ok();
    }
    const TypeDef* t = Lookup(id);
    if (t == nullptr) return Unknown(id);
    if (t->kind != Kind::kStruct) return Invalid(fmt::format("type {} is not a record", id));
    const TargetName* names = kSampleFields;
    std::size_t count = std::size(kSampleFields);
    if (shape == Shape::kRule) {
      names = kRuleFields;
      count = std::size(kRuleFields);
    } else if (shape == Shape::kExplain) {
      names = kExplainFields;
      count = std::size(kExplainFields);
    }
    Plan plan;
    plan.reserve(t->fields.size());
    std::size_t matched = 0;
    for (const FieldDef& f : t->fields) {
      Slot slot{Target::kSkip, f.id};
      for (std::size_t i = 0; i < count; ++i) {
        // Sender fields missing from the name table get kSkip. Receiving members the sender never
        // names keep their defaults.
        if (names[i].name == f.name) {
          TW_TRY(CheckTarget(f, names[i].target));
          slot.target = names[i].target;
          ++matched;
          break;
        }
      }
      plan.push_back(slot);
    }
    // A sample type that shares no field name with QuerySample is rejected. A record with no
    // fields at all is allowed.
    if (shape == Shape::kSample && matched == 0 && !t->fields.empty()) {
      return Invalid(fmt::format("record type {} has none of the sample's fields", id));
    }
    // Entries of a std::map keep their address, so the returned plan pointer survives later plans.
    out = &plans_.emplace(key, std::move(plan)).first->second;
    return Status::Ok();
  }

  Status DecodeRecord(std::int64_t id, Shape shape, const Dest& dest, int depth) {
    TW_TRY(Deeper(depth));
    const Plan* plan = nullptr;
    TW_TRY(PlanFor(id, shape, plan));
    // The sender's field number f indexes the plan directly; a slot is either skipped or assigned.
    return ForEachField(plan->size(), [&](std::size_t f) -> Status {
      const Slot& slot = (*plan)[f];
      if (slot.target == Target::kSkip) return Skip(slot.id, depth + 1);
      return Assign(slot, dest, depth + 1);
    });
  }

  // Rejects values over 32 bits instead of cutting them, naming the field in the error.
  Status ReadUint32(std::uint32_t& v, std::string_view name) {
    std::uint64_t u = 0;
    TW_TRY(ReadUint(u));
    if (u > std::numeric_limits<std::uint32_t>::max()) {
      return Invalid(fmt::format("{} out of range: {}", name, u));
    }
    v = static_cast<std::uint32_t>(u);
    return Status::Ok();
  }

  // The plan: an interface holding text, named "string".
  Status DecodePlan(std::optional<std::string>& plan) {
    std::size_t n = 0;
    TW_TRY(ReadLength(n));
    if (n == 0) {
      plan.reset();
      return Status::Ok();
    }
    // ReadLength has already made sure n bytes are present, so the name can be viewed in place
    // before pos_ moves past it.
    const std::string_view name(msg_.data() + pos_, n);
    if (name != "string") {
      return Invalid(fmt::format("plan holds a {}, not text", Shown(name)));
    }
    pos_ += n;
    std::int64_t id = 0;
    TW_TRY(ReadTypeSequence(id));
    // The concrete type must be the predefined string type.
    if (id != kString) return Invalid(fmt::format("plan named text has type {}", id));
    std::size_t count = 0;
    TW_TRY(ReadLength(count));
    const std::size_t start = pos_;
    std::uint64_t zero = 0;
    TW_TRY(ReadUint(zero));
    if (zero != 0) return Invalid("interface value without its leading 0");
    std::string text;
    TW_TRY(ReadString(text));
    if (pos_ - start != count) return Invalid("interface value length differs from its count");
    plan = std::move(text);
    return Status::Ok();
  }

  // Scalars are read straight into their member. depth is passed down to the nested parts: the
  // plan, failed rules, the explain error and Internal.
  Status Assign(const Slot& slot, const Dest& d, int depth) {
    apiclient::QuerySample* s = d.sample;
    switch (slot.target) {
      case Target::kQuery:
        return ReadUint(s->Query);
      case Target::kDatabase:
        return ReadString(s->Database);
      case Target::kUser:
        return ReadString(s->User);
      case Target::kOrigin:
        return ReadString(s->Origin);
      case Target::kApplicationName:
        return ReadString(s->ApplicationName);
      case Target::kHost:
        return ReadUint(s->Host);
      case Target::kTs:
        return ReadUint32(s->Ts, "Ts");
      case Target::kLatency:
        return ReadFloat(s->Latency);
      case Target::kText: {
        std::string text;
        TW_TRY(ReadString(text));
        // Empty bytes are never sent; should they be, they stay absent.
        if (!text.empty()) s->Text = std::move(text);
        return Status::Ok();
      }
      case Target::kTruncated: {
        std::uint64_t u = 0;
        TW_TRY(ReadUint(u));
        s->Truncated = u != 0;
        return Status::Ok();
      }
      case Target::kSampleError:
        return ReadString(s->SampleError);
      case Target::kSampleWarnings:
        return ReadUint32(s->SampleWarnings, "SampleWarnings");
      case Target::kPlan:
        TW_TRY(Deeper(depth));
        return DecodePlan(s->Plan);
      case Target::kFailedRules: {
        TW_TRY(Deeper(depth));
        std::uint64_t n = 0;
        TW_TRY(ReadUint(n));
        // CheckTarget accepted this type as a list of records when the plan was made, so the
        // lookup cannot be null here.
        const std::int64_t elem = Lookup(slot.id)->elem;
        std::vector<apiclient::RuleResult> rules;
        // The reservation is bounded by Remaining(), because every element takes at least one
        // byte.
        rules.reserve(std::min<std::uint64_t>(n, Remaining()));
        for (std::uint64_t i = 0; i < n; ++i) {
          apiclient::RuleResult r;
          TW_TRY(DecodeRecord(elem, Shape::kRule, Dest{nullptr, &r, nullptr}, depth + 1));
          rules.push_back(std::move(r));
        }
        // An empty list leaves FailedRules unset.
        if (!rules.empty()) s->FailedRules = std::move(rules);
        return Status::Ok();
      }
      case Target::kExplainError: {
        apiclient::ExplainError e;
        // Passes depth unchanged, because DecodeRecord checks the depth itself.
        TW_TRY(DecodeRecord(slot.id, Shape::kExplain, Dest{nullptr, nullptr, &e}, depth));
        s->ExplainError = std::move(e);
        return Status::Ok();
      }
      case Target::kConnectionId:
        return ReadString(s->ConnectionId);
      case Target::kInternal: {
        TW_TRY(Deeper(depth));
        std::uint64_t n = 0;
        TW_TRY(ReadUint(n));
        for (std::uint64_t i = 0; i < n; ++i) {
          std::string key;
          TW_TRY(ReadString(key));
          // A key sent twice keeps the value read last.
          TW_TRY(ReadString(s->Internal[key]));
        }
        return Status::Ok();
      }
      case Target::kTextEmptyReason:
        return ReadString(s->TextEmptyReason);
      case Target::kRuleId:
        return ReadString(d.rule->Id);
      case Target::kRuleMessage:
        return ReadString(d.rule->Message);
      case Target::kCode:
        return ReadInt(d.explain->Code);
      case Target::kCodeStr:
        return ReadString(d.explain->CodeStr);
      case Target::kMessage:
        return ReadString(d.explain->Message);
      case Target::kSkip:
        break;
    }
    // Reached only for kSkip, which DecodeRecord already handles, so this skips the value by its
    // type.
    return Skip(slot.id, depth);
  }

  Status NextRecord(apiclient::QuerySample& out) {
    for (;;) {
      // A new top-level message is read only when the current one is used up.
      if (Remaining() == 0) TW_TRY(ReadMessage(false));
      std::int64_t id = 0;
      TW_TRY(ReadInt(id));
      if (id < 0) {
        if (id == std::numeric_limits<std::int64_t>::min()) return Invalid("bad type id");
        TW_TRY(DefineType(-id));
        // A type definition must fill its message, and so must a record.
        if (Remaining() != 0) return Invalid("extra data after a type definition");
        continue;
      }
      if (id == 0) return Invalid("bad type id 0");
      TW_TRY(DecodeRecord(id, Shape::kSample, Dest{&out, nullptr, nullptr}, 1));
      if (Remaining() != 0) return Invalid("extra data after a record");
      return Status::Ok();
    }
  }

  ByteSource& source_;
  const Limits limits_;
  // The buffer is held inline, which is why Decoder allocates Impl on the heap.
  std::array<char, kReadChunk> rbuf_{};
  std::size_t rpos_ = 0;
  std::size_t rlen_ = 0;
  std::string msg_;      // the current message
  std::size_t pos_ = 0;  // read position in msg_
  // Holds the bytes the current value may still pull in through nested messages; it is set
  // whenever ReadMessage starts a top-level message.
  std::size_t budget_ = 0;  // bytes the current value may still pull in
  std::unordered_map<std::int64_t, TypeDef> types_;
  std::size_t table_bytes_ = 0;
  // Keyed by type id and shape, and filled lazily by PlanFor.
  std::map<std::pair<std::int64_t, Shape>, Plan> plans_;
  // Once set to an error, it is returned by every later Next.
  Status failed_;
};

// Decoder forwards everything to Impl, so the header does not need the decoder's internal types.
Decoder::Decoder(ByteSource& source, Limits limits)
    : impl_(std::make_unique<Impl>(source, limits)) {}
Decoder::~Decoder() = default;

Status Decoder::Next(apiclient::QuerySample& out) { return impl_->Next(out); }

#undef TW_TRY

}  // namespace tw::sniffer
