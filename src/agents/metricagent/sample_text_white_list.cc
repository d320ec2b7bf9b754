/*
 * Keeps allowed query identifiers in a map guarded by a reader/writer lock, so Set and Get may run
 * from different threads. LoadSampleTextWhiteList splits the option text, parses each piece with
 * ParseQueryID and marks it allowed.
 */
#include "agents/metricagent/sample_text_white_list.h"

#include <charconv>
#include <mutex>

#include "config/text_forms.h"

namespace tw::metricagent {

void SampleTextWhiteList::Set(std::uint64_t id, bool allowed) {
  std::unique_lock lk(mu_);
  ids_[id] = allowed;
}

bool SampleTextWhiteList::Get(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

SampleTextWhiteList& WhiteList() {
  // The list is allocated once and never destroyed, so it stays usable by code that runs during
  // process exit.
  static SampleTextWhiteList* list = new SampleTextWhiteList();
  return *list;
}

namespace {
Result<std::uint64_t> ParseUnsigned(std::string_view text, int base) {
  std::uint64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, base);
  std::string prefix = "strconv.ParseUint: parsing " + config::Quote(text) + ": ";
  // from_chars stops at the first invalid character, so the end check rejects trailing characters,
  // as in "12x". Empty text fails too.
  if (text.empty() || res.ptr != text.data() + text.size() ||
      res.ec == std::errc::invalid_argument) {
    return Status::Error(prefix + "invalid syntax", ErrorKind::kInvalid);
  }
  if (res.ec == std::errc::result_out_of_range) {
    return Status::Error(prefix + "value out of range", ErrorKind::kInvalid);
  }
  return v;
}
}  // namespace

Result<std::uint64_t> ParseQueryID(std::string_view text) {
  // For example, "123" is decimal 123 and "ff" fails as decimal, becoming hex 255.
  // "0000000000000123" skips decimal and is read as 0x123, which is 291.
  if (text.size() != 16) {
    auto dec = ParseUnsigned(text, 10);
    if (dec.ok() && *dec != 0) return dec;
  }
  return ParseUnsigned(text, 16);
}

Status LoadSampleTextWhiteList(std::string_view text, SampleTextWhiteList& list) {
  constexpr std::string_view kSep = ", ";
  std::size_t start = 0;
  for (;;) {
    // Only ", " separates pieces, so "1,2" is one piece that fails, and empty text gives one empty
    // piece that fails.
    std::size_t end = text.find(kSep, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    auto id = ParseQueryID(piece);
    if (!id.ok()) return id.status();
    list.Set(*id, true);
    if (end == std::string_view::npos) return Status::Ok();
    start = end + kSep.size();
  }
}

}  // namespace tw::metricagent
