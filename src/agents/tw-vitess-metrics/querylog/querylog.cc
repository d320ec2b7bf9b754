#include "agents/tw-vitess-metrics/querylog/querylog.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text/text.h"
#include "core/text/trim.h"
#include "log/log.h"

namespace tw::querylog {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of `n` ASCII digits at `s`; the caller has checked them.
int Digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

bool AllDigits(std::string_view s, std::size_t at, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[at + i])) return false;
  }
  return true;
}

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The zone offset that turns a local wall-clock time (given as seconds as
// if it were UTC) into an instant. Where the clock was set back the wall
// time happens twice: the earlier instant wins. Zone changes fall on whole
// minutes, so one answer per wall-clock minute is kept: log lines come in
// time order and mostly hit it.
struct OffsetCache {
  int64_t minute = std::numeric_limits<int64_t>::min();
  int64_t offset = 0;
  uint64_t generation = 0;
};
std::atomic<uint64_t> g_offset_generation{1};
thread_local OffsetCache g_t_offset_cache;

int64_t LocalOffsetForWall(int64_t wall) {
  const int64_t minute = wall >= 0 ? wall / 60 : (wall - 59) / 60;
  OffsetCache& c = g_t_offset_cache;
  const uint64_t gen = g_offset_generation.load(std::memory_order_relaxed);
  if (c.minute == minute && c.generation == gen) return c.offset;
  const int64_t base = minute * 60;
  // Offsets a day either side cover any zone change near this time.
  const int64_t before = LocalOffsetAt(base - 86400);
  const int64_t after = LocalOffsetAt(base + 86400);
  int64_t best = before;  // in a gap (clock set forward): the offset before it
  bool found = false;
  for (int64_t o : {before, after}) {
    if (LocalOffsetAt(base - o) != o) continue;
    if (!found || base - o < base - best) best = o;
    found = true;
  }
  c = OffsetCache{minute, best, gen};
  return best;
}

}  // namespace

namespace internal {

void ResetLocalTimeCache() { g_offset_generation.fetch_add(1, std::memory_order_relaxed); }

bool ParseEndTime(std::string_view s, sync::TimePoint& out) {
  if (s.size() < 19 || s.size() == 20 || s.size() > 29) return false;
  if (!AllDigits(s, 0, 4) || s[4] != '-' || !AllDigits(s, 5, 2) || s[7] != '-' ||
      !AllDigits(s, 8, 2) || s[10] != ' ' || !AllDigits(s, 11, 2) || s[13] != ':' ||
      !AllDigits(s, 14, 2) || s[16] != ':' || !AllDigits(s, 17, 2)) {
    return false;
  }
  int64_t nanos = 0;
  if (s.size() > 19) {
    if (s[19] != '.' || !AllDigits(s, 20, s.size() - 20)) return false;
    std::size_t n = s.size() - 20;
    nanos = Digits(s, 20, n);
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  const int64_t wall = DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second;
  const int64_t unix_seconds = wall - LocalOffsetForWall(wall);
  // A time point counts nanoseconds in 64 bits: about the years 1678 to 2262.
  if (unix_seconds < -9'223'372'035 || unix_seconds > 9'223'372'035) return false;
  out = sync::TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
  return true;
}

bool ParseDuration(std::string_view s, sync::Duration& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The digits of the mantissa without leading zeros, and how many of all
  // its digits stood after the point.
  std::string digits;
  int64_t frac_len = 0;
  bool any_digit = false, point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      any_digit = true;
      if (point) ++frac_len;
      if (c != '0' || !digits.empty()) digits.push_back(c);
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return false;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Saturates far beyond any field length, so the result stays exact.
      if (exponent < 1'000'000'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  if (digits.empty()) {
    out = sync::Duration(0);
    return true;
  }
  if (negative) return false;
  // nanoseconds = mantissa × 10^(exponent − frac_len + 9), fraction cut.
  const int64_t shift = exponent - frac_len + 9;
  if (shift < 0) {
    if (static_cast<int64_t>(digits.size()) + shift <= 0) {
      out = sync::Duration(0);
      return true;
    }
    digits.resize(static_cast<std::size_t>(static_cast<int64_t>(digits.size()) + shift));
  } else {
    if (static_cast<int64_t>(digits.size()) + shift > 19) return false;
    digits.append(static_cast<std::size_t>(shift), '0');
  }
  if (digits.size() > 19) return false;
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = sync::Duration(static_cast<int64_t>(v));
  return true;
}

bool ParseRowsAffected(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 4294967295ULL) return false;
  }
  out = v;
  return true;
}

