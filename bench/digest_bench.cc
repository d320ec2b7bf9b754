// Throughput of Digest, and of Digest plus the query identifier, over a
// corpus of realistic statements (bench/digest_corpus.sql, made by
// bench/gen_digest_corpus.py). Reports bytes/s and statements/s.
// TW_DIGEST_CORPUS overrides the corpus path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/ident/ident.h"

namespace {

// Undoes the one-line escaping of the corpus: backslash-n, -r and -t become newline, carriage
// return and tab, any other escaped character stands for itself, so two backslashes give one; a
// lone backslash at the end of the line is kept. For example the characters a, \, t, b become a,
// tab, b.
std::string Unescape(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out.push_back(line[i]);
      continue;
    }
    const char c = line[++i];
    out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
  }
  return out;
}

const std::vector<std::string>& Corpus() {
  // Filled once, on the first call, by a static initialiser; every benchmark calls Corpus() before
  // its timed loop, so reading, unescaping and the digest settings below are never timed and all
  // benchmarks digest under the same settings.
  static const std::vector<std::string> kCorpus = [] {
    const char* path = std::getenv("TW_DIGEST_CORPUS");
    std::ifstream in(path != nullptr ? path : TW_DIGEST_BENCH_CORPUS, std::ios::binary);
    // An unreadable path aborts with an exception, while an empty file yields an empty corpus.
    if (!in) throw std::runtime_error("cannot read the digest corpus");
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);) v.push_back(Unescape(line));
    tw::digest::ResetSettings();
    tw::digest::SetBlacklistedTags({"uuid"});
    return v;
  }();
  return kCorpus;
}

// Sums the unescaped lengths, the bytes the digest actually sees, not the file's escaped size.
int64_t CorpusBytes() {
  int64_t n = 0;
  for (const auto& s : Corpus()) n += static_cast<int64_t>(s.size());
  return n;
}

void Report(benchmark::State& state) {
  // Each iteration walks the whole corpus, so both totals scale by iterations: 1,000 statements of
  // 200 bytes over 50 iterations report 10,000,000 bytes and 50,000 statements.
  state.SetBytesProcessed(state.iterations() * CorpusBytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Corpus().size()));
}

// The copy every caller makes before digesting, for reference.
void BM_CopyOnly(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      std::string copy(s);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  Report(state);
}
BENCHMARK(BM_CopyOnly);

void BM_Digest(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      tw::digest::DigestResult r = tw::digest::Digest(s, tw::digest::kMysql);
      benchmark::DoNotOptimize(r.digest.data());
    }
  }
  Report(state);
}
BENCHMARK(BM_Digest);

void BM_DigestAndID(benchmark::State& state) {
  const auto& corpus = Corpus();
  uint64_t acc = 0;
  for (auto _ : state) {
    for (const auto& s : corpus) {
      tw::digest::DigestResult r = tw::digest::Digest(s, tw::digest::kMysql);
      // Folding every identifier into acc by XOR keeps the identifier computation live, and one
      // DoNotOptimize after the loop suffices.
      acc ^= tw::ident::IDFromBytes(r.digest);
    }
  }
  benchmark::DoNotOptimize(acc);
  Report(state);
}
BENCHMARK(BM_DigestAndID);

}  // namespace
