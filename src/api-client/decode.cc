/*
 * Decodes API response bodies into the records of codec.h. It cuts the first JSON value off the
 * text, parses it into an nlohmann tree that keeps member order, and walks that tree with per-type
 * readers. Each record has a table pairing member names with captureless reader functions.
 * ReadRecord matches each JSON member to a table entry and calls its reader, while ReadList and
 * ReadMap call the ReadElem overloads for their elements. Every reader reports problems into one
 * Ctx, which keeps only the first message, so one bad member never stops the rest of the tree from
 * being read.
 */
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "api-client/codec.h"
#include "core/json/decode_error.h"
#include "core/json/raw.h"
#include "core/json/text.h"

namespace tw::apiclient {
namespace {

// Member order is kept so that repeated or case-variant names are applied
// in the order they appear, the last one winning.
using Value = nlohmann::ordered_json;

// Collects the first error; decoding goes on after it.
class Ctx {
 public:
  // Only the first failure is kept and later calls are ignored, so the returned message names the
  // earliest bad value met in document order.
  void Fail(std::string message) {
    if (status_.ok()) status_ = Status::Error(std::move(message), ErrorKind::kInvalid);
  }
  const Status& status() const { return status_; }

 private:
  // Starts out ok, so a decode that meets no bad member returns an ok status.
  Status status_;
};

// Names the JSON kind of a value for error messages. Every type not listed, including integer,
// unsigned and floating numbers, reports as number, so 1, -1 and 1.5 all read "number".
const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Gives messages such as "json: cannot unmarshal number into map value of type string" for a JSON
// number met where a string map value is wanted.
void TypeError(Ctx& c, const Value& v, std::string_view where, std::string_view type) {
  c.Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into " + std::string(where) +
         " of type " + std::string(type));
}

// Null leaves the string as it was, and any non-string kind records an error and also leaves it
// unchanged.
void Read(const Value& v, std::string& out, std::string_view where, Ctx& c) {
  if (v.is_null()) return;
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else {
    TypeError(c, v, where, "string");
  }
}

// Same null and error rules as the string reader; a number or a string is never turned into a
// bool.
void Read(const Value& v, bool& out, std::string_view where, Ctx& c) {
  if (v.is_null()) return;
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else {
    TypeError(c, v, where, "bool");
  }
}

// Accepts integer, unsigned and floating JSON numbers alike, converting integers to double; errors
// name the type float64.
void Read(const Value& v, double& out, std::string_view where, Ctx& c) {
  if (v.is_null()) return;
  if (v.is_number()) {
    out = v.get<double>();
  } else {
    TypeError(c, v, where, "float64");
  }
}

// Integers must be written as integers: 1.0 or 1e2 do not fit an integer
// member, nor does a value outside its range.
template <typename T>
void ReadInt(const Value& v, T& out, std::string_view where, std::string_view type, Ctx& c) {
  if (v.is_null()) return;
  // The library stores non-negative integer literals as unsigned, so this branch takes 0 and up.
  // For uint8 it takes 0 through 255, and 256 falls through to the error.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (std::numeric_limits<T>::is_signed &&
        i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      out = static_cast<T>(i);
      return;
    }
  }
  // Reached by out-of-range integers, floating-point literals and non-numbers; out keeps its
  // earlier value.
  TypeError(c, v, where, type);
}

// Thin wrappers that fix the type name shown in errors for each integer width.
void Read(const Value& v, std::uint8_t& out, std::string_view where, Ctx& c) {
  ReadInt(v, out, where, "uint8", c);
}
void Read(const Value& v, std::uint32_t& out, std::string_view where, Ctx& c) {
  ReadInt(v, out, where, "uint32", c);
}
void Read(const Value& v, std::uint64_t& out, std::string_view where, Ctx& c) {
  ReadInt(v, out, where, "uint64", c);
}
void Read(const Value& v, std::int64_t& out, std::string_view where, Ctx& c) {
  ReadInt(v, out, where, "int64", c);
}

