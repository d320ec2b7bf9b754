// The query log of the watched process: the streamed page "/debug/querylog"
// writes one tab-separated line per finished request. The reader keeps that
// stream open and queues whole lines; the parser decodes the lines of
// query-executing actions into query events, in log order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/tw-vitess-metrics/querylog/queryevent.h"
#include "core/errors/errors.h"
#include "core/sync/chan.h"

namespace tw::vitess {
class vitessDB;
}

namespace tw::querylog {

inline constexpr std::string_view kQuerylogPath = "/debug/querylog";
// Every stream is cut and reopened after this long at the latest.
inline constexpr std::chrono::milliseconds kStreamTimeout = std::chrono::minutes(10);

// Lines travel from the reader to the parser in batches, so that a busy log
// does not cost a thread wake-up per line. A batch is sent when it is full
// and whenever no further line is waiting on the stream. Each line keeps
// its terminating newline.
using LineBatch = std::vector<std::string>;
using LinesQueue = sync::Chan<LineBatch>;
inline constexpr std::size_t kLineBatchLines = 250;
// A batch is also sent once it holds this many bytes.
inline constexpr std::size_t kLineBatchBytes = 1 << 20;
// Together about 1000 lines wait between the reader and the parser.
inline constexpr std::size_t kLinesQueueCapacity = 4;
// A batch waits this long for more lines when the stream pauses, and is
// sent at the latest when its first line is this old: a trickle of lines
// then costs one hand-off per tenth of a second rather than one per line:
// each hand-off wakes the parser, the splitter and the statistics tasks,
// which cost a 1,000-lines/s log three times the CPU at 2 and 10 ms. The
// metrics wait for the next log second anyway.
inline constexpr std::chrono::milliseconds kLineBatchLinger{20};
inline constexpr std::chrono::milliseconds kLineBatchMaxAge{100};
// Longer lines are dropped whole: the memory between reader and parser
// stays bounded whatever the stream sends.
inline constexpr std::size_t kMaxLineBytes = 8 << 20;

// Events travel to the splitter in batches of at most this many.
inline constexpr std::size_t kEventBatchSize = 256;

// Streams the query log into `lines` until the stream fails with anything
// but the client's overall time-out (then it is reopened at once) or the
// queue is closed. Partial lines are never delivered. Sets the client's
// time-out to `timeout`. Returns only with an error.
Status fetchQuerylogLines(vitess::vitessDB& db, LinesQueue& lines,
                          std::chrono::milliseconds timeout = kStreamTimeout);

// Told the layout of the query lines whenever it changes: the release
// range (LayoutOf) or "unknown (<N> fields)".
using LayoutReport = std::function<void(const std::string& layout)>;

// Decodes every line of `lines` (vttablet layout when `tablet`) and sends
// the events to `events`, in order, until `lines` is closed and drained;
// then closes `events`. Undecodable lines are logged and dropped. The
// layout of each release is told by the line's number of fields; a line
// of a layout this agent does not know is decoded from the fields every
// release shares, warned about once per field count and reported. Lines
// of the JSON format (--querylog-format=json, "{...}") are decoded by
// member name and reported as the layout "json".
void parseQuerylogLines(bool tablet, LinesQueue& lines, query::QueryEventQueue& events,
                        LayoutReport report = {});

// The releases whose query-log layout has `nargs` arguments after the
// action ("v23+", ...); empty when no release wrote such a line.
std::string_view LayoutOf(bool tablet, std::size_t nargs);

using Args = std::span<const std::string_view>;

// Decode the arguments (the fields after the action) of an "Execute" line;
// nothing when the line cannot be decoded (logged).
query::QueryEventPtr decodeExecuteActionVtgate(Args args);
query::QueryEventPtr decodeExecuteActionVttablet(Args args);

// Blanks and tabs removed at both ends; then, when the text starts with
// `quote`, that quote, a closing one and the blanks and tabs inside them.
std::string_view trimQuotesAndSpaces(std::string_view b, char quote);

// The line without its terminator, cut at every tab.
void SplitLine(std::string_view line, std::vector<std::string_view>& fields);

// Field readers, exposed for tests and the fuzz target.
namespace internal {

// "YYYY-MM-DD HH:MM:SS" with an optional point and 1 to 9 fraction digits,
// in local time (an ambiguous local time takes the earlier instant). Times
// a nanosecond time point cannot hold (before 1678, after 2262) fail.
bool ParseEndTime(std::string_view s, sync::TimePoint& out);
// Decimal seconds (optional sign, point and exponent) as whole nanoseconds,
// the rest cut off. Negative values and values beyond the range of a
// duration fail.
bool ParseDuration(std::string_view s, sync::Duration& out);
// ASCII digits, at most 4294967295.
bool ParseRowsAffected(std::string_view s, uint64_t& out);
// "" (no error), "VT_UNSUPPORTED" or "VT_UNKNOWN" for an error field.
std::string_view ClassifyError(std::string_view field);
// The user name with Unicode white space removed at both ends, the same
// set the statistics trim.
std::string_view TrimSpace(std::string_view s);
// The argument list as the warnings print it: a Go-like string slice,
// each field quoted, long fields shortened.
std::string FormatArgs(Args args);
// The event of a line of the JSON format; nothing for actions that run no
// query, and for a line that is no JSON object (then `bad` is set).
query::QueryEventPtr DecodeJsonLine(bool tablet, std::string_view line, bool& bad);
// Forgets the cached zone offsets (after a test changes the time zone).
void ResetLocalTimeCache();

}  // namespace internal
}  // namespace tw::querylog
