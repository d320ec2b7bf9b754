// A process for the fatal-exit tests: ends itself through one of the fatal
// paths so the test can check its exit status and standard error.
//
//   common_fatal_child <fatalln|fatalf|panic|panic-blocked-log> <code> [log level]
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agents/common/fatal.h"
#include "core/errors/errors.h"
#include "core/sync/signal.h"
#include "log/log.h"

namespace {

// A log output that never returns, like a pipe nobody reads.
class BlockedSink final : public tw::log::Sink {
 public:
  void Write(std::string_view) override { never_.Wait(); }

 private:
  tw::sync::Signal never_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string mode = argv[1];
  int code = std::atoi(argv[2]);
  if (argc > 3) tw::log::SetLevel(std::atoi(argv[3]));
  if (mode == "fatalln") tw::common::Fatalln(code, "cannot connect:", 42);
  if (mode == "fatalf") tw::common::Fatalf(code, "bad proxy: {}", "socks9://x");
  if (mode == "panic" || mode == "panic-blocked-log") {
    if (mode == "panic-blocked-log") tw::log::SetSink(std::make_unique<BlockedSink>());
    tw::common::RunCatchingPanic([] { throw tw::Failure("boom"); });
  }
  return 0;
}
