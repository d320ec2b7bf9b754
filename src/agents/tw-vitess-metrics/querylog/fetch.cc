#include <chrono>
#include <string>
#include <utility>

#include "agents/tw-vitess-metrics/querylog/querylog.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "log/log.h"

namespace tw::querylog {

namespace {

// Reads whole lines from one open stream into `lines` until a read fails;
// returns that failure. Complete lines read before it are delivered; the
// partial line is dropped.
Status ReadLines(vitess::BodyReader& reader, LinesQueue& lines) {
  LineBatch batch;
  std::size_t batch_bytes = 0;
  std::string partial;
  bool skipping = false;  // inside an over-long line, until its end
  std::string piece;
  bool queue_closed = false;
  // When the first line of the current batch was read.
  std::chrono::steady_clock::time_point batch_started{};
  auto flush = [&] {
    if (!lines.Send(std::move(batch))) queue_closed = true;
    batch = LineBatch();
    batch_bytes = 0;
    batch_started = {};
  };
  for (;;) {
    Status st = reader.Read(piece, 1 << 16);
    if (!st.ok()) {
      if (!batch.empty()) flush();
      return st;
    }
    std::size_t p = 0;
    while (p < piece.size()) {
      const std::size_t nl = piece.find('\n', p);
      const std::size_t end = nl == std::string::npos ? piece.size() : nl + 1;
      if (!skipping) {
        if (partial.size() + (end - p) > kMaxLineBytes) {
          log::Warnf("dropping a query-log line longer than {} bytes", kMaxLineBytes);
          skipping = true;
          std::string().swap(partial);
        } else {
          partial.append(piece, p, end - p);
        }
      }
      if (nl != std::string::npos) {
        if (!skipping) {
          batch_bytes += partial.size();
          batch.push_back(std::move(partial));
          partial = std::string();
          if (batch.size() >= kLineBatchLines || batch_bytes >= kLineBatchBytes) flush();
        }
        skipping = false;
      }
      p = end;
    }
    if (!batch.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (batch_started == std::chrono::steady_clock::time_point{}) batch_started = now;
      if (now - batch_started >= kLineBatchMaxAge || !reader.WaitReady(kLineBatchLinger)) {
        flush();
      }
    }
    if (queue_closed) {
      return Status::Error("query-log lines queue closed", ErrorKind::kClosed);
    }
  }
}

}  // namespace

Status fetchQuerylogLines(vitess::vitessDB& db, LinesQueue& lines,
                          std::chrono::milliseconds timeout) {
  db.SetTimeout(timeout);
  for (;;) {
    Result<vitess::Stream> stream = db.StreamRequest(kQuerylogPath);
    if (!stream.ok()) return stream.status();
    Status st = ReadLines(*stream->reader, lines);
    stream->cancel();
    // The time-out cuts even a healthy stream: open it again at once.
    if (st.kind() == ErrorKind::kTimeout) continue;
    return st;
  }
}

}  // namespace tw::querylog
