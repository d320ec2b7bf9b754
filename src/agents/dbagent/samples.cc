/*
 * Handles each query event in three steps: its digest is queued with the digest service, a CSV row
 * is appended to the query log for each digest newly queued, and events the sampling chain picks
 * become query samples offered to the sample queue. SampleStats builds the chain once and hands
 * every non-null event of each batch to a single worker. The worker opens the query log in append
 * mode when it is built and closes it in its destructor.
 */
#include "agents/dbagent/samples.h"

#include <cerrno>
#include <cstring>

#include "core/text/text.h"
#include "log/log.h"

namespace tw::dbagent {
namespace {

// A field is written bare unless it holds a comma, quote, CR or LF; otherwise it is wrapped in
// quotes with each quote doubled, so a"b becomes "a""b".
void AppendCsvField(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += f;
    return;
  }
  out += '"';
  for (char ch : f) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

// Whole seconds and the remainder are converted apart, which keeps the whole part exact in the
// double.
double Seconds(sync::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

// Row layout: formatted time, decimal query id (never needs quoting), digest, text, then a
// newline.
std::string QueryLogRow(const query::QueryEvent& e) {
  std::string row;
  AppendCsvField(row, text::FormatTime(e.Timestamp()));
  row += ',';
  row += std::to_string(e.QueryID());
  row += ',';
  AppendCsvField(row, e.Digest());
  row += ',';
  AppendCsvField(row, e.Text());
  row += '\n';
  return row;
}

SampleStatsWorker::SampleStatsWorker(SampleStatsConfig c, filter::FilterChain chain)
    : c_(std::move(c)), chain_(std::move(chain)) {
  if (!c_.query_log.empty()) {
    log_ = std::fopen(c_.query_log.c_str(), "a");
    // Failing to open only warns; `log_` stays null and LogQuery is then never called.
    if (!log_) log::Warnf("Couldn't open query log {}: {}", c_.query_log, std::strerror(errno));
  }
}

SampleStatsWorker::~SampleStatsWorker() {
  if (log_) std::fclose(log_);
}

void SampleStatsWorker::LogQuery(const query::QueryEvent& e) {
  const std::string row = QueryLogRow(e);
  // Rows are rare (a new family each), so each one reaches the file at once.
  if (std::fwrite(row.data(), 1, row.size(), log_) != row.size() || std::fflush(log_) != 0) {
    // A short write or a failed flush drops that row and is logged only at debug level.
    log::Debugf("Couldn't log query {}", e.QueryID());
  }
}

void SampleStatsWorker::Handle(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;

  // Digests are queued only when a digest queue is set, the digest is non-empty and this is not a
  // dry run; only a kQueued result writes a log row, so each row marks a digest that was newly
  // queued.
  if (c_.digests && !e.Digest().empty() && !c_.dry_run) {
    const auto st = c_.digests->QueueQueryDigest(e.QueryID(), 0, "", e.Digest());
    switch (st) {
      case queries::QueueStatus::kQueued:
        if (log_) LogQuery(e);
        break;
      case queries::QueueStatus::kNotQueued:
      case queries::QueueStatus::kQueueFull:
        break;
      default:
        log::Debugln("Unknown status queueing digest:", static_cast<int>(st));
    }
  }

  if (!c_.samples) return;
  const filter::Result r = chain_.Check(c_.clock->Now(), e);
  if (r.Drop() || !r.Sample()) return;
  const uint64_t id = e.QueryID();
  // Query id 0 is never sampled.
  if (id == 0) return;

  std::string_view text = e.Text();
  bool truncated = false;
  // Important queries have their own length limit, and a negative limit counts as 0, so any
  // non-empty text is cut to nothing and marked truncated.
  const auto max_len = static_cast<std::size_t>(
      std::max<int64_t>(0, r.Important() ? c_.max_important_sample_length : c_.max_sample_length));
  if (text.size() > max_len) {
    text = text.substr(0, max_len);
    truncated = true;
    if (r.Important()) {
      log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id,
                  e.Action());
    } else {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id,
                  e.Action());
    }
  } else {
    log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", id,
                e.Action(), text::Quote(e.Database()), text.size(), e.Warnings() != 0,
                !e.Error().empty(), e.Tags().size());
  }

  apiclient::QuerySample s;
  s.Query = id;
  s.Database = e.Database();
  s.User = e.User();
  s.Origin = e.Origin();
  s.ApplicationName = e.ApplicationName();
  s.Host = c_.host_id;
  // Whole seconds since the epoch, narrowed to 32 bits.
  s.Ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  s.Latency = Seconds(e.Duration());
  s.SampleError = e.Error();
  s.SampleWarnings = e.Warnings();
  s.Text = std::string(text);
  s.TextEmptyReason = e.TextEmptyReason();
  s.Truncated = truncated;
  s.ConnectionId = e.ConnectionId();
  // Plan and internal data are attached only when the event's dynamic type offers them; an empty
  // plan leaves the field unset.
  if (auto* p = dynamic_cast<const QueryEventWithPlan*>(&e)) {
    if (std::string plan = p->Plan(); !plan.empty()) s.Plan = std::move(plan);
  }
  if (auto* in = dynamic_cast<const QueryEventInternal*>(&e)) {
    if (auto m = in->Internal()) s.Internal = std::move(*m);
  }
  // TrySend never waits: when the queue is full the sample is dropped with a debug line.
  if (!c_.samples->TrySend(std::move(s))) {
    log::Debugf("unable to send sample for {:016x}/{}", id, e.Action());
  }
}

void SampleStats(SampleStatsConfig c, query::QueryEventQueue& events) {
  auto chain = filter::NewSamplingChain(c.chain, c.random ? *c.random : filter::ProcessRandom());
  // A bad chain configuration is fatal before any event is read; `c.random` overrides the
  // process-wide random source.
  if (!chain.ok()) log::Fatalf("{}", chain.status().message());
  SampleStatsWorker w(std::move(c), std::move(*chain));
  // Runs until Recv returns no batch; null events inside a batch are skipped.
  while (auto batch = events.Recv()) {
    for (const auto& e : *batch) {
      if (e) w.Handle(*e);
    }
  }
}

}  // namespace tw::dbagent
