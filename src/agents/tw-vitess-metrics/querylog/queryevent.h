// The query event this agent builds from one query-log line, and the
// turning of a logged SQL text and its bind variables into a sample text
// and a digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"

namespace tw::querylog {

// What a decoder knows about one execution. Fields the query log never
// carries (database, connection id, action, rows examined, lock time) are
// absent and read as empty or zero.
struct EventFields {
  uint64_t id = 0;
  std::string origin;
  std::string user;
  std::string verb;
  std::string text;
  std::string digest;
  std::string error_code;
  std::vector<query::Tag> tags;
  uint64_t rows_affected = 0;
  sync::Duration duration{0};
  sync::TimePoint timestamp{};
  bool digest_trunc = false;
};

// Built once by a decoder and never changed afterwards, so that the
// statistics and sampling tasks can share it without locks.
class QueryEvent final : public query::QueryEvent {
 public:
  explicit QueryEvent(EventFields f) : f_(std::move(f)) {}

  const std::string& Action() const override;
  const std::string& Database() const override { return Empty(); }
  sync::Duration Duration() const override { return f_.duration; }
  const std::string& Error() const override { return f_.error_code; }
  bool IsCursorOp() const override { return false; }
  const std::string& Origin() const override { return f_.origin; }
  uint64_t QueryID() const override { return f_.id; }
  const std::vector<query::Tag>& Tags() const override { return f_.tags; }
  const std::string& Text() const override { return f_.text; }
  bool TextIsEmpty() const override { return f_.text.empty(); }
  sync::TimePoint Timestamp() const override { return f_.timestamp; }
  const std::string& User() const override { return f_.user; }
  uint32_t Warnings() const override { return 0; }

  uint64_t AffectedRows() const override { return f_.rows_affected; }
  const std::string& ApplicationName() const override { return Empty(); }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return Empty(); }
  const std::string& Digest() const override { return f_.digest; }
  bool DigestIsTruncated() const override { return f_.digest_trunc; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  sync::Duration LockTime() const override { return sync::Duration{0}; }
  bool NoIndexFlag() const override { return false; }
  uint64_t SentRows() const override { return 0; }
  // Slow means at least one second.
  bool SlowQueryFlag() const override { return f_.duration.count() > 999'999'999; }
  const std::string& TextEmptyReason() const override { return Empty(); }
  const std::string& Verb() const override { return f_.verb; }

 private:
  static const std::string& Empty();
  EventFields f_;
};

struct SampleAndDigest {
  std::string text;    // the SQL text with the logged values in place
  std::string digest;  // the SQL text with "?" in place, normalised
  std::string verb;
  std::vector<query::Tag> tags;
  uint64_t id = 0;  // the query id: ident::IDFromBytes of the digest
  // False when the sample text still holds placeholders whose values the
  // bind variables did not give.
  bool complete = true;
};

// In a logged SQL text every literal is a placeholder: ":vtg<N>", or from
// release 16 ":<column>", from release 17 followed by a type comment
// (":id /* INT64 */"). The bind variables field holds the values, as
// "map[vtg1:type:INT64 value:\"5\"  ... ]" up to release 19 and as
// {"vtg1": {"type": "INT64", "value": 5}, ...} from release 20. The digest
// is taken with "?" for each placeholder and without the type comments, so
// a statement digests alike whichever release logged it; the sample text
// gets the values as written. Digests with the process-wide flags.
SampleAndDigest buildSampleAndDigest(std::string_view sql, std::string_view bind_vars);

}  // namespace tw::querylog