// An identifier written as text: a JSON string of decimal digits. A string
// holding null leaves the value as it is.
void ReadUintText(const Value& v, std::uint64_t& out, std::string_view where, Ctx& c) {
  if (v.is_null()) return;
  // A bare JSON number is rejected with this dedicated message even when it is a valid integer,
  // and out is left as it was.
  if (!v.is_string()) {
    c.Fail("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
           std::string(where));
    return;
  }
  const auto& s = v.get_ref<const std::string&>();
  if (s == "null") return;
  std::uint64_t n = 0;
  // from_chars reads base-10 digits only. A sign, a space or trailing text stops it, so "12x"
  // leaves r.ptr short of the end and "-1" fails outright, and a value above 2^64-1 reports
  // result_out_of_range.
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // All these failures share one message quoting the text, e.g. trying to unmarshal "12x" into
  // QuerySample.query, and out stays unchanged.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    c.Fail("json: invalid use of ,string struct tag, trying to unmarshal " + json::QuoteString(s) +
           " into " + std::string(where));
    return;
  }
  out = n;
}

// Null makes the bytes absent. A string is Base64-decoded, and a decoding error is recorded with
// its own message (e.g. "illegal base64 data at input byte 3"), without the json: prefix, leaving
// the previous value.
void ReadBytes(const Value& v, std::optional<std::string>& out, std::string_view where, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_string()) {
    TypeError(c, v, where, "[]byte");
    return;
  }
  auto bytes = json::DecodeBase64(v.get_ref<const std::string&>());
  if (!bytes.ok()) {
    c.Fail(bytes.status().message());
    return;
  }
  out = std::move(*bytes);
}

// Any JSON value, kept as compact JSON text (null as the text null).
void ReadRaw(const Value& v, std::string& out) { out = v.dump(); }

// One entry of a record's member table: the member name as the service spells it, and a function
// that decodes a JSON value into that member of T given the error location text.
template <typename T>
struct Field {
  std::string_view name;
  void (*read)(T& out, const Value& v, std::string_view where, Ctx& c);
};

// Compares names ignoring case for A-Z only; other bytes, non-ASCII ones included, must match
// exactly, and different lengths never match. So "DB" equals "db", and "Db_" equals "dB_".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <typename T, std::size_t N>
void ReadRecord(const Value& v, T& out, std::string_view record, const Field<T> (&fields)[N],
                Ctx& c) {
  // Null leaves the whole record untouched. A non-object uses the record name as both place and
  // type, e.g. an array given for an Event reads "cannot unmarshal array into Event of type
  // Event".
  if (v.is_null()) return;
  if (!v.is_object()) {
    TypeError(c, v, record, record);
    return;
  }
  // Members are visited in document order, so when both "db" and "DB" appear, whichever comes
  // later is the value that stays.
  for (const auto& [key, val] : v.items()) {
    const Field<T>* match = nullptr;
    // An exact match is tried against every entry before any case-insensitive one, so each exact
    // spelling reaches its own entry even if two entries differed only in case.
    for (const auto& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFoldAscii(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    // Members with no table entry are skipped without an error.
    if (!match) continue;
    // The location uses the table's spelling, not the JSON key, so a bad "DB" member is reported
    // as QuerySample.db.
    match->read(out, val, std::string(record) + "." + std::string(match->name), c);
  }
}

// Element readers: each decodes one value into `out`. Declared before the
// list and map readers that call them.
void ReadElem(const Value& v, std::string& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, std::int64_t& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, std::vector<std::string>& out, std::string_view where, Ctx& c);
// Record readers ignore the where argument and name their errors by their own record name instead.
void ReadElem(const Value& v, AgentTaskStatus& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, AgentStatus& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, AgentFeature& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, Event& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, Query& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, RuleResult& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, QuerySample& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, Tag& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, TagsPayload& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, ConfigElem& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, ConfigData& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, Assert& out, std::string_view where, Ctx& c);
void ReadElem(const Value& v, ClusterName& out, std::string_view where, Ctx& c);

// A list replaces the contents; null resets an optional list.
template <typename T>
void ReadList(const Value& v, std::vector<T>& out, std::string_view where, Ctx& c) {
  // Null empties the list instead of leaving it, unlike scalar members.
  if (v.is_null()) {
    out.clear();
    return;
  }
  // A non-array keeps the previous contents.
  if (!v.is_array()) {
    TypeError(c, v, where, "list");
    return;
  }
  // Existing elements are kept and decoded over in place, so a member absent from a JSON element
  // keeps the old element's value. Surplus elements are dropped, new ones start
  // default-constructed, and [] gives an empty list.
  out.resize(v.size());
  std::size_t i = 0;
  // Scalar elements report the list's where text, with no index.
  for (const auto& e : v) ReadElem(e, out[i++], where, c);
}

template <typename T>
void ReadList(const Value& v, std::optional<std::vector<T>>& out, std::string_view where, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_array()) {
    TypeError(c, v, where, "list");
    return;
  }
  // Only an array creates the list; the inner call then repeats the null and kind checks, which
  // pass.
  if (!out) out.emplace();
  ReadList(v, *out, where, c);
}

// Entries are added to the map; each value is decoded afresh, and a value of
// the wrong kind is stored as the zero value.
template <typename T>
void ReadMap(const Value& v, std::map<std::string, T>& out, std::string_view where, Ctx& c) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) {
    TypeError(c, v, where, "map");
    return;
  }
  // Keys in the object overwrite, and keys already present but not sent stay. Decoding
  // {"a":1,"b":"x"} into a string map holding kept leaves kept, sets b to x, sets a to the empty
  // string and records an error for a.
  for (const auto& [key, val] : v.items()) {
    // Each entry starts from a fresh zero value, so a failed element is stored as zero or empty
    // rather than as any previous value.
    T elem{};
    ReadElem(val, elem, where, c);
    out[key] = std::move(elem);
  }
}

