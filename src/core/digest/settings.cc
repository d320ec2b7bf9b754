/*
 * Keeps the process-wide digest settings in one mutex-guarded store and turns each change into a
 * fresh immutable SettingsView, published through an atomic pointer. Setters compile any pattern
 * first, then update the store and publish while holding the mutex. Digests reach the current view
 * with CurrentSettings, which takes a single acquire load. Each replaced view stays owned by the
 * retired list, so readers keep a valid reference until ResetSettings frees them. The tag
 * blacklist lives apart under a shared_mutex, so lookups can overlap each other while a
 * replacement waits for the write lock.
 */
#include "core/digest/settings.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace tw::digest {
namespace {

// The pointers are replaced only during start-up; the mutex keeps a setter
// that runs late (tests, tools) from tearing a view being copied.
struct Store {
  std::mutex mu;
  int max_length = kDefaultMaxDigestLength;
  Delimiters delimiters;
  bool protect_all = false;
  std::shared_ptr<const re2::RE2> protect;
  std::shared_ptr<const re2::RE2> strip_insert, strip_select, strip_update;
};

Store& S() {
  // Allocated once and never deleted, so the store stays usable even while other statics are torn
  // down at exit.
  static Store* s = new Store();
  return *s;
}

std::shared_mutex& BlacklistMu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}
std::set<std::string, std::less<>>& Blacklist() {
  // std::less<> lets IsBlacklistedTag look up a string_view without building a std::string.
  static auto* b = new std::set<std::string, std::less<>>();
  return *b;
}

// Starts as kMysql; ResetSettings restores that value.
std::atomic<uint32_t> g_process_flags{kMysql};

// Digests read the settings through one immutable snapshot, found with a
// single atomic load; every setter publishes a new one. Old snapshots are
// kept (setters run a handful of times per process), so a digest that is
// still reading one never sees it freed.
std::atomic<const internal::SettingsView*> g_view{nullptr};
std::vector<std::unique_ptr<internal::SettingsView>>& Retired() {
  static auto* v = new std::vector<std::unique_ptr<internal::SettingsView>>();
  return *v;
}

// Called with S().mu held.
void PublishLocked() {
  const Store& s = S();
  auto view = std::make_unique<internal::SettingsView>(internal::SettingsView{
      s.max_length, s.delimiters, s.protect_all, s.protect, s.strip_insert, s.strip_select,
      s.strip_update});
  // The release store pairs with the acquire load in CurrentSettings, so a reader sees every field
  // of the view fully built.
  g_view.store(view.get(), std::memory_order_release);
  // Moving the unique_ptr keeps the same object, so the pointer just published stays valid.
  Retired().push_back(std::move(view));
}

Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  // With logging off, a bad pattern is reported only through the returned Status.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Status::Error(re->error(), ErrorKind::kInvalid);
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace

void SetMaxDigestLength(int n) {
  // Example: both 0 and 70000 become 65000, while 2048 is kept.
  if (n < 1 || n > kMaxDigestLengthCap) n = kMaxDigestLengthCap;
  std::lock_guard lock(S().mu);
  S().max_length = n;
  PublishLocked();
}

int MaxDigestLength() {
  std::lock_guard lock(S().mu);
  return S().max_length;
}

Status Delimiters::Set(std::string_view text) {
  if (text.size() > 2) return Status::Error("too many delimiters provided", ErrorKind::kInvalid);
  // Example: "|" gives '|' and ' ', and "" gives two spaces rather than the "= " default.
  d_[0] = text.size() > 0 ? text[0] : ' ';
  d_[1] = text.size() > 1 ? text[1] : ' ';
  return Status::Ok();
}

Status SetTagDelimiters(std::string_view text) {
  Delimiters d;
  Status st = d.Set(text);
  if (!st.ok()) return st;
  std::lock_guard lock(S().mu);
  S().delimiters = d;
  PublishLocked();
  return Status::Ok();
}

Delimiters TagDelimiters() {
  std::lock_guard lock(S().mu);
  return S().delimiters;
}

void SetBlacklistedTags(const std::vector<std::string>& names) {
  std::unique_lock lock(BlacklistMu());
  Blacklist().clear();
  for (const std::string& n : names) {
    // Empty names are skipped, and duplicates collapse into one set entry.
    if (!n.empty()) Blacklist().insert(n);
  }
}

bool IsBlacklistedTag(std::string_view name) {
  std::shared_lock lock(BlacklistMu());
  return Blacklist().find(name) != Blacklist().end();
}

Status SetPreserveLiteralRegexp(std::string_view text) {
  std::shared_ptr<const re2::RE2> re;
  Status st;
  // Neither "*" nor empty text compiles anything; on a failed compile re stays null, so the old
  // pattern is still cleared and published before the error is returned.
  if (!text.empty() && text != "*") {
    auto compiled = Compile(text);
    if (compiled.ok()) {
      re = std::move(*compiled);
    } else {
      st = compiled.status();
    }
  }
  std::lock_guard lock(S().mu);
  S().protect = std::move(re);
  S().protect_all = text == "*";
  PublishLocked();
  return st;
}

Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  for (const std::string& verb : verbs.empty() ? kAll : verbs) {
    // Points at the store field for this verb; an unknown verb leaves it null and returns at once,
    // leaving earlier verbs already updated.
    std::shared_ptr<const re2::RE2> Store::*slot = nullptr;
    if (verb == "insert") slot = &Store::strip_insert;
    if (verb == "select") slot = &Store::strip_select;
    if (verb == "update") slot = &Store::strip_update;
    if (slot == nullptr) return Status::Error("unsupported verb: " + verb, ErrorKind::kInvalid);
    std::shared_ptr<const re2::RE2> re;
    Status st;
    if (!pattern.empty()) {
      // The pattern is compiled again for each verb, so every slot owns its own RE2.
      auto compiled = Compile(pattern);
      if (compiled.ok()) {
        re = std::move(*compiled);
      } else {
        st = compiled.status();
      }
    }
    {
      std::lock_guard lock(S().mu);
      S().*slot = std::move(re);
      PublishLocked();
    }
    // The failing verb's slot was already cleared and published; verbs after it are left
    // untouched.
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

SqlDigestFlags ProcessFlags() { return static_cast<SqlDigestFlags>(g_process_flags.load()); }
void SetProcessFlags(SqlDigestFlags flags) { g_process_flags.store(flags); }

void ResetSettings() {
  {
    std::lock_guard lock(S().mu);
    S().max_length = kDefaultMaxDigestLength;
    S().delimiters = Delimiters();
    S().protect_all = false;
    S().protect.reset();
    S().strip_insert.reset();
    S().strip_select.reset();
    S().strip_update.reset();
    // No digest runs across a reset, so the old snapshots can go.
    Retired().clear();
    // Runs right after the clear, so g_view never keeps pointing at a freed view.
    PublishLocked();
  }
  SetBlacklistedTags({});
  SetProcessFlags(kMysql);
}

namespace internal {

const SettingsView& CurrentSettings() {
  const SettingsView* v = g_view.load(std::memory_order_acquire);
  // The first reader publishes lazily; the second check under the mutex stops two racing readers
  // from each publishing a view.
  if (v == nullptr) {
    std::lock_guard lock(S().mu);
    v = g_view.load(std::memory_order_acquire);
    if (v == nullptr) {
      PublishLocked();
      v = g_view.load(std::memory_order_acquire);
    }
  }
  return *v;
}

}  // namespace internal
}  // namespace tw::digest
