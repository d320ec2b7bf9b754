/*
 * tryGetSample takes one sample without waiting and applies the delivery rules in order, dropping
 * the sample or rewriting its text in place. SendQuerySamplesToAPI, once per tick, drains the
 * queue through tryGetSample into a batch. It hands that batch to preProcessSecGwSamples when a
 * gateway is set, posts it, and logs totals about every 60 ticks.
 */
#include "agents/metricagent/samples.h"

#include "core/digest/digest.h"
#include "log/log.h"

namespace tw::metricagent {
namespace {

void ClearText(apiclient::QuerySample& s, const char* reason, bool keep_earlier_reason = false) {
  s.Text = std::string();
  // With keep_earlier_reason, a reason the sample already carries survives, and the new reason
  // only fills a blank one.
  if (!keep_earlier_reason || s.TextEmptyReason.empty()) s.TextEmptyReason = reason;
  s.Truncated = false;
}

void RestrictToComments(apiclient::QuerySample& s, const SampleRules& rules) {
  const std::string comments =
      digest::Digest(s.Text.value_or(std::string()), digest::kCollectComments).comments;
  // The comments replace the whole text, so a truncation mark from the old text no longer applies.
  s.Truncated = false;
  if (comments.empty()) {
    ClearText(s, "comments-empty");
    return;
  }
  if (!rules.comment_pattern) {
    s.Text = comments;
    return;
  }
  re2::StringPiece match;
  // One submatch is requested, so `match` is the whole matched span. An empty match counts as a
  // mismatch.
  if (!rules.comment_pattern->Match(comments, 0, comments.size(), RE2::UNANCHORED, &match, 1) ||
      match.empty()) {
    ClearText(s, "comments-mismatch");
    return;
  }
  std::string text(match.data(), match.size());
  if (text.rfind("/*", 0) != 0) text.insert(0, "/* ");
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "*/") != 0) text += " */";
  s.Text = std::move(text);
}

}  // namespace

TakenSample tryGetSample(QuerySampleQueue& q, const SampleRules& rules) {
  auto got = q.TryRecv();
  // An empty queue returns more=false, which ends the drain, and open=false once the queue is
  // closed.
  if (!got) return {std::nullopt, !q.closed(), false};
  apiclient::QuerySample& s = *got;
  // Text enabled at run time overrides both --disable-sampling and --disable-sampling-text.
  const bool dyn = rules.dyn_sample_text && rules.dyn_sample_text->load();
  const std::string_view text = s.Text ? std::string_view(*s.Text) : std::string_view();
  // A dropped sample still returns more=true, so the drain goes on to the next one.
  if (rules.disable_sampling && !dyn) return {std::nullopt, true, true};
  if (rules.pattern && !rules.pattern->CanSample(text)) return {std::nullopt, true, true};
  if (rules.disable_sampling_text && !dyn &&
      !(rules.text_whitelisted && rules.text_whitelisted(s.Query))) {
    ClearText(s, "text-disabled");
    return {std::move(got), true, true};
  }
  if (text.empty() || text == "/**/") {
    ClearText(s, "text-empty", /*keepEarlierReason=*/true);
    return {std::move(got), true, true};
  }
  if (rules.comments_only) RestrictToComments(s, rules);
  return {std::move(got), true, true};
}

void preProcessSecGwSamples(std::vector<apiclient::QuerySample>& batch, GatewayQueries* gateway) {
  if (!gateway) return;
  std::vector<GatewaySample> moved;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    apiclient::QuerySample& s = batch[i];
    GatewaySample g;
    bool any = false;
    // The text is emptied rather than reset, while the plan and the plan error are removed.
    // `where` maps each moved entry back to its index in the batch.
    if (s.Text && !s.Text->empty()) {
      g.text = std::move(*s.Text);
      s.Text = std::string();
      any = true;
    }
    if (s.Plan && !s.Plan->empty()) {
      g.plan = std::move(*s.Plan);
      s.Plan.reset();
      any = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.planErrMsg = s.ExplainError->Message;
      s.ExplainError.reset();
      any = true;
    }
    if (any) {
      moved.push_back(std::move(g));
      where.push_back(i);
    }
  }
  if (moved.empty()) return;
  auto hashes = gateway->SaveSamples(moved);
  // A wrong count is also treated as failure, because the hashes would no longer line up with
  // `where`.
  if (!hashes.ok() || hashes->size() != moved.size()) {
    // The texts stay stripped: a gateway failure never sends them to the API.
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", moved.size(), hashes.ok() ? hashes->size() : 0,
               hashes.ok() ? std::string("<nil>") : hashes.status().message());
    return;
  }
  for (std::size_t k = 0; k < where.size(); ++k) {
    // For example, a sample whose hash is h gets the text "TWSG:h".
    batch[where[k]].Text = kGatewayMarker + (*hashes)[k];
  }
}

void SendQuerySamplesToAPI(QuerySampleQueue& samples, sync::Chan<polytick::Tick>& ticks,
                           health::Reporter* st, const SampleRules& rules, SamplesApi& api) {
  int ticks_since = 0;
  uint64_t sent = 0, bundles = 0;
  bool last = false;
  while (!last) {
    // A closed tick queue still allows this cycle to drain and post, and the loop then stops.
    if (!ticks.Recv()) last = true;  // ticker stopped: one more cycle
    std::vector<apiclient::QuerySample> batch;
    for (;;) {
      TakenSample t = tryGetSample(samples, rules);
      if (t.sample) batch.push_back(std::move(*t.sample));
      // A closed sample queue still lets this cycle post what it has already gathered.
      if (!t.open) {
        log::Print("Samples channel closed, exiting SendQuerySamplesToAPI");
        last = true;
      }
      if (!t.more) break;
    }
    if (!batch.empty()) {
      preProcessSecGwSamples(batch, rules.gateway);
      if (Status s = api.PostSamples(batch); !s.ok()) {
        if (st) st->Error("");
        log::Warnf("error sending {} samples to API: {}", batch.size(), s.message());
      } else {
        if (st) st->Ok();
        sent += batch.size();
        ++bundles;
      }
    }
    // The totals are logged on every 60th cycle and on the last one; the counters are reset either
    // way.
    if (!last && ticks_since < 59) {
      ++ticks_since;
      continue;
    }
    if (sent != 0) {
      log::Printf("sent {} query samples ({} bundles) to API", sent, bundles);
      bundles = 0;
    }
    ticks_since = 0;
    sent = 0;
  }
}

}  // namespace tw::metricagent
