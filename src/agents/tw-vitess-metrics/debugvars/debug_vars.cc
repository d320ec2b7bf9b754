/*
 * Turns the Vitess variables page into at most one metrics Sample per tick. getDebugVars fetches
 * the page through the task's request function, normalises it with CheckPage, then SamplePage runs
 * each table of the payloadDesc through the sampling helpers, which share the ending-based kind
 * and scale rules of AddScaled. PassState carries what must survive between passes: the
 * per-category rate lists, the first-pass flag and the query-log drop counters. DecodePage builds
 * the whole page, while DecodeReadVariables scans the top-level object's text with the Skip
 * helpers and builds only the members the description reads.
 */
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "core/json/decode_error.h"
#include "core/json/raw.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tw::debugvars {
namespace {

using telemetry::Sample;

// The value of a JSON number that can make a point: finite and above 0.
std::optional<double> Positive(const Vars& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // !(d > 0) also rejects NaN, so 0, negatives, NaN and infinities all give no point.
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The member `name` of an object, or nullptr.
const Vars* Member(const Vars& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

constexpr std::string_view kTput = ".tput";
constexpr std::string_view kTimeUs = ".time_us";
constexpr std::string_view kTimeUsStar = ".time_us*";

// Adds prefix+metric with the kind and scale its ending selects. Time
// values are nanoseconds (divided by 1000) or, with `millis`, milliseconds
// (multiplied by 1000).
void AddScaled(Sample& sample, std::string_view prefix, std::string_view metric, double v,
               bool millis) {
  uint8_t kind = telemetry::kGauge;
  if (metric.ends_with(kTimeUsStar)) {
    // Example: "buffer_failover.time_us*" with a millisecond sum of 5 is published as
    // "buffer_failover.time_us", kind d, value 5000.
    metric.remove_suffix(1);
    kind = telemetry::kDerive;
    v = millis ? v * 1000 : v / 1000;
  } else if (metric.ends_with(kTimeUs)) {
    v = millis ? v * 1000 : v / 1000;
  } else if (metric.ends_with(kTput)) {
    kind = telemetry::kDerive;
  }
  std::string name;
  name.reserve(prefix.size() + metric.size());
  name.append(prefix).append(metric);
  // Setting a name already present replaces its point, which is how a variable listed under an old
  // and a new name is published once, from the later entry.
  sample.Points.Set(std::move(name), v, kind);
}

std::string Concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

// Go's int64 conversion of a float for the values at hand, kept defined
// for any input.
int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  // 9.2e18 lies just under 2^63 (about 9.22e18), so every value that reaches the cast fits in
  // int64.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Status CheckPage(Vars& vars) {
  if (vars.is_null()) {
    // A JSON null page becomes an empty object, so the pass sees no variables instead of failing.
    vars = Vars::object();
    return Status::Ok();
  }
  if (!vars.is_object()) {
    return Status::Error(
        fmt::format("debug vars page is a JSON {}, not an object", vars.type_name()),
        ErrorKind::kInvalid);
  }
  return Status::Ok();
}

}  // namespace

void sampleMetrics(const Vars& obj, const NameMap& names, std::string_view prefix, Sample& sample) {
  if (!obj.is_object()) return;
  for (const auto& [var, metric] : names) {
    const Vars* v = Member(obj, var);
    if (v == nullptr) continue;
    if (auto d = Positive(*v)) AddScaled(sample, prefix, metric, *d, false);
  }
}

void sampleCountTimeMetrics(std::string_view var, std::string_view prefix, const Vars& vars,
                            Sample& sample) {
  const Vars* obj = Member(vars, var);
  if (obj == nullptr || !obj->is_object()) return;
  // Example: TotalCount 10 and TotalTime 5000000 ns give total_count.tput 10 and
  // total_time.time_us 5000, both kind d.
  if (const Vars* c = Member(*obj, "TotalCount")) {
    if (auto d = Positive(*c))
      sample.Points.Set(Concat(prefix, "total_count.tput"), *d, telemetry::kDerive);
  }
  if (const Vars* t = Member(*obj, "TotalTime")) {
    if (auto d = Positive(*t)) {
      sample.Points.Set(Concat(prefix, "total_time.time_us"), *d / 1000, telemetry::kDerive);
    }
  }
}

void sampleCategorySummaryMetrics(std::string_view var, std::string_view name, const Vars& vars,
                                  Sample& sample) {
  const Vars* obj = Member(vars, var);
  if (obj == nullptr || !obj->is_object()) return;
  double sum = 0;
  for (const auto& item : *obj) {
    // Non-numbers and non-positive members are skipped: {"a": 2, "b": 3, "c": 0, "d": -4} sums to
    // 5.
    if (auto d = Positive(item)) sum += *d;
  }
  // A sum of large finite values can still overflow.
  if (sum > 0 && std::isfinite(sum)) AddScaled(sample, "", name, sum, true);
}

void sampleStatRatesMetrics(std::string_view var, std::string_view prefix, const Vars& vars,
                            Sample& sample, ErrorRate& rates, bool first_pass) {
  const Vars* obj = Member(vars, var);
  if (obj == nullptr || !obj->is_object()) {
    rates.ForgetOthers(var, {});  // every category left the page
    return;
  }
  // One malformed category makes the whole variable suspect: validate first.
  for (const auto& item : *obj) {
    // Returning before ForgetOthers and copyRates leaves every stored list as it was, so the next
    // well-formed page is compared with the lists from before the malformed one.
    if (!item.is_array()) return;
    for (const auto& x : item) {
      if (!x.is_number()) return;
    }
  }
  std::vector<std::string_view> present;
  present.reserve(obj->size());
  for (auto it = obj->begin(); it != obj->end(); ++it) present.push_back(it.key());
  // Dropping lists of categories that left the page keeps the stored state no larger than one
  // page, and a category that returns counts as new.
  rates.ForgetOthers(var, present);
  std::vector<double> list;
  for (const auto& [category, item] : obj->items()) {
    list.clear();
    list.reserve(item.size());
    for (const auto& x : item) list.push_back(x.get<double>());
    // A known category publishes only when its list changed; a new one is stored and publishes
    // unless this is the first pass. Example: "ks" stored as [0, 0.25], then read as [0.25, 0.5],
    // publishes 0.5 × 60 = 30.
    if (rates.has(var, category)) {
      if (rates.equal(var, category, list)) continue;  // no new rate since the last pass
      rates.copyRates(var, category, list);
    } else {
      rates.copyRates(var, category, list);
      if (first_pass) continue;
    }
    if (list.empty()) continue;
    const double r = list.back();
    // The new list is already stored here, so a newest rate of 0 is not published now and, left
    // unchanged, not later either.
    if (!(r > 0) || !std::isfinite(r)) continue;
    std::string component = telemetry::ScrubMetricNameComponent(category);
    if (component.empty()) {
      // A category whose scrubbed name is empty is kept only under ErrorsByKeyspace, as
      // "null_database".
      if (var != "ErrorsByKeyspace") continue;
      component = "null_database";
    }
    std::string name;
    name.reserve(prefix.size() + 1 + component.size());
    name.append(prefix).append(".").append(component);
    sample.Points.Set(std::move(name), r * 60, telemetry::kCounter);
  }
}

void SamplePage(const Vars& vars, const payloadDesc& desc, PassState& state, Sample& sample) {
  sampleMetrics(vars, desc.rootDesc, kMetricPrefix, sample);
  std::string prefix(kMetricPrefix);
  const std::size_t base = prefix.size();
  for (const auto& [var, metric] : desc.countTimeOps) {
    // One buffer serves every name: it is cut back to "host.status." before each table entry
    // appends its own part.
    prefix.resize(base);
    prefix.append(metric);
    sampleCountTimeMetrics(var, prefix, vars, sample);
  }
  for (const auto& [var, metric] : desc.literalCategoryTotalOps) {
    prefix.resize(base);
    prefix.append(metric);
    sampleCategorySummaryMetrics(var, prefix, vars, sample);
  }
  if (const Vars* mem = Member(vars, "memstats"); mem != nullptr && mem->is_object()) {
    prefix.resize(base);
    prefix.append("memstats.");
    sampleMetrics(*mem, desc.memstatsDesc, prefix, sample);
  }
  for (const auto& [var, metric] : desc.stateRates) {
    prefix.resize(base);
    prefix.append(metric);
    sampleStatRatesMetrics(var, prefix, vars, sample, state.rates, state.first_pass);
  }
}

void SampleQuerylogDrops(const Vars& vars, std::string_view key, sync::TimePoint t,
                         PassState& state, Sample& sample,
                         const std::function<void(const std::string&)>& warn) {
  const Vars* obj = Member(vars, kQuerylogDropsVar);
  const Vars* v = obj != nullptr ? Member(*obj, key) : nullptr;
  // The key appears with the first drop.
  double n = 0;
  if (v != nullptr) {
    // The key is absent until the first drop, so absence, like a non-positive value, counts as 0.
    if (auto d = Positive(*v)) n = *d;
  }
  if (n > 0) sample.Points.Set(std::string(kQuerylogDropsMetric), n, telemetry::kDerive);
  // A lower count: the process restarted and counts from zero again.
  if (state.querylog_drops >= 0) {
    state.querylog_drops_unwarned += n >= state.querylog_drops ? n - state.querylog_drops : n;
  }
  state.querylog_drops = n;
  // Drops seen within a minute of the last warning stay counted and go out with the next one; e.g.
  // +10 at 110 after a warning at 101 waits until 171.
  if (state.querylog_drops_unwarned <= 0 || t < state.next_drop_warning) return;
  const std::string line = fmt::format(
      "query log: the watched process dropped {} lines for its slow readers of {}; the query "
      "metrics miss them (the agent reads too slowly, or another reader does; the process's "
      "--querylog-buffer-size sets the room it keeps for a reader)",
      Truncate(state.querylog_drops_unwarned), key);
  if (warn) {
    warn(line);
  } else {
    log::Warnf("{}", line);
  }
  state.querylog_drops_unwarned = 0;
  state.next_drop_warning = t + kQuerylogDropsWarnEvery;
}

LoopEnd getDebugVars(const VarsTask& task, const payloadDesc& desc,
                     sync::Chan<sync::TimePoint>& ticks, sync::Chan<Sample>& samples) {
  // Preconditions: a missing request function, or a missing restart hook when an uptime check is
  // set, ends the call with Failure before any tick is read.
  if (!task.json_request) throw Failure("getDebugVars: no endpoint client");
  if (!desc.uptimeCheckMetric.empty() && !task.significant_change) {
    throw Failure("getDebugVars: no significant-change restart");
  }
  explogger::ExpLoggerState errors(
      10, task.error_logger ? task.error_logger : explogger::WarnLogger(), "getDebugVars:");
  const auto checkin_ok = [&] { task.health->Ok(); };
  const auto checkin_error = [&] { task.health->Error(""); };
  PassState state;
  double last_watched = 0;
  const std::string path(kVarsPath);

  // A closed tick queue ends the loop with kTicksClosed.
  while (auto t = ticks.Recv()) {
    Vars vars = Vars::object();
    Status st = task.json_request(path, vars);
    if (st.ok()) st = CheckPage(vars);
    // A failed read reports an error check-in, sends nothing and leaves first_pass set, so the
    // next successful read still only primes the rate lists.
    if (!errors.VerifyNoError(*t, st)) {
      checkin_error();
      continue;
    }

    Sample sample;
    sample.Host = task.host_id;
    sample.Timestamp = ts::FromTime(*t);
    SamplePage(vars, desc, state, sample);
    if (task.follows_querylog && !desc.querylog_drops_key.empty()) {
      SampleQuerylogDrops(vars, desc.querylog_drops_key, *t, state, sample, task.drop_warning);
    }

    if (!desc.uptimeCheckMetric.empty()) {
      const telemetry::Specimen* p = sample.Points.Find(desc.uptimeCheckMetric);
      // An absent counter reads as 0: it neither starts a restart nor lowers last_watched.
      // Example: 5, 1000, absent, 1000, 3 restarts with "decreased from 1000 to 3".
      const double v = p != nullptr ? p->Value : 0;
      if (p != nullptr && v < last_watched) {
        const std::string reason = fmt::format("{} decreased from {} to {}", desc.uptimeCheckMetric,
                                               Truncate(last_watched), Truncate(v));
        task.significant_change(reason);
        // The decreasing read is not sent and no further tick is read.
        return LoopEnd::kSignificantChange;
      }
      if (v >= last_watched) last_watched = v;
    }

    if (!sample.Points.empty()) {
      // Send returns false only once the sample queue is closed; an empty sample is never sent and
      // counts as an error check-in.
      if (!samples.Send(std::move(sample))) return LoopEnd::kSamplesClosed;
      checkin_ok();
    } else {
      checkin_error();
    }
    // Any successful read ends the first pass, even one that produced no point.
    state.first_pass = false;
  }
  return LoopEnd::kTicksClosed;
}

Status DecodePage(std::string_view body, Vars& out) {
  try {
    out = Vars::parse(body);
  } catch (const Vars::exception& e) {
    // On failure `out` is reset, so callers always hold an object.
    out = Vars::object();
    return Status::Error(fmt::format("decoding debug vars: {}", json::DecodeErrorText(e)), ErrorKind::kInvalid);
  }
  Status st = CheckPage(out);
  if (!st.ok()) out = Vars::object();
  return st;
}

namespace {

// Every number read as a double, whatever its spelling.
bool NumbersAsDoubles(int, Vars::parse_event_t event, Vars& parsed) {
  // Each number becomes a double, matching the endpoint client's decode, which reads numbers as
  // 64-bit floats.
  if (event == Vars::parse_event_t::value && parsed.is_number()) parsed = parsed.get<double>();
  return true;
}

Status ParseValue(std::string_view text, Vars& out) {
  try {
    out = Vars::parse(text, NumbersAsDoubles);
  } catch (const Vars::exception& e) {
    return Status::Error(json::DecodeErrorText(e), ErrorKind::kInvalid);
  }
  return Status::Ok();
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && IsJsonSpace(t[i])) ++i;
  return i;
}

// The skips below run on text already checked to be one well-formed JSON
// value, so they only track strings and nesting; each stays within `t`.

// Past the string literal that opens at t[i].
std::size_t SkipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // A backslash skips the next character, so an escaped quote does not end the string; an
      // unterminated string runs to the end of `t`.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the value that starts at t[i].
std::size_t SkipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsJsonSpace(t[i])) ++i;
    return i;
  }
  // Both bracket kinds share one depth count, which works because the text is well-formed; strings
  // are skipped whole so brackets inside them are not counted.
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = SkipString(t, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return t.size();
}

