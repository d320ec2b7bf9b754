// Cost of one log record: formatting, and the status check plus write of
// the rotating file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "log/log.h"
#include "log/logfile/logfile.h"

namespace {

class NullSink final : public tw::log::Sink {
 public:
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

void BM_PrintToNullSink(benchmark::State& state) {
  tw::log::SetSink(std::make_unique<NullSink>());
  tw::log::SetLevel(tw::log::INFO);
  int i = 0;
  for (auto _ : state) tw::log::Print("sample queue full, dropped ", ++i, 2.5, " samples");
  tw::log::SetSink(nullptr);
}
BENCHMARK(BM_PrintToNullSink);

void BM_DebugfFilteredOut(benchmark::State& state) {
  tw::log::SetLevel(tw::log::INFO);
  int i = 0;
  for (auto _ : state) tw::log::Debugf("digest {} seen {} times", "abc", ++i);
}
BENCHMARK(BM_DebugfFilteredOut);

// Records of about 80 bytes into a rotating file: one stat and one write
// each, a rotation every 10 MB.
void BM_PrintfToLogfile(benchmark::State& state) {
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  auto status = tw::log::UseLogfile(dir + "/bench.log", {.MaxSize = 10'000'000, .MaxBackups = 2});
  if (!status.ok()) {
    state.SkipWithError(status.message().c_str());
    return;
  }
  tw::log::SetLevel(tw::log::INFO);
  int i = 0;
  for (auto _ : state) tw::log::Printf("checked in with the API after {} ms, attempt {}", 12, ++i);
  tw::log::SetSink(nullptr);
  for (const auto& b : tw::logfile::ListBackups(dir + "/bench.log")) {
    std::remove(tw::logfile::BackupName(dir + "/bench.log", b).c_str());
  }
  std::remove((dir + "/bench.log").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_PrintfToLogfile);

}  // namespace