std::string_view ClassifyError(std::string_view field) {
  std::string_view text = trimQuotesAndSpaces(field, '"');
  if (text.empty()) return "";
  // Only ASCII letters fold onto the letters of "unsupported".
  static constexpr std::string_view kWord = "unsupported";
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
      ++k;
    }
    if (k == kWord.size()) return "VT_UNSUPPORTED";
  }
  return "VT_UNKNOWN";
}

std::string_view TrimSpace(std::string_view s) { return text::TrimSpace(s); }

std::string FormatArgs(Args args) {
  // A line may be megabytes long; the warning shows enough to find it.
  static constexpr std::size_t kFieldShown = 1024;
  static constexpr std::size_t kFieldsShown = 64;
  std::string out = "[]string{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.append(", ");
    if (i == kFieldsShown) {
      out.append("...");
      break;
    }
    std::string_view f = args[i];
    if (f.size() > kFieldShown) {
      text::AppendQuote(out, f.substr(0, kFieldShown));
      out.append("...");
    } else {
      text::AppendQuote(out, f);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace internal

std::string_view trimQuotesAndSpaces(std::string_view b, char quote) {
  b = TrimBlanks(b);
  if (b.empty() || b.front() != quote) return b;
  if (b.size() == 1) return {};
  b.remove_prefix(1);
  if (b.back() == quote) b.remove_suffix(1);
  return TrimBlanks(b);
}

void SplitLine(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Most fields are a few bytes long, where a search call per field costs
  // more than the search: the tabs of 16 bytes at a time are found at once.
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t start = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, tab)));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      fields.emplace_back(p + start, at - start);
      start = at + 1;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\t') {
      fields.emplace_back(p + start, i - start);
      start = i + 1;
    }
  }
  fields.emplace_back(p + start, n - start);
}

namespace detail {

// The arguments both layouts share, by meaning.
struct LineArgs {
  std::string_view origin;
  std::string_view user;
  std::string_view end_time;
  std::string_view duration;
  std::string_view sql;
  std::string_view bind_vars;
  std::string_view rows_affected;
  std::string_view error;
};

query::QueryEventPtr DecodeLine(const LineArgs& a) {
  EventFields f;
  if (!internal::ParseEndTime(a.end_time, f.timestamp)) {
    log::Debugf("invalid tsEnd {}", text::QuoteASCII(a.end_time));
    return nullptr;
  }
  if (!internal::ParseDuration(a.duration, f.duration)) {
    log::Debugf("invalid duration {}", text::QuoteASCII(a.duration));
    return nullptr;
  }
  std::string_view sql = trimQuotesAndSpaces(a.sql, '"');
  if (!internal::ParseRowsAffected(a.rows_affected, f.rows_affected)) {
    log::Debugf("invalid rowsAffected {}", text::QuoteASCII(a.rows_affected));
    return nullptr;
  }
  f.error_code = internal::ClassifyError(a.error);
  SampleAndDigest sd = buildSampleAndDigest(sql, a.bind_vars);
  f.id = sd.id;
  if (f.id == 0) return nullptr;
  f.origin = a.origin;
  f.user = a.user.empty() ? std::string_view("blank_user") : a.user;
  f.verb = std::move(sd.verb);
  f.text = std::move(sd.text);
  f.digest = std::move(sd.digest);
  f.tags = std::move(sd.tags);
  f.digest_trunc = !sd.complete;
  return std::make_shared<const QueryEvent>(std::move(f));
}

}  // namespace detail

query::QueryEventPtr decodeExecuteActionVtgate(Args args) {
  if (args.size() < 16) {
    log::Warnf("decodeExecuteActionVtgate: {} < 16 args : {}", args.size(),
               internal::FormatArgs(args));
    return nullptr;
  }
  detail::LineArgs a;
  a.origin = args[0];
  a.user = internal::TrimSpace(args[1]);
  if (a.user.empty()) a.user = trimQuotesAndSpaces(args[3], '\'');
  a.end_time = args[5];
  a.duration = args[6];
  a.sql = args[11];
  a.bind_vars = args[12];
  a.rows_affected = args[14];
  a.error = args[15];
  return detail::DecodeLine(a);
}