std::unordered_set<std::string_view> ReadNames(const payloadDesc& desc) {
  // "memstats" and the drops variable are always kept because SamplePage and SampleQuerylogDrops
  // read them outside the name tables.
  std::unordered_set<std::string_view> names = {"memstats", kQuerylogDropsVar};
  for (const NameMap* m : {&desc.rootDesc, &desc.countTimeOps, &desc.literalCategoryTotalOps,
                           &desc.stateRates}) {
    for (const auto& [var, metric] : *m) names.insert(var);
  }
  return names;
}

}  // namespace

Status DecodeReadVariables(std::string_view body, const payloadDesc& desc, Vars& out) {
  out = Vars::object();
  Result<std::size_t> len = json::FirstValueLength(body);
  if (!len.ok()) return len.status();
  // Only the first JSON value is scanned; anything after it is ignored.
  const std::string_view t = body.substr(0, *len);
  std::size_t i = SkipSpace(t, 0);
  // A first value that is not an object gets the whole-page treatment: null reads as an empty page
  // and an array fails CheckPage.
  if (i >= t.size() || t[i] != '{') {
    Status st = ParseValue(t, out);
    if (st.ok()) st = CheckPage(out);
    if (!st.ok()) out = Vars::object();
    return st;
  }
  // The set holds views into desc's strings and the constants, which outlive this call.
  const std::unordered_set<std::string_view> wanted = ReadNames(desc);
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t key_end = SkipString(t, i);
    // The view excludes both quotes: key_end is one past the closing quote.
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    Vars escaped;
    if (key.find('\\') != std::string_view::npos) {
      // A name with escapes: JSON decodes it.
      if (Status st = ParseValue(t.substr(i, key_end - i), escaped); !st.ok()) {
        out = Vars::object();
        return st;
      }
      // `key` now views the string inside `escaped`, which lives until the end of this iteration,
      // past the last use of `key`.
      key = escaped.get_ref<const std::string&>();
    }
    // Skips the space before the colon, the colon itself and the space after it.
    i = SkipSpace(t, SkipSpace(t, key_end) + 1);  // past ':'
    const std::size_t value_end = SkipValue(t, i);
    if (wanted.contains(key)) {
      Vars value;
      if (Status st = ParseValue(t.substr(i, value_end - i), value); !st.ok()) {
        out = Vars::object();
        return st;
      }
      // A repeated name keeps its last value, as a whole-page decode does.
      out[std::string(key)] = std::move(value);
    }
    i = SkipSpace(t, value_end);
    // After a comma the next name is expected; any other character, normally the closing brace,
    // ends the loop.
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return Status::Ok();
}

}  // namespace tw::debugvars
