/*
 * Splits one fuzz input at its first NUL into environment entries and file text, and writes the
 * file text into a process-wide in-memory file. It then parses a FuzzOptions set whose only
 * argument names that file through /proc/self/fd, and calls CurrentConfig and ToJSON. It aborts
 * when the parse error contains the marker but is not a " for flag -" message.
 */
#include "config/fuzz_sources.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/fuzz_options.h"

namespace tw::config {
namespace {

constexpr std::string_view kMarker = "s3cr3tMARK";

// The file lives in memory: one descriptor for the life of the process,
// rewritten for every input, read by the framework through its /proc path.
int MemFile() {
  // The static is initialised on the first call only, so every later input reuses the same
  // descriptor.
  static const int kFd = ::memfd_create("tw-config-fuzz", MFD_CLOEXEC);
  if (kFd < 0) std::abort();
  return kFd;
}

void WriteAll(int fd, std::string_view text) {
  // Truncating and rewinding first means a shorter input leaves no tail of a longer earlier one.
  // The loop continues after partial writes and aborts on a zero or failing write.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void FuzzSourcesOne(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view env_text;
  std::string_view file_text = in;
  // Without a NUL, env_text stays empty and the whole input is the file.
  if (std::size_t nul = in.find('\0'); nul != std::string_view::npos) {
    env_text = in.substr(0, nul);
    file_text = in.substr(nul + 1);
  }
  std::vector<std::string> env;
  // start < size means a trailing newline adds no empty entry, so "A=1\n" gives one entry. The
  // list is capped at 64 entries.
  for (std::size_t start = 0; start < env_text.size() && env.size() < 64;) {
    std::size_t end = env_text.find('\n', start);
    if (end == std::string_view::npos) end = env_text.size();
    env.emplace_back(env_text.substr(start, end - start));
    start = end + 1;
  }
  const int fd = MemFile();
  WriteAll(fd, file_text);

  FuzzOptions opts(std::move(env));
  Config& cfg = opts.cfg;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Status st = cfg.Parse({"-config-file=" + path});
  (void)cfg.CurrentConfig();
  (void)cfg.ToJSON();
  // A message with " for flag -" names a rejected value of a plain option, so it is exempt from
  // the marker check.
  if (!st.ok() && st.message().find(" for flag -") == std::string::npos &&
      st.message().find(kMarker) != std::string::npos) {
    std::abort();
  }
}

}  // namespace tw::config