template <typename T>
void ReadMap(const Value& v, std::optional<std::map<std::string, T>>& out, std::string_view where,
             Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) {
    TypeError(c, v, where, "map");
    return;
  }
  // An object creates an empty map when absent before entries are added, so {} gives a present
  // empty map while null gives none.
  if (!out) out.emplace();
  ReadMap(v, *out, where, c);
}

// Wraps an expression over o (the record), v (the member value), w (the location) and c into a
// table entry. The lambda captures nothing, so it converts to the plain function pointer Field
// holds, and the maybe_unused marks cover expressions that ignore w or c.
#define TW_FIELD(T, name, expr)                                                                    \
  Field<T> {                                                                                       \
    name, [](T& o, const Value& v, [[maybe_unused]] std::string_view w, [[maybe_unused]] Ctx& c) { \
      expr;                                                                                        \
    }                                                                                              \
  }

// Member tables: each name is matched against JSON keys exactly first, then ignoring ASCII case.
const Field<AgentTaskStatus> kAgentTaskStatus[] = {
    TW_FIELD(AgentTaskStatus, "name", Read(v, o.Name, w, c)),
    TW_FIELD(AgentTaskStatus, "status", Read(v, o.Status, w, c)),
    TW_FIELD(AgentTaskStatus, "event", Read(v, o.Event, w, c)),
    TW_FIELD(AgentTaskStatus, "ts", Read(v, o.Ts, w, c)),
};

const Field<AgentStatus> kAgentStatus[] = {
    TW_FIELD(AgentStatus, "pid", Read(v, o.Pid, w, c)),
    TW_FIELD(AgentStatus, "version", Read(v, o.Version, w, c)),
    TW_FIELD(AgentStatus, "started", Read(v, o.Started, w, c)),
    TW_FIELD(AgentStatus, "sha", Read(v, o.Sha, w, c)),
    TW_FIELD(AgentStatus, "ts", Read(v, o.Ts, w, c)),
    TW_FIELD(AgentStatus, "tasks", ReadList(v, o.tasks, w, c)),
};

const Field<AgentFeature> kAgentFeature[] = {
    TW_FIELD(AgentFeature, "name", Read(v, o.Name, w, c)),
    TW_FIELD(AgentFeature, "description", Read(v, o.Description, w, c)),
    TW_FIELD(AgentFeature, "state", Read(v, o.State, w, c)),
    TW_FIELD(AgentFeature, "severity", Read(v, o.Severity, w, c)),
    TW_FIELD(AgentFeature, "extra", Read(v, o.StateExtra, w, c)),
    TW_FIELD(AgentFeature, "attributes", ReadMap(v, o.Attributes, w, c)),
    TW_FIELD(AgentFeature, "ts", Read(v, o.Ts, w, c)),
};

