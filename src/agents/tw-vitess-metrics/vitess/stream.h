// A response body read while it arrives: the transfer runs on a task of its
// own and hands the body over in pieces through a bounded queue, so a slow
// reader holds the transfer back instead of buffering without limit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/errors/errors.h"
#include "core/sync/chan.h"
#include "core/sync/signal.h"

namespace tw::vitess {

// What the transfer task and the reader share.
struct StreamShared {
  std::atomic<bool> cancel{false};
  sync::Chan<std::string> pieces{16};  // closed by the transfer task at the end
  sync::Signal closed;                 // raised by Close
  Status final;                        // written before `pieces` closes
};

// A buffered reader over a streamed body. Used by one task at a time; Close
// may be called from any task, also while another one is waiting in a read.
class BodyReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit BodyReader(std::shared_ptr<StreamShared> shared);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Reads up to and including the next '\n' into `line`. At the end of the
  // body `line` holds what was left (possibly nothing) and the status is
  // "EOF" (kClosed). A failed transfer gives its error (a time-out has kind
  // kTimeout). After Close: "http: read on closed response body" (kCanceled).
  Status ReadLine(std::string& line);

  // Reads at most `n` bytes into `out` (replacing it); same errors, EOF only
  // when nothing was read.
  Status Read(std::string& out, std::size_t n = kBufferSize);

  // Ends the transfer and makes every read fail; waits for nothing.
  void Close();

  // Whether body bytes are at hand, so that the next read will not wait for
  // the peer. Lets a reader hand on what it has when the stream pauses.
  bool Ready() const { return pos_ < buf_.size() || shared_->pieces.size() > 0; }
  // Waits at most `d` for body bytes; true when some are at hand or the body
  // has ended (so the next read returns at once).
  bool WaitReady(sync::Duration d);

 private:
  // Makes sure unread bytes are buffered; false with `st` set when none
  // will come.
  bool Fill(Status& st);

  std::shared_ptr<StreamShared> shared_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace tw::vitess