namespace {

// Where the error text stands on a vttablet line. A transaction id was
// inserted before the response size in release 11, which moved the error
// one place on; later releases only append fields.
std::size_t VttabletErrorArg(Args args) {
  switch (args.size()) {
    case 18:
    case 19:
      return 17;
    case 20:
    case 21:
      return 18;
    default:
      break;
  }
  // A layout this agent does not know: the error is the quoted field of
  // the two places it has held (a transaction id and a response size are
  // bare numbers).
  if (args.size() > 18 && !args[17].starts_with('"') && args[18].starts_with('"')) return 18;
  return 17;
}

}  // namespace

std::string_view LayoutOf(bool tablet, std::size_t nargs) {
  if (tablet) {
    switch (nargs) {
      case 18:
      case 19:
        return "v3-v10";
      case 20:
        return "v11-v22";
      case 21:
        return "v23+";
      default:
        return {};
    }
  }
  switch (nargs) {
    case 16:
    case 17:
      return "v3-v6";
    case 20:
      return "v7-v14";
    case 23:
      return "v15";
    case 21:
      return "v16-v20";
    case 24:
      return "v21-v22";
    case 25:
      return "v23+";
    default:
      return {};
  }
}

query::QueryEventPtr decodeExecuteActionVttablet(Args args) {
  if (args.size() < 18) {
    log::Warnf("decodeExecuteActionVttablet: {} < 18 args : {}", args.size(),
               internal::FormatArgs(args));
    return nullptr;
  }
  detail::LineArgs a;
  a.origin = args[0].substr(0, args[0].find(":/"));
  a.user = trimQuotesAndSpaces(args[3], '\'');
  a.end_time = args[5];
  a.duration = args[6];
  a.sql = args[8];
  a.bind_vars = args[9];
  a.rows_affected = args[15];
  a.error = args[VttabletErrorArg(args)];
  return detail::DecodeLine(a);
}

namespace {

using Decoder = query::QueryEventPtr (*)(Args);

// Whether `action` is known for the process kind; `decoder` is null for
// actions that run no query of their own (transactions, prepares).
bool LookUpAction(bool tablet, std::string_view action, Decoder& decoder) {
  decoder = nullptr;
  if (action == "Execute") {
    decoder = tablet ? &decodeExecuteActionVttablet : &decodeExecuteActionVtgate;
    return true;
  }
  if (action == "StreamExecute" && tablet) {
    decoder = &decodeExecuteActionVttablet;
    return true;
  }
  return action == "Prepare" || action == "Begin" || action == "Commit" || action == "Rollback";
}

// The text of a JSON member: a string as it is, a number as JSON writes
// it; empty when absent or of another type.
std::string MemberText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// Reports the layout of a line whose number of arguments differs from the
// line before; warns once per unknown field count.
void NoteLayout(bool tablet, Args args, std::vector<std::size_t>& warned,
                const LayoutReport& report) {
  // Too short a line is an error of its own, logged by the decoder.
  if (args.size() < (tablet ? 18u : 16u)) return;
  std::string_view known = LayoutOf(tablet, args.size());
  std::string name(known);
  if (known.empty()) {
    name = fmt::format("unknown ({} fields)", args.size() + 1);
    // A bounded list: a stream of ever new counts does not grow it.
    if (warned.size() < 16 &&
        std::find(warned.begin(), warned.end(), args.size()) == warned.end()) {
      warned.push_back(args.size());
      log::Warnf(
          "query log: lines of {} fields match no {} release this agent knows; they are "
          "decoded from the fields every release shares, and their errors or metrics may be "
          "wrong: {}",
          args.size() + 1, tablet ? "vttablet" : "vtgate", internal::FormatArgs(args));
    }
  }
  if (report) report(name);
}

}  // namespace