// digest arrives as a quoted decimal string, not as a JSON number.
const Field<Event> kEvent[] = {
    TW_FIELD(Event, "start", Read(v, o.Start, w, c)),
    TW_FIELD(Event, "uuid", Read(v, o.UUID, w, c)),
    TW_FIELD(Event, "host", Read(v, o.Host, w, c)),
    TW_FIELD(Event, "type", Read(v, o.Type, w, c)),
    TW_FIELD(Event, "category", Read(v, o.Category, w, c)),
    TW_FIELD(Event, "group", Read(v, o.Group, w, c)),
    TW_FIELD(Event, "metric", Read(v, o.Metric, w, c)),
    TW_FIELD(Event, "duration", Read(v, o.Duration, w, c)),
    TW_FIELD(Event, "level", Read(v, o.Level, w, c)),
    TW_FIELD(Event, "score", Read(v, o.Score, w, c)),
    TW_FIELD(Event, "digest", ReadUintText(v, o.Digest, w, c)),
    TW_FIELD(Event, "message", Read(v, o.Message, w, c)),
    TW_FIELD(Event, "meta", Read(v, o.Meta, w, c)),
    TW_FIELD(Event, "action", Read(v, o.Action, w, c)),
    TW_FIELD(Event, "alert", Read(v, o.Alert, w, c)),
    TW_FIELD(Event, "internal", Read(v, o.Internal, w, c)),
    TW_FIELD(Event, "resolved", Read(v, o.Resolved, w, c)),
};

// Only id goes through the quoted-decimal reader here; digest uses the plain reader for its member
// type.
const Field<Query> kQuery[] = {
    TW_FIELD(Query, "id", ReadUintText(v, o.Id, w, c)),
    TW_FIELD(Query, "created", Read(v, o.Created, w, c)),
    TW_FIELD(Query, "type", Read(v, o.Type, w, c)),
    TW_FIELD(Query, "digest", Read(v, o.Digest, w, c)),
    TW_FIELD(Query, "tags", ReadMap(v, o.Tags, w, c)),
};

const Field<RuleResult> kRuleResult[] = {
    TW_FIELD(RuleResult, "id", Read(v, o.Id, w, c)),
    TW_FIELD(RuleResult, "message", Read(v, o.Message, w, c)),
};

const Field<ExplainError> kExplainError[] = {
    TW_FIELD(ExplainError, "code", Read(v, o.Code, w, c)),
    TW_FIELD(ExplainError, "codeStr", Read(v, o.CodeStr, w, c)),
    TW_FIELD(ExplainError, "message", Read(v, o.Message, w, c)),
};

// The plan is text; null makes it absent.
void ReadPlan(const Value& v, std::optional<std::string>& out, std::string_view where, Ctx& c) {
  // A wrong kind records an error and keeps whatever plan was there.
  if (v.is_null()) {
    out.reset();
  } else if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else {
    TypeError(c, v, where, "string");
  }
}

// Null makes the explain error absent, and an object creates one if needed before filling it, so
// {} yields a present default ExplainError. Errors inside it read ExplainError.code and so on,
// while a wrong kind names QuerySample.explainError.
void ReadExplainError(const Value& v, std::optional<ExplainError>& out, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) {
    TypeError(c, v, "QuerySample.explainError", "ExplainError");
    return;
  }
  if (!out) out.emplace();
  ReadRecord(v, *out, "ExplainError", kExplainError, c);
}

// Names are matched with the spellings shown, mixed as they are (applicationName, sampleerror,
// FailedRules); the case-insensitive fallback also accepts, say, failedRules.
const Field<QuerySample> kQuerySample[] = {
    TW_FIELD(QuerySample, "query", ReadUintText(v, o.Query, w, c)),
    TW_FIELD(QuerySample, "db", Read(v, o.Database, w, c)),
    TW_FIELD(QuerySample, "user", Read(v, o.User, w, c)),
    TW_FIELD(QuerySample, "origin", Read(v, o.Origin, w, c)),
    TW_FIELD(QuerySample, "applicationName", Read(v, o.ApplicationName, w, c)),
    TW_FIELD(QuerySample, "host", Read(v, o.Host, w, c)),
    TW_FIELD(QuerySample, "ts", Read(v, o.Ts, w, c)),
    TW_FIELD(QuerySample, "latency", Read(v, o.Latency, w, c)),
    TW_FIELD(QuerySample, "text", ReadBytes(v, o.Text, w, c)),
    TW_FIELD(QuerySample, "truncated", Read(v, o.Truncated, w, c)),
    TW_FIELD(QuerySample, "sampleerror", Read(v, o.SampleError, w, c)),
    TW_FIELD(QuerySample, "samplewarnings", Read(v, o.SampleWarnings, w, c)),
    TW_FIELD(QuerySample, "plan", ReadPlan(v, o.Plan, w, c)),
    TW_FIELD(QuerySample, "FailedRules", ReadList(v, o.FailedRules, w, c)),
    TW_FIELD(QuerySample, "explainError", ReadExplainError(v, o.ExplainError, c)),
    TW_FIELD(QuerySample, "connectionId", Read(v, o.ConnectionId, w, c)),
    TW_FIELD(QuerySample, "textEmptyReason", Read(v, o.TextEmptyReason, w, c)),
};

