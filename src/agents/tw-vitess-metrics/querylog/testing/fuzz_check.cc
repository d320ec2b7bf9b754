#include "agents/tw-vitess-metrics/querylog/testing/fuzz_check.h"

#include <vector>

#include "agents/tw-vitess-metrics/querylog/querylog.h"
#include "core/ident/ident.h"

namespace tw::querylog::fuzzing {
namespace {

std::size_t Count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// A digest never grows much beyond the text it was taken from.
constexpr std::size_t kDigestSlack = 64;

std::string CheckSample(std::string_view sql, std::string_view bind_vars) {
  SampleAndDigest s = buildSampleAndDigest(sql, bind_vars);
  if (s.digest.size() > sql.size() + kDigestSlack) return "digest longer than the SQL text";
  // Every placeholder starts with a colon: at most this many.
  const std::size_t names = Count(sql, ":");
  if (!s.complete && names == 0) return "incomplete without placeholders";
  if (!s.complete || names == 0) {
    if (s.text != sql) return "unsubstituted sample text differs from the SQL text";
  } else if (s.text.size() > sql.size() + names * bind_vars.size()) {
    return "sample text longer than the SQL text with every value";
  }
  return {};
}

}  // namespace

std::string CheckInput(std::string_view input) {
  if (input.empty()) return {};
  const bool tablet = input[0] & 1;
  const bool sample_only = input[0] & 2;
  std::string_view line = input.substr(1);
  if (sample_only) {
    std::size_t tab = line.find('\t');
    return CheckSample(line.substr(0, tab),
                       tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
  }
  if (line.starts_with('{')) {
    bool bad = false;
    query::QueryEventPtr e = internal::DecodeJsonLine(tablet, line, bad);
    if (e == nullptr) return {};
    if (bad) return "decoded a line that is no JSON object";
    if (e->QueryID() == 0 || e->QueryID() != ident::IDFromBytes(e->Digest())) {
      return "query id does not match the digest";
    }
    if (e->User().empty()) return "empty user";
    return {};
  }
  std::vector<std::string_view> fields;
  SplitLine(line, fields);
  if (fields.empty()) return "no fields";
  // The fields, with a tab between each two, are the line without its
  // terminator.
  const char* next = line.data();
  for (std::string_view f : fields) {
    if (f.find('\t') != std::string_view::npos) return "a field holds a tab";
    if (f.data() != next) return "the fields are not the line cut at its tabs";
    next = f.data() + f.size() + 1;
  }
  // Fields are views into the line: the last one must stop before the
  // terminator.
  if (line.ends_with('\n') &&
      fields.back().data() + fields.back().size() == line.data() + line.size()) {
    return "the terminator stayed in the last field";
  }
  const Args args(fields.data() + 1, fields.size() - 1);
  query::QueryEventPtr e =
      tablet ? decodeExecuteActionVttablet(args) : decodeExecuteActionVtgate(args);
  if (e == nullptr) return {};
  if (args.size() < (tablet ? 18u : 16u)) return "decoded a short line";
  if (e->QueryID() == 0 || e->QueryID() != ident::IDFromBytes(e->Digest())) {
    return "query id does not match the digest";
  }
  if (e->User().empty()) return "empty user";
  if (e->Error() != "" && e->Error() != "VT_UNSUPPORTED" && e->Error() != "VT_UNKNOWN") {
    return "unknown error code";
  }
  if (!args[0].starts_with(e->Origin())) return "origin is not the start of argument 0";
  if (e->AffectedRows() > 4294967295ULL) return "rows above 32 bits";
  if (e->Duration().count() < 0) return "negative duration";
  if (e->Action() != "query" || !e->Database().empty()) return "fixed fields changed";
  const std::string_view sql = trimQuotesAndSpaces(args[tablet ? 8 : 11], '"');
  const std::string_view bind_vars = args[tablet ? 9 : 12];
  if (e->Text().size() > sql.size() + Count(sql, ":") * bind_vars.size()) {
    return "sample text longer than the line allows";
  }
  return CheckSample(sql, bind_vars);
}

}  // namespace tw::querylog::fuzzing
