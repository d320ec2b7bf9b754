/*
 * The reading side of a streamed body. Fill pulls the next piece from the shared queue once the
 * current buffer is used up. It waits on both the queue and the closed signal, so a Close from
 * another task wakes a blocked read. ReadLine and Read consume buf_ from pos_ onward. Close raises
 * the signal, sets the cancel flag the transfer task watches, and drains the queue so that the
 * task is not stuck handing over a piece.
 */
#include "agents/tw-vitess-metrics/vitess/stream.h"

#include <optional>

#include "core/sync/select.h"

namespace tw::vitess {
namespace {

Status ClosedBody() {
  return Status::Error("http: read on closed response body", ErrorKind::kCanceled);
}

}  // namespace

BodyReader::BodyReader(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {
  buf_.reserve(kBufferSize);
}

BodyReader::~BodyReader() { Close(); }

void BodyReader::Close() {
  // A second Close returns here, so the destructor running after an explicit Close does nothing
  // more.
  if (!shared_->closed.Raise()) return;
  shared_->cancel.store(true);
  // The transfer task may be waiting for room in the queue; emptying it lets
  // its current hand-over finish, after which it sees the cancel flag.
  while (shared_->pieces.TryRecv()) {
  }
}

bool BodyReader::Fill(Status& st) {
  // Checked first, so bytes still in the buffer are not returned once the reader is closed.
  if (shared_->closed.raised()) {
    st = ClosedBody();
    return false;
  }
  if (pos_ < buf_.size()) return true;
  buf_.clear();
  pos_ = 0;
  bool closed_by_us = false;
  bool ended = false;
  sync::Select()
      .Recv<std::string>(shared_->pieces,
                         [&](std::optional<std::string> piece) {
                           if (piece) {
                             buf_ = std::move(*piece);
                           } else {
                             ended = true;
                           }
                         })
      .OnSignal(shared_->closed, [&] { closed_by_us = true; })
      .Wait();
  // Checked again after the wait: even when a piece arrived, a Close raised in the meantime makes
  // the read fail.
  if (closed_by_us || shared_->closed.raised()) {
    st = ClosedBody();
    return false;
  }
  if (ended) {
    // An empty optional means the queue is closed. `final` is written before that, so it is
    // complete here, and an ok value means a normal end.
    st = shared_->final.ok() ? Status::Error("EOF", ErrorKind::kClosed) : shared_->final;
    return false;
  }
  return true;  // a piece is never empty
}

bool BodyReader::WaitReady(sync::Duration d) {
  // When closed, this returns true because the next read fails at once instead of waiting.
  if (Ready() || shared_->closed.raised()) return true;
  std::string piece;
  // This point is reached only when the buffer is used up and the queue is empty, so replacing
  // buf_ loses no unread bytes.
  switch (shared_->pieces.RecvUntil(piece, sync::Clock::Real().Now() + d)) {
    case sync::RecvStatus::kValue:
      buf_ = std::move(piece);
      pos_ = 0;
      return true;
    case sync::RecvStatus::kClosed:
      return true;
    case sync::RecvStatus::kTimeout:
      break;
  }
  return false;
}

Status BodyReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    Status st;
    if (!Fill(st)) return st;
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The line keeps its '\n'. For example, buf_ "ab\ncd" with pos_ 0 gives "ab\n" and leaves
      // pos_ at 3.
      line.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return Status::Ok();
    }
    // With no newline in this piece, the rest is kept in `line` and the loop refills, so a line
    // can span pieces. At the end of the body the partial text stays in `line` alongside the
    // status.
    line.append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
  }
}

Status BodyReader::Read(std::string& out, std::size_t n) {
  out.clear();
  Status st;
  if (!Fill(st)) return st;
  // A read returns at most what the current piece holds, possibly fewer than `n` bytes even while
  // more is on the way.
  std::size_t take = std::min(n, buf_.size() - pos_);
  out.assign(buf_, pos_, take);
  pos_ += take;
  return Status::Ok();
}

}  // namespace tw::vitess