const Field<Tag> kTag[] = {
    TW_FIELD(Tag, "key", Read(v, o.Key, w, c)),
    TW_FIELD(Tag, "value", Read(v, o.Value, w, c)),
};

const Field<TagsPayload> kTagsPayload[] = {
    TW_FIELD(TagsPayload, "additions", ReadList(v, o.additions, w, c)),
    TW_FIELD(TagsPayload, "removals", ReadList(v, o.removals, w, c)),
};

void ReadOptionalText(const Value& v, std::optional<std::string>& out, std::string_view where,
                      Ctx& c) {
  // Null makes the value absent, a string sets it, and any other kind keeps the old value and
  // records an error.
  if (v.is_null()) {
    out.reset();
  } else if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else {
    TypeError(c, v, where, "string");
  }
}

const Field<ConfigElem> kConfigElem[] = {
    TW_FIELD(ConfigElem, "value", ReadOptionalText(v, o.Value, w, c)),
    TW_FIELD(ConfigElem, "source", Read(v, o.Source, w, c)),
    TW_FIELD(ConfigElem, "sensitive", Read(v, o.Sensitive, w, c)),
};

// Each entry of Elems is decoded from a fresh default value, and keys already in the map but not
// sent are kept.
const Field<ConfigData> kConfigData[] = {
    TW_FIELD(ConfigData, "Elems", ReadMap(v, o.Elems, w, c)),
};

// objects is kept as raw JSON text and never records an error. Even null is stored as the text
// null, unlike the other members, which null leaves or resets.
const Field<Assert> kAssert[] = {
    TW_FIELD(Assert, "id", Read(v, o.ID, w, c)),
    TW_FIELD(Assert, "host", Read(v, o.Host, w, c)),
    TW_FIELD(Assert, "assertType", Read(v, o.AssertType, w, c)),
    TW_FIELD(Assert, "checkTs", Read(v, o.CheckTs, w, c)),
    TW_FIELD(Assert, "lastSeen", Read(v, o.LastSeen, w, c)),
    TW_FIELD(Assert, "passed", Read(v, o.Passed, w, c)),
    TW_FIELD(Assert, "suppressed", Read(v, o.Suppressed, w, c)),
    TW_FIELD(Assert, "userSuppressed", Read(v, o.UserSuppressed, w, c)),
    TW_FIELD(Assert, "condition", Read(v, o.Condition, w, c)),
    TW_FIELD(Assert, "message", Read(v, o.Message, w, c)),
    TW_FIELD(Assert, "severity", Read(v, o.Severity, w, c)),
    TW_FIELD(Assert, "objectsID", Read(v, o.ObjectsID, w, c)),
    TW_FIELD(Assert, "objects", ReadRaw(v, o.Objects)),
};

const Field<ClusterName> kClusterName[] = {
    TW_FIELD(ClusterName, "name", Read(v, o.Name, w, c)),
};

#undef TW_FIELD

void ReadElem(const Value& v, std::string& out, std::string_view where, Ctx& c) {
  Read(v, out, where, c);
}
// Map and list integers name their type int in errors, where record members say int64.
void ReadElem(const Value& v, std::int64_t& out, std::string_view where, Ctx& c) {
  ReadInt(v, out, where, "int", c);
}
// Nested string lists follow the list rules, so a null inner list becomes empty.
void ReadElem(const Value& v, std::vector<std::string>& out, std::string_view where, Ctx& c) {
  ReadList(v, out, where, c);
}
void ReadElem(const Value& v, AgentTaskStatus& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "AgentTaskStatus", kAgentTaskStatus, c);
}
void ReadElem(const Value& v, AgentStatus& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "AgentStatus", kAgentStatus, c);
}
void ReadElem(const Value& v, AgentFeature& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "AgentFeature", kAgentFeature, c);
}
void ReadElem(const Value& v, Event& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "Event", kEvent, c);
}
void ReadElem(const Value& v, Query& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "Query", kQuery, c);
}
void ReadElem(const Value& v, RuleResult& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "RuleResult", kRuleResult, c);
}
void ReadElem(const Value& v, QuerySample& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "QuerySample", kQuerySample, c);
}
void ReadElem(const Value& v, Tag& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "Tag", kTag, c);
}
void ReadElem(const Value& v, TagsPayload& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "TagsPayload", kTagsPayload, c);
}
void ReadElem(const Value& v, ConfigElem& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "ConfigElem", kConfigElem, c);
}
void ReadElem(const Value& v, ConfigData& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "ConfigData", kConfigData, c);
}
void ReadElem(const Value& v, Assert& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "Assert", kAssert, c);
}
void ReadElem(const Value& v, ClusterName& out, std::string_view, Ctx& c) {
  ReadRecord(v, out, "ClusterName", kClusterName, c);
}