namespace internal {

// A line of a process started with --querylog-format=json: one object
// whose members carry the fields of the text layouts by name. Its texts
// are quoted as the text layouts quote them, so that a statement digests
// alike in either format. Nothing for other actions or a line that is not
// such an object (which can happen: the process writes some bytes of a
// value as escapes JSON does not have); `bad` says which.
query::QueryEventPtr DecodeJsonLine(bool tablet, std::string_view line, bool& bad) {
  bad = false;
  nlohmann::json obj = nlohmann::json::parse(line, nullptr, false);
  if (!obj.is_object()) {
    bad = true;
    return nullptr;
  }
  Decoder decoder;
  const std::string action = MemberText(obj, "Method");
  if (!LookUpAction(tablet, action, decoder) || decoder == nullptr) return nullptr;
  struct {
    std::string origin, user, end, duration, sql, bind_vars, rows, error;
  } f;
  if (tablet) {
    f.origin = MemberText(obj, "CallInfo");
    f.origin.resize(std::min(f.origin.size(), f.origin.find(":/")));
    f.user = std::string(trimQuotesAndSpaces(MemberText(obj, "Effective Caller"), '\''));
    text::AppendQuote(f.sql, MemberText(obj, "OriginalSQL"));
  } else {
    f.origin = MemberText(obj, "RemoteAddr");
    f.user = std::string(internal::TrimSpace(MemberText(obj, "Username")));
    if (f.user.empty()) {
      f.user = std::string(trimQuotesAndSpaces(MemberText(obj, "Effective Caller"), '\''));
    }
    text::AppendQuote(f.sql, MemberText(obj, "SQL"));
  }
  f.end = MemberText(obj, "End");
  f.duration = MemberText(obj, "TotalTime");
  f.rows = MemberText(obj, "RowsAffected");
  text::AppendQuote(f.error, MemberText(obj, "Error"));
  if (auto bv = obj.find("BindVars"); bv != obj.end()) {
    if (bv->is_string()) {
      text::AppendQuote(f.bind_vars, bv->get<std::string>());
    } else {
      f.bind_vars = bv->dump();
    }
  }
  detail::LineArgs a;
  a.origin = f.origin;
  a.user = f.user;
  a.end_time = f.end;
  a.duration = f.duration;
  a.sql = f.sql;
  a.bind_vars = f.bind_vars;
  a.rows_affected = f.rows;
  a.error = f.error;
  return detail::DecodeLine(a);
}

}  // namespace internal

void parseQuerylogLines(bool tablet, LinesQueue& lines, query::QueryEventQueue& events,
                        LayoutReport report) {
  std::vector<std::string_view> fields;
  // The layout of the last decoded line, by its number of arguments: a
  // change (an upgrade of the watched process) is reported once, and a
  // layout this agent does not know is warned about once per field count.
  std::size_t last_nargs = 0;
  std::vector<std::size_t> warned;
  query::QueryEventBatch out;
  out.reserve(kEventBatchSize);
  auto flush = [&] {
    events.Send(std::move(out));
    out = query::QueryEventBatch();
    out.reserve(kEventBatchSize);
  };
  // Lines of the JSON format count as one layout of their own.
  constexpr std::size_t kJsonLayout = static_cast<std::size_t>(-1);
  bool warned_json = false;
  while (std::optional<LineBatch> batch = lines.Recv()) {
    for (const std::string& line : *batch) {
      if (line.starts_with('{')) {
        if (last_nargs != kJsonLayout) {
          last_nargs = kJsonLayout;
          if (report) report("json");
        }
        bool bad = false;
        query::QueryEventPtr ev = internal::DecodeJsonLine(tablet, line, bad);
        if (bad && !warned_json) {
          warned_json = true;
          const std::string_view shown = line;
          log::Warnf("query log: a line of the JSON format is no JSON object and is dropped, "
                     "as are later ones (logged at debug level): {}",
                     internal::FormatArgs(Args(&shown, 1)));
        } else if (bad) {
          log::Debugf("dropping a query-log line that is no JSON object");
        }
        if (ev == nullptr) continue;
        out.push_back(std::move(ev));
        if (out.size() >= kEventBatchSize) flush();
        continue;
      }
      SplitLine(line, fields);
      const std::string_view action = fields[0];
      const Args args(fields.data() + 1, fields.size() - 1);
      Decoder decoder;
      if (!LookUpAction(tablet, action, decoder)) {
        log::Warnf("ignoring unknown action {}, {} args: {}", text::QuoteASCII(action),
                   args.size(), internal::FormatArgs(args));
        continue;
      }
      if (decoder == nullptr) continue;
      if (args.size() != last_nargs) {
        last_nargs = args.size();
        NoteLayout(tablet, args, warned, report);
      }
      query::QueryEventPtr ev = decoder(args);
      if (ev == nullptr) {
        log::Warnf("unable to decode action {}, {} args: {}", text::QuoteASCII(action),
                   args.size(), internal::FormatArgs(args));
        continue;
      }
      out.push_back(std::move(ev));
      if (out.size() >= kEventBatchSize) flush();
    }
    // A line of many thousand tabs must not keep its field list alive.
    if (fields.capacity() > 4096) std::vector<std::string_view>().swap(fields);
    // The input pauses: hand on what there is rather than hold it back.
    if (!out.empty() && lines.size() == 0) flush();
  }
  if (!out.empty()) flush();
  events.Close();
}

}  // namespace tw::querylog
