/*
 * Runs the external vtctl and vtexplain programs under time and output limits, decides which query
 * families may be planned, and wraps planner output in the plan envelope. Planner keeps a
 * last-failure sketch keyed by family XOR database, so a failing pair waits an hour before it is
 * tried again. Fitness keeps two membership sketches, so each family's verdict, computed once from
 * its digest, is reused. WrapPlan decodes and re-encodes through gojson to get Go's layout.
 */
#include "agents/tw-vitess-metrics/explain/explain.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agents/tw-vitess-metrics/explain/gojson.h"
#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "core/ident/ident.h"
#include "core/json/decode_error.h"
#include "core/os/process.h"
#include "log/log.h"

namespace tw::vitessexplain {
namespace {

// "[a b c]": how the vtctl words appear in the debug line.
std::string Bracketed(const std::vector<std::string>& words) {
  // Joins the words with single spaces: {"a","b"} gives "[a b]", and an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out + "]";
}

// Whole seconds since the epoch, cut to 32 bits to fit the LastSeen32 sketch.
std::uint32_t NowSeconds(sync::Clock& clock) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

// The keyword must stand alone as a word of the digest: the classes exclude
// what can be part of a word or a placeholder.
const RE2& InsertSelect() {
  // Matches "insert into t select ?" but not "insert into t values (?)": select must be preceded
  // by something and stand between non-word characters.
  static const RE2 kRe(".+[^0-9a-z_?$~`]select[^0-9a-z_?$~`]");
  return kRe;
}
const RE2& SelectFrom() {
  // A select is fit only when a standalone "from" follows it, so "select ?" reading no table is
  // not.
  static const RE2 kRe("^select.+[^0-9a-z_?$~`]from[^0-9a-z_?$~`]");
  return kRe;
}

}  // namespace

Result<std::string> sendCmdToVTClient(const std::string& vtctl,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  log::Debugf("Executing vtctl. Command:{}", Bracketed(args));
  os::RunLimits limits;
  limits.timeout = limit;
  limits.max_stdout = kMaxVtctlOutput;
  // Standard error is collected so that a failure message can carry it after " : ".
  limits.collect_stderr = true;
  os::RunOutput partial;
  auto ran = os::RunProgram(vtctl, args, limits, &partial);
  if (!ran.ok()) {
    // The failure keeps the run's error kind, so a timeout stays kTimeout.
    return Status::Error(
        fmt::format("Error executing vtctl: {} : {}", ran.status().message(), partial.err),
        ran.status().kind());
  }
  return std::move(ran->out);
}

Result<std::string> Planner::explainQuery(std::uint64_t id, const std::string& sql,
                                          const std::string& db) {
  const std::uint32_t now = NowSeconds(clock_);
  // For null_database the key is the family id alone; otherwise distinct pairs can share an entry
  // when their XORs agree.
  const std::uint64_t key = id ^ (db == kNullDatabase ? 0 : ident::IDFromString(db));
  const std::uint32_t failed_at = failed_.Lookup(key);
  // A stored 0 means no entry. The comparison is done in signed 64-bit so that now - 3600 cannot
  // wrap. For example, with a failure at 1000, now 4599 gives 1000 > 999 and the call is blocked;
  // now 4600 gives 1000 > 1000, which is false, so vtexplain runs again.
  if (failed_at != 0 && static_cast<std::int64_t>(failed_at) > std::int64_t{now} - 3600) {
    return Status::Error(kBlacklisted);
  }
  log::Debugf("explainQuery {}", sql);
  os::RunLimits limits;
  limits.timeout = limit_;
  limits.max_stdout = kMaxPlanOutput;
  // The SQL is its own argument word, handed to the program without any shell.
  auto ran = os::RunProgram(
      setup_.vtexplain,
      {"-output-mode", "json", "-vschema", setup_.vschema, "-schema", setup_.schema, "-sql", sql},
      limits);
  if (!ran.ok()) {
    // Only failures are recorded; a success leaves the sketch untouched.
    failed_.Update(key, now);
    return ran.status();
  }
  log::Debugf("vtexplain output: {}", ran->out);
  return std::move(ran->out);
}

// Both sketches get the same slot count; the first creation error is returned.
Result<Fitness> Fitness::New(std::uint64_t slots) {
  auto yes = sketch::Set::New(slots);
  if (!yes.ok()) return yes.status();
  auto no = sketch::Set::New(slots);
  if (!no.ok()) return no.status();
  return Fitness(std::move(*yes), std::move(*no));
}

bool Fitness::canExplain(std::string_view text, std::uint64_t id) {
  // Id 0 is neither judged nor stored.
  if (id == 0) return false;
  // Cached verdicts are checked first, the yes set before the no set; a hit records the id again
  // in its set.
  if (explainable_.Lookup(id) == sketch::kDefinitelySeen) {
    explainable_.Update(id);
    return true;
  }
  if (not_.Lookup(id) == sketch::kDefinitelySeen) {
    not_.Update(id);
    return false;
  }
  const digest::DigestResult d =
      digest::Digest(std::string(text), digest::ProcessFlags() | digest::kNoLengthLimit);
  bool fit = false;
  // A truncated digest, or one holding ';' (several statements), is never fit.
  if (!d.truncated && d.digest.find(';') == std::string::npos) {
    if (d.verb == "delete" || d.verb == "update") {
      fit = true;
    } else if (d.verb == "insert") {
      fit = RE2::PartialMatch(d.digest, InsertSelect());
    } else if (d.verb == "select") {
      fit = RE2::PartialMatch(d.digest, SelectFrom());
    }
  }
  (fit ? explainable_ : not_).Update(id);
  return fit;
}

Result<std::string> WrapPlan(std::string_view output) {
  auto list = DecodeGoJSON(output);
  if (!list.ok()) return Status::Error("json.Unmarshal() error: " + list.status().message());
  // The error text mimics Go's type error, for example "cannot unmarshal object into Go value of
  // type []interface {}".
  if (!list->is_array()) {
    return Status::Error(fmt::format(
        "json.Unmarshal() error: json: cannot unmarshal {} into Go value of type []interface {{}}",
        GoTypeWord(*list)));
  }
  // Members are written in byte order of their names, so "ExplainType" precedes "query_block" in
  // the text.
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped["ExplainType"] = "vitess/json/1";
  wrapped["query_block"] = std::move(*list);
  auto text = EncodeGoJSON(wrapped);
  if (!text.ok()) return Status::Error("json.Marshal() error: " + text.status().message());
  if (text->empty()) return Status::Error("json.Marshal() error: empty output");
  return std::move(*text);
}

}  // namespace tw::vitessexplain