// Reads the first JSON value of `text` and hands it to `read`. A syntax
// error decodes nothing.
template <typename F>
Status DecodeFirst(std::string_view text, F&& read) {
  // Only the first JSON value is parsed, and text after it is never looked at. Errors from finding
  // it, such as EOF for an empty body, are returned as they are, without the json: prefix.
  auto len = json::FirstValueLength(text);
  if (!len.ok()) return len.status();
  Value v;
  try {
    // The library parser sees only that prefix. A failure is reported with the json: prefix and,
    // like a syntax error, leaves out untouched because read never runs.
    v = Value::parse(text.substr(0, *len));
  } catch (const Value::exception& e) {
    return Status::Error("json: " + json::DecodeErrorText(e), ErrorKind::kInvalid);
  }
  // A fresh context per call, so one call's error never carries into the next.
  Ctx c;
  read(v, c);
  return c.status();
}

template <typename T>
Status DecodeElem(std::string_view text, T& out, std::string_view where) {
  return DecodeFirst(text, [&](const Value& v, Ctx& c) { ReadElem(v, out, where, c); });
}

template <typename T>
Status DecodeList(std::string_view text, std::vector<T>& out, std::string_view where) {
  return DecodeFirst(text, [&](const Value& v, Ctx& c) { ReadList(v, out, where, c); });
}

// M is either a plain or an optional map, and overload resolution of ReadMap picks null-clears or
// null-resets accordingly.
template <typename M>
Status DecodeMap(std::string_view text, M& out, std::string_view where) {
  return DecodeFirst(text, [&](const Value& v, Ctx& c) { ReadMap(v, out, where, c); });
}

}  // namespace

// The where text only shows in errors at the top level of a list or map body, e.g. {} decoded as a
// Query list gives "cannot unmarshal object into []Query of type list"; record bodies name
// themselves.
Status Decode(std::string_view t, AgentStatus& o) { return DecodeElem(t, o, "AgentStatus"); }
Status Decode(std::string_view t, AgentFeature& o) { return DecodeElem(t, o, "AgentFeature"); }
Status Decode(std::string_view t, std::vector<AgentFeature>& o) {
  return DecodeList(t, o, "[]AgentFeature");
}
Status Decode(std::string_view t, Event& o) { return DecodeElem(t, o, "Event"); }
Status Decode(std::string_view t, Query& o) { return DecodeElem(t, o, "Query"); }
Status Decode(std::string_view t, std::vector<Query>& o) { return DecodeList(t, o, "[]Query"); }
Status Decode(std::string_view t, QuerySample& o) { return DecodeElem(t, o, "QuerySample"); }
Status Decode(std::string_view t, std::vector<QuerySample>& o) {
  return DecodeList(t, o, "[]QuerySample");
}
Status Decode(std::string_view t, TagsPayload& o) { return DecodeElem(t, o, "TagsPayload"); }
Status Decode(std::string_view t, ConfigData& o) { return DecodeElem(t, o, "ConfigData"); }
Status Decode(std::string_view t, Assert& o) { return DecodeElem(t, o, "Assert"); }
Status Decode(std::string_view t, std::vector<Assert>& o) { return DecodeList(t, o, "[]Assert"); }
Status Decode(std::string_view t, ClusterName& o) { return DecodeElem(t, o, "ClusterName"); }
// All four map answers share the location text map value, giving e.g. "cannot unmarshal number
// into map value of type string".
Status Decode(std::string_view t, StringMap& o) { return DecodeMap(t, o, "map value"); }
Status Decode(std::string_view t, std::optional<StringMap>& o) {
  return DecodeMap(t, o, "map value");
}
Status Decode(std::string_view t, IntMap& o) { return DecodeMap(t, o, "map value"); }
Status Decode(std::string_view t, std::optional<IntMap>& o) { return DecodeMap(t, o, "map value"); }

}  // namespace tw::apiclient
