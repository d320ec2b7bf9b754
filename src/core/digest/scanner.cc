/*
 * Rewrites SQL text into its digest in place: a Scanner reads one statement at ib_ + rp_ and
 * writes normalized tokens at ob_ + wp_ in the same Shared buffer, and several steps check that
 * the output has not passed the unread input before writing over it. DigestStatements drives the
 * scanners: a ";" makes the running Scanner move the rest of the text down to its write position,
 * and a new Scanner continues there; a "(select" starts a nested DigestStatements call whose
 * output lands at the parent's write position and whose closing ")" the parent writes. Each
 * Scanner reads up to limit_ for most tokens and up to window_ to finish one that crosses it.
 * Words also feed a clause tracker, whose column-stripping decisions FinishClauses applies at the
 * statement's end.
 */
#include "core/digest/scanner.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tw::digest::internal {
namespace {

// Subqueries are digested recursively; past this depth "(select" is read as
// an ordinary word so that no text can exhaust the stack.
constexpr int kMaxNesting = 128;
// The group-repeat rule compares the newest group with at most this many
// earlier ones, which keeps pathological texts (thousands of distinct
// groups) linear.
constexpr size_t kMaxGroupWalk = 256;
// Returned by NumberEnd when the text at a position is not a number literal.
constexpr size_t kNpos = static_cast<size_t>(-1);

enum : uint8_t {
  kWs = 1,
  kUpper = 2,
  kLower = 4,
  kDigit = 8,
  kHexLetter = 16,
  kWordCopy = 32,  // bytes a word copies as they are: a-z, "_", "$"
};

// Byte classes built at compile time; 0x00-0x20 and 0xA0 count as white space, and only ASCII
// letters and digits get letter or digit bits.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] |= kWs;
  t[0xA0] |= kWs;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kUpper;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kLower | kWordCopy;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHexLetter;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHexLetter;
  t['_'] |= kWordCopy;
  t['$'] |= kWordCopy;
  return t;
}
constexpr std::array<uint8_t, 256> kCls = MakeClasses();

inline bool IsWs(uint8_t c) { return kCls[c] & kWs; }
inline bool IsDigit(uint8_t c) { return kCls[c] & kDigit; }
inline bool IsLetter(uint8_t c) { return kCls[c] & (kUpper | kLower); }
inline bool IsLower(uint8_t c) { return kCls[c] & kLower; }
inline bool IsHex(uint8_t c) { return kCls[c] & (kDigit | kHexLetter); }
inline bool IsHexLetter(uint8_t c) { return kCls[c] & kHexLetter; }
inline bool IsAlnum(uint8_t c) { return kCls[c] & (kUpper | kLower | kDigit); }
inline bool IsWordByte(uint8_t c) { return IsAlnum(c) || c == '_'; }
inline uint8_t Lower(uint8_t c) { return (kCls[c] & kUpper) ? static_cast<uint8_t>(c + 32) : c; }

// The caller must make sure p has at least lower_word.size() readable bytes; lower_word itself
// must be lowercase since only p is folded.
bool EqualFold(const uint8_t* p, std::string_view lower_word) {
  for (size_t i = 0; i < lower_word.size(); ++i) {
    if (Lower(p[i]) != static_cast<uint8_t>(lower_word[i])) return false;
  }
  return true;
}

// A stack of output positions that lives on the stack for ordinary texts.
class PosStack {
 public:
  size_t size() const { return n_; }
  size_t operator[](size_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }
  // Past the inline slots, heap_ is first cut to the live count so entries left behind by shrink
  // are discarded and push_back places v at index n_ - kInline.
  void push(size_t v) {
    if (n_ < kInline) {
      inline_[n_] = v;
    } else {
      heap_.resize(n_ - kInline);
      heap_.push_back(v);
    }
    ++n_;
  }
  // Only ever lowers the count; asking for more than the current size changes nothing.
  void shrink(size_t n) { n_ = std::min(n, n_); }

 private:
  static constexpr size_t kInline = 16;
  std::array<size_t, kInline> inline_;  // NOLINT: only [0, n_) is read
  std::vector<size_t> heap_;
  size_t n_ = 0;
};

// Marks a clause position not yet seen; a select or update start of 0 instead marks a clause
// judged too short to strip.
constexpr long kUnset = -1;

// Digests one statement of the shared buffer; a nested Scanner digests a subquery and ends at its
// unmatched ")".
class Scanner {
 public:
  // kNormal: the limit, the window end or a subquery's closing parenthesis was reached;
  // kSeparator: a ";" moved the rest of the text down for the next statement; kStop: the insert
  // rule cut the text short.
  enum class End { kNormal, kSeparator, kStop };

  Scanner(Shared& sh, size_t in, size_t out, size_t len, bool nested, int level)
      : sh_(sh), ib_(sh.buf + in), ob_(sh.buf + out), ocap_(sh.cap - out), nested_(nested),
        level_(level) {
    const size_t max_len = static_cast<size_t>(sh.settings->max_length);
    // Texts over the maximum get a read window up to 63 bytes longer than the limit so a string,
    // number or comment crossing the limit can still be skipped whole; e.g. len 100 and max 20
    // give limit 20, window 83 and truncated_.
    if (len <= max_len) {
      limit_ = window_ = len;
    } else {
      window_ = std::min(len, max_len + 63);
      limit_ = max_len;
    }
    truncated_ = limit_ < window_;
    sel_en_ = sh.settings->strip_select != nullptr;
    upd_en_ = sh.settings->strip_update != nullptr;
    ins_en_ = sh.settings->strip_insert != nullptr;
  }

  End Run();
  // The end of a statement: column stripping, then trailing spaces and ";"
  // go.
  void Finish() {
    FinishClauses(static_cast<long>(limit_));
    Trim();
  }

  size_t wp() const { return wp_; }
  size_t rp() const { return rp_; }
  size_t window() const { return window_; }
  bool closed() const { return closed_; }
  bool truncated() const { return truncated_; }
  size_t next_len() const { return next_len_; }

 private:
  void Put(uint8_t c) {
    // Writes past the buffer capacity are refused and counted rather than made.
    if (wp_ < ocap_) {
      ob_[wp_++] = c;
    } else {
      ++sh_.dropped;
    }
  }
  void PutText(std::string_view s) {
    for (char c : s) Put(static_cast<uint8_t>(c));
  }
  bool OutEndsWith(std::string_view s) const {
    return wp_ >= s.size() && std::memcmp(ob_ + wp_ - s.size(), s.data(), s.size()) == 0;
  }
  void SpaceIfNeeded() {
    // Collapses runs of white space to one space and never puts one at the start of the output.
    if (wp_ > 0 && ob_[wp_ - 1] != ' ') Put(' ');
  }
  // A comment opener that reaches the limit ends scanning; the comment
  // takes the rest of the text up to the limit with it. Reporting those
  // bytes as consumed matters for a subquery: Finish may write " <columns>"
  // up to the limit, over the opener, and the enclosing digest must resume
  // after that output rather than read it back as input.
  void StopAtComment() {
    rp_ = std::max(rp_, limit_);
    halt_ = true;
  }
  // Also drops trailing ";", so "select 1; " ends as "select ?".
  void Trim() {
    while (wp_ > 0 && (ob_[wp_ - 1] == ' ' || ob_[wp_ - 1] == ';')) --wp_;
  }

  size_t StringEnd(size_t open, uint8_t q, uint8_t alt) const;
  size_t NumberEnd(size_t pos) const;
  bool HexLookahead(size_t i, size_t bound) const;
  size_t Placeholder(size_t i, size_t bound);
  bool Comment();
  void SkipLine(size_t from);
  void Word();
  void QuotedIdentifier();
  bool Subquery(size_t rs, bool in_list);
  void OpenParen();
  void CloseParen();
  void InList();
  void ValueList();
  void GroupRepeat();
  bool Separator();

  // Column stripping.
  void OnWord(size_t ws, size_t p);
  // A null pattern means the rule is not configured; every byte handed to a match is added to
  // regex_work.
  bool Matches(const std::shared_ptr<const re2::RE2>& re, std::string_view text) {
    if (re == nullptr) return false;
    sh_.regex_work += text.size();
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
  }
  std::string_view Output() const { return {reinterpret_cast<const char*>(ob_), wp_}; }
  std::string_view WorkingText() const {
    // The output so far followed by the input not yet overwritten; only a
    // statement whose output shares its start with its input has one.
    if (ob_ != ib_) return Output();
    return {reinterpret_cast<const char*>(ib_), limit_};
  }
  bool InsertRuleApplies() {
    // The insert rule is checked only after "insert" or "replace" opened the statement.
    return ins_pos_ != kUnset && ins_en_ && Matches(sh_.settings->strip_insert, WorkingText());
  }
  void ReplaceColumns(long s, long e);
  void FinishClauses(long a);

  Shared& sh_;
  // Start of this statement's input and of its output; they coincide for a top-level or post-";"
  // statement and may differ for a subquery.
  uint8_t* ib_;
  uint8_t* ob_;
  size_t ocap_;
  // limit_ bounds the output and most token reads; window_ bounds every read.
  size_t limit_ = 0, window_ = 0;
  size_t rp_ = 0, wp_ = 0;
  bool nested_;
  int level_;
  bool versioned_ = false;
  bool closed_ = false;
  bool stop_ = false;
  bool halt_ = false;  // scanning ends here (Finish still runs)
  bool truncated_ = false;
  // Open parentheses of this statement not yet closed; a nested Scanner ends at a ")" seen with
  // depth 0.
  long depth_ = 0;
  size_t underscore_end_ = kNpos;  // read position just after a copied "_"
  size_t next_len_ = 0;
  // Output positions just after each group's "(" and just after each group's end, used by
  // GroupRepeat to find a group that repeats the previous one.
  PosStack starts_, ends_;

  // Clause tracker.
  bool sel_en_, upd_en_, ins_en_;
  // sel_start_ is the output position after "select" and sel_end_ the one where "from" begins;
  // sel_depth_ makes only a "from" at the select's own depth count.
  long sel_start_ = kUnset, sel_end_ = kUnset, sel_depth_ = 0;
  bool explain_seen_ = false;
  // set_depth_ stays kUnset until a top-level "set"; only then can "where" end the update span.
  long upd_start_ = kUnset, upd_end_ = kUnset, set_depth_ = kUnset;
  long ins_pos_ = kUnset;
  enum class Stmt { kNone, kSelect, kUpdate } stmt_ = Stmt::kNone;
};

// Returns the position just past the closing quote q, or window_ when unterminated. A quote after
// an odd number of backslashes is escaped. After a closing quote, white space and then another q
// continue the same literal, and the alt quote continues it with the roles swapped; e.g. 'it''s'
// (open 0) closes at 3, finds the quote at 4, and returns 7.
size_t Scanner::StringEnd(size_t open, uint8_t q, uint8_t alt) const {
  // With fewer than three bytes left, the scan below would end at window_ anyway.
  if (window_ - open < 3) return window_;
  size_t from = open + 1;
  for (;;) {
    if (from >= window_) return window_;
    const void* f = std::memchr(ib_ + from, q, window_ - from);
    if (f == nullptr) return window_;
    const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(f) - ib_);
    size_t j = k;
    while (j > from && ib_[j - 1] == '\\') --j;
    if ((k - j) & 1) {
      from = k + 1;
      continue;
    }
    size_t m = k + 1;
    while (m < window_ && IsWs(ib_[m])) ++m;
    // Trailing white space up to the window end is not consumed; the literal ends at its quote.
    if (m >= window_) return k + 1;
    if (ib_[m] == q) {
      from = m + 1;
      continue;
    }
    if (alt != 0 && ib_[m] == alt) {
      std::swap(q, alt);
      from = m + 1;
      continue;
    }
    return k + 1;
  }
}

// Returns the end of a number literal at pos (optional sign, then a 0x or 0b run, or digits with
// optional fraction and exponent), window_ when it runs into the window end, and kNpos when there
// is no number or it runs straight into a letter or "_", which makes the text a word, as in
// "1abc".
size_t Scanner::NumberEnd(size_t pos) const {
  size_t i = pos;
  bool sign = false;
  if (i < window_ && (ib_[i] == '-' || ib_[i] == '+')) {
    ++i;
    sign = true;
  }
  if (i + 1 < window_ && ib_[i] == '0' && (ib_[i + 1] == 'x' || ib_[i + 1] == 'b')) {
    i += 2;
    while (i < window_ && IsHex(ib_[i])) ++i;
    if (i >= window_) return window_;
    if (IsLetter(ib_[i]) || ib_[i] == '_') return kNpos;
    return i;
  }
  size_t d = i;
  while (i < window_ && IsDigit(ib_[i])) ++i;
  size_t digits = i - d;
  if (i < window_ && ib_[i] == '.') {
    // A bare "." with no digits before it, right after "?" or a name byte in the output, is a
    // qualifier dot rather than a fraction: "t.5" gives "t." and then "?".
    if (!sign && digits == 0 && wp_ > 0) {
      const uint8_t last = ob_[wp_ - 1];
      if (last == '?' || IsWordByte(last)) return kNpos;
    }
    ++i;
    d = i;
    while (i < window_ && IsDigit(ib_[i])) ++i;
    digits += i - d;
  }
  if (digits == 0) return kNpos;
  if (i >= window_) return window_;
  if (ib_[i] == 'e' || ib_[i] == 'E') {
    ++i;
    if (i < window_ && (ib_[i] == '-' || ib_[i] == '+')) ++i;
    while (i < window_ && IsDigit(ib_[i])) ++i;
    if (i >= window_) return window_;
    if (IsLetter(ib_[i]) || ib_[i] == '_') return kNpos;
    return i;
  }
  if (IsWordByte(ib_[i])) return kNpos;
  return i;
}

// True for a run of a-f or A-F letters that ends in a digit before bound, such as "def1"; after
// "_" this starts a hex placeholder, while "_dead" stays a word.
bool Scanner::HexLookahead(size_t i, size_t bound) const {
  if (i >= bound || !IsHexLetter(ib_[i])) return false;
  while (i < bound && IsHexLetter(ib_[i])) ++i;
  return i < bound && IsDigit(ib_[i]);
}

// A run of digits (or hex digits) inside a name becomes one "?".
size_t Scanner::Placeholder(size_t i, size_t bound) {
  // Without kSpareHex the whole hex run is consumed and the hex bytes and "?" just written before
  // it are taken back, so "cafe01" becomes one "?"; "user2" keeps "user" because "r" is not hex. A
  // single written hex byte before a one-byte run is kept, so "a1" gives "a?". Returns the end of
  // the consumed run.
  size_t e = i;
  if (sh_.hex) {
    while (e < bound && IsHex(ib_[e])) ++e;
    size_t cnt = 0;
    while (cnt < wp_ && (IsHex(ob_[wp_ - 1 - cnt]) || ob_[wp_ - 1 - cnt] == '?')) ++cnt;
    sh_.work += cnt;
    if (!(cnt == 1 && ob_[wp_ - 1] != '?' && e - i == 1)) wp_ -= cnt;
  } else {
    while (e < bound && IsDigit(ib_[e])) ++e;
  }
  Put('?');
  return e;
}

// Skips the block comment at the read position; true when white space
// followed it.
bool Scanner::Comment() {
  const size_t body = rp_ + 2;
  const std::string_view text(reinterpret_cast<const char*>(ib_), window_);
  const size_t close = body <= window_ ? text.find("*/", body) : std::string_view::npos;
  if (close == std::string_view::npos) {
    if (sh_.collect && body < window_) AppendCommentText(text.substr(body), sh_.comments);
    rp_ = window_;
    return false;
  }
  const std::string_view b = text.substr(body, close - body);
  if (sh_.collect && !b.empty()) AppendCommentText(b, sh_.comments);
  if (b.size() > 2) ExtractTags(b, sh_.nv, sh_.pair, sh_.tags);
  rp_ = close + 2;
  bool ws = false;
  while (rp_ < window_ && IsWs(ib_[rp_])) {
    ++rp_;
    ws = true;
  }
  return ws;
}

// A line comment ends after the newline and the white space after it, or at the window end;
// nothing is written, so a space before the comment is what separates the tokens.
void Scanner::SkipLine(size_t from) {
  const void* nl = from < window_ ? std::memchr(ib_ + from, '\n', window_ - from) : nullptr;
  if (nl == nullptr) {
    rp_ = window_;
    return;
  }
  rp_ = static_cast<size_t>(static_cast<const uint8_t*>(nl) - ib_) + 1;
  while (rp_ < window_ && IsWs(ib_[rp_])) ++rp_;
}

// The main loop dispatches on each byte up to limit_ or until halt_; a word, "(", ")" or ";" can
// end the statement early through stop_, closed_ or the separator.
Scanner::End Scanner::Run() {
  // A zero limit yields empty output.
  if (limit_ == 0) return End::kNormal;
  while (rp_ < limit_ && IsWs(ib_[rp_])) ++rp_;
  while (rp_ < limit_ && !halt_) {
    const uint8_t c = ib_[rp_];
    const uint8_t cls = kCls[c];
    if (cls & kWs) {
      SpaceIfNeeded();
      while (rp_ < window_ && IsWs(ib_[rp_])) ++rp_;
      continue;
    }
    if (cls & (kUpper | kLower)) {
      // Bit and hex strings, national strings, or a word.
      if (rp_ + 1 < limit_ && ib_[rp_ + 1] == '\'') {
        if (c == 'B' || c == 'b' || c == 'x' || c == 'X') {
          rp_ = StringEnd(rp_ + 1, '\'', 0);
          Put('?');
          continue;
        }
        if (sh_.mysql && (c == 'N' || c == 'n')) {
          rp_ = StringEnd(rp_ + 1, '\'', '"');
          Put('?');
          continue;
        }
      }
      Word();
      if (stop_) return End::kStop;
      continue;
    }
    switch (c) {
      case '/':
        if (rp_ + 1 < limit_ && ib_[rp_ + 1] == '*') {
          // An opener ending exactly at the limit stops scanning (see StopAtComment).
          if (rp_ + 2 == limit_) {
            StopAtComment();
            continue;
          }
          if (sh_.mysql && ib_[rp_ + 2] == '!' && window_ - (rp_ + 2) >= 10 &&
              ib_[rp_ + 3] >= '1' && ib_[rp_ + 3] <= '8' && IsDigit(ib_[rp_ + 4]) &&
              IsDigit(ib_[rp_ + 5]) && IsDigit(ib_[rp_ + 6]) && IsDigit(ib_[rp_ + 7]) &&
              IsWs(ib_[rp_ + 8])) {
            PutText("/*!");
            rp_ += 3;
            versioned_ = true;
            continue;
          }
          if (Comment()) SpaceIfNeeded();
          continue;
        }
        break;
      case '*':
        if (rp_ + 1 < limit_ && ib_[rp_ + 1] == '/') {
          PutText("*/");
          rp_ += 2;
          versioned_ = false;
          continue;
        }
        break;
      case '-':
        if (rp_ + 1 < limit_ && ib_[rp_ + 1] == '-') {
          // A "--" that reaches the limit stops scanning and "--" followed by white space is a
          // line comment; otherwise the dashes are read as minus signs, so "x--1" gives "x-?".
          if (rp_ + 2 >= limit_) {
            StopAtComment();
            continue;
          }
          if (IsWs(ib_[rp_ + 2])) {
            SkipLine(rp_ + 2);
            continue;
          }
        }
        break;
      case '#':
        if (sh_.mysql) {
          SkipLine(rp_ + 1);
          continue;
        }
        break;
      case '\'':
        rp_ = StringEnd(rp_, '\'', sh_.mysql ? '"' : 0);
        Put('?');
        continue;
      case '"':
        if (sh_.mysql) {
          rp_ = StringEnd(rp_, '"', '\'');
          Put('?');
          continue;
        }
        break;
      case '_':
        if (sh_.mysql) {
          // A character-set introducer such as _utf8'...'.
          size_t j = rp_ + 1;
          while (j < limit_ && IsAlnum(ib_[j])) ++j;
          if (j > rp_ + 1) {
            while (j < limit_ && IsWs(ib_[j])) ++j;
            if (j < limit_ && (ib_[j] == '\'' || ib_[j] == '"')) {
              rp_ = StringEnd(j, ib_[j], ib_[j] == '\'' ? '"' : '\'');
              Put('?');
              continue;
            }
          }
        }
        break;
      case '`':
        if (sh_.mysql) {
          QuotedIdentifier();
          continue;
        }
        break;
      default:
        break;
    }
    // A sign or dot can start a number; when no number follows, a digit still starts a word and
    // other bytes fall through to the punctuation rules.
    if (cls & kDigit || c == '-' || c == '+' || c == '.') {
      const size_t e = NumberEnd(rp_);
      if (e != kNpos) {
        if ((c == '-' || c == '+') && wp_ > 0) {
          const uint8_t last = ob_[wp_ - 1];
          // A sign is kept as a binary operator only after an operand: "?", "_", a lowercase
          // letter, or "? ". Otherwise it is folded into the literal, so "x -1" gives "x ?".
          if (last == '?' || last == '_' || IsLower(last) ||
              (last == ' ' && wp_ >= 2 && ob_[wp_ - 2] == '?')) {
            Put(c);
          }
        }
        // The "?" is left out when the output already reached the limit.
        if (wp_ < limit_) Put('?');
        rp_ = e;
        continue;
      }
      if (cls & kDigit) {
        Word();
        if (stop_) return End::kStop;
        continue;
      }
    }
    // Outside versioned comments a dot joins its neighbours: a space before it is replaced and
    // white space after it skipped, so "a . b" gives "a.b".
    if (c == '.' && !versioned_) {
      if (wp_ > 0 && ob_[wp_ - 1] == ' ') {
        ob_[wp_ - 1] = '.';
      } else {
        Put('.');
      }
      ++rp_;
      while (rp_ < limit_ && IsWs(ib_[rp_])) ++rp_;
      continue;
    }
    if (c == ';') {
      if (Separator()) return End::kSeparator;
      continue;
    }
    // Any other byte is copied.
    Put(c);
    ++rp_;
    switch (c) {
      case '(':
        OpenParen();
        if (stop_) return End::kStop;
        break;
      case ')':
        CloseParen();
        if (closed_) return End::kNormal;
        break;
      case '!':
      case ':':
        if (!(rp_ < limit_ && ib_[rp_] == '=')) break;
        [[fallthrough]];
      case '<':
      case '=':
      case '>':
        // An operator absorbs one space written just before it and skips the white space after it,
        // so "x = 1" gives "x=?"; "!" and ":" count only before "=". Each byte of an operator like
        // "<=>" goes through here on its own.
        if (wp_ >= 2 && ob_[wp_ - 2] == ' ') {
          ob_[wp_ - 2] = c;
          --wp_;
        }
        while (rp_ < limit_ && IsWs(ib_[rp_])) ++rp_;
        break;
      case '_':
        // Remembers that a word starting here follows "_", so Word can apply the hex rule to its
        // first letters.
        underscore_end_ = rp_;
        break;
      default:
        break;
    }
  }
  return End::kNormal;
}

// Copies a word lowercased, turning digit runs (and, without kSpareHex, hex runs) into "?".
// Protection settings may first copy a prefix, or with protect_all the whole word, with only case
// folded. Afterwards it folds literal keywords, backs off a word that overran the limit, starts a
// subquery after "(select" and reports the word to the clause tracker.
void Scanner::Word() {
  const size_t ws = wp_, rs = rp_;
  if (ob_ + wp_ > ib_ + rp_) {  // the output must never overrun unread text
    // Skipping one byte keeps the scan moving without writing.
    ++rp_;
    return;
  }
  uint8_t prev = (rs == underscore_end_) ? '_' : 0;
  const auto& st = *sh_.settings;
  if (st.protect_all) {
    while (rp_ < window_) {
      const uint8_t c = ib_[rp_];
      // With protect_all, "$" is allowed after the first byte and digits are copied rather than
      // made placeholders.
      if (!(IsWordByte(c) || (c == '$' && rp_ > rs))) break;
      ob_[wp_++] = Lower(c);
      prev = c;
      ++rp_;
    }
  } else if (st.protect != nullptr) {
    re2::StringPiece text(reinterpret_cast<const char*>(ib_ + rp_), window_ - rp_), m;
    sh_.regex_work += text.size();
    // The pattern must match at the word's start; the matched prefix is copied with case folded
    // only, and the ordinary loop below continues after it.
    if (st.protect->Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      for (size_t i = 0; i < m.size(); ++i) {
        prev = ib_[rp_];
        ob_[wp_++] = Lower(ib_[rp_++]);
      }
    }
  }
  {
    // Locals: stores through the byte pointer could otherwise alias the
    // members and force them to be reloaded for every byte.
    const uint8_t* const ib = ib_;
    uint8_t* const ob = ob_;
    const size_t win = window_;
    size_t r = rp_, w = wp_;
    while (r < win) {
      const uint8_t c = ib[r];
      const uint8_t cls = kCls[c];
      // Digits, or hex letters right after "_" that lead to a digit, start a placeholder; the
      // members are synced around the call because Placeholder reads and writes wp_.
      if ((cls & kDigit) || (prev == '_' && sh_.hex && (cls & kHexLetter) && HexLookahead(r, win))) {
        rp_ = r;
        wp_ = w;
        r = Placeholder(r, win);
        w = wp_;
        prev = 0;
        continue;
      }
      if (!(cls & (kWordCopy | kUpper))) break;
      ob[w++] = static_cast<uint8_t>(c + ((cls & kUpper) << 4));  // kUpper << 4 == 'a' - 'A'
      prev = c;
      ++r;
    }
    rp_ = r;
    wp_ = w;
  }
  // Literal keywords.
  if (wp_ > 5 && ob_[wp_ - 1] == 'l' && OutEndsWith("null")) {
    if (!(wp_ > 8 && OutEndsWith("is null")) && !(wp_ > 12 && OutEndsWith("is not null")) &&
        (OutEndsWith("=null") || OutEndsWith("= null"))) {
      wp_ -= 4;
      Put('?');
    }
  } else if (wp_ > 5 && ob_[wp_ - 1] == 'e' && OutEndsWith("true")) {
    wp_ -= 4;
    Put('?');
  } else if (wp_ > 6 && ob_[wp_ - 1] == 'e' && OutEndsWith("false")) {
    wp_ -= 5;
    Put('?');
  }
  // A word that pushed the output past the limit is taken back: the trailing run of lowercase
  // letters, "_" and "?", then one more byte, usually the separating space. With limit 10, "select
  // abcd" backs off from 11 to 7 and then 6, leaving "select".
  if (wp_ > limit_) {
    while (wp_ > 1 && (ob_[wp_ - 1] == '?' || ob_[wp_ - 1] == '_' || IsLower(ob_[wp_ - 1]))) --wp_;
    if (wp_ > 1) --wp_;
  }
  // Exactly "select" read right after "(": the output is rewound so the subquery writes its own
  // text; if nesting is refused the word is restored and stays an ordinary word.
  if (wp_ == ws + 6 && ws >= 1 && ob_[ws - 1] == '(' && std::memcmp(ob_ + ws, "select", 6) == 0 &&
      rp_ - rs == 6) {
    wp_ = ws;
    if (Subquery(rs, false)) return;
    wp_ = ws + 6;
    rp_ = rs + 6;
  }
  // std::max keeps the span non-negative when the limit rule cut the output below the word's
  // start.
  if (!versioned_ && (sel_en_ || upd_en_ || ins_en_)) OnWord(ws, std::max(ws, wp_));
}

// Copies a backtick name, lowercased with digit or hex placeholders, up to and including its
// closing backtick. The protect pattern is matched against the content without the closing tick; a
// match covering all of it copies through the tick. If the name overran the limit only the opening
// backtick is kept.
void Scanner::QuotedIdentifier() {
  const size_t e = StringEnd(rp_, '`', 0);
  const size_t after_tick = wp_ + 1;
  Put('`');
  size_t i = rp_ + 1;
  const size_t content_end = (e > rp_ + 1 && ib_[e - 1] == '`') ? e - 1 : e;
  const auto& st = *sh_.settings;
  uint8_t prev = 0;
  if (st.protect_all) {
    for (; i < e; ++i) Put(Lower(ib_[i]));
  } else if (st.protect != nullptr && content_end > i) {
    re2::StringPiece text(reinterpret_cast<const char*>(ib_ + i), content_end - i), m;
    sh_.regex_work += text.size();
    if (st.protect->Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      const size_t stop = m.size() == text.size() ? e : i + m.size();
      for (; i < stop; ++i) {
        prev = ib_[i];
        Put(Lower(ib_[i]));
      }
    }
  }
  while (i < e) {
    const uint8_t c = ib_[i];
    if (IsDigit(c) || (sh_.hex && prev == '_' && IsHexLetter(c) && HexLookahead(i, e))) {
      i = Placeholder(i, e);
      prev = 0;
      continue;
    }
    Put(Lower(c));
    prev = c;
    ++i;
  }
  if (wp_ > limit_) wp_ = after_tick;
  rp_ = e;
}

// Digests the subquery whose "select" starts at `rs`, with its output at the
// write position. False when it cannot be nested (too deep).
bool Scanner::Subquery(size_t rs, bool in_list) {
  // Too deep, or an output already past the subquery's input, refuses nesting; the callers then
  // treat "select" as a word.
  if (level_ + 1 > kMaxNesting || ob_ + wp_ > ib_ + rs) return false;
  std::memcpy(ib_ + rs, "select", 6);
  const size_t in = static_cast<size_t>(ib_ - sh_.buf) + rs;
  const size_t out = static_cast<size_t>(ob_ - sh_.buf) + wp_;
  const Outcome o = DigestStatements(sh_, in, out, window_ - rs, true, level_ + 1, false);
  if (in_list) {
    // Inside an in list the subquery is kept only if it fits within the limit; the list's "(" was
    // not counted in depth_, so only the ")" and group check follow.
    if (wp_ + o.out_len <= limit_) {
      wp_ += o.out_len;
      if (o.closed && wp_ < limit_) {
        Put(')');
        GroupRepeat();
      }
    }
  } else if (wp_ + o.out_len > limit_) {
    // Over the limit, the subquery output is cut to at most limit - wp + 1 bytes and then back to
    // its last space, which the final trim removes.
    const long room = static_cast<long>(limit_) - static_cast<long>(wp_) + 1;
    size_t k = static_cast<size_t>(std::clamp<long>(room, 0, static_cast<long>(o.out_len)));
    while (k > 0 && ob_[wp_ + k - 1] != ' ') --k;
    wp_ += k;
  } else {
    wp_ += o.out_len;
    if (o.closed && wp_ < limit_) {
      Put(')');
      // The nested scan consumed the ")" matching the "(" that OpenParen counted, so the depth is
      // lowered here instead of in CloseParen.
      --depth_;
      GroupRepeat();
    }
  }
  rp_ = rs + o.consumed;
  truncated_ = truncated_ || o.truncated;
  // A stop inside the subquery ends this statement through halt_, so Finish still runs on it.
  if (o.stop) {
    stop_ = false;
    halt_ = true;
  }
  return true;
}

// Called after "(" was written. The insert rule ends the statement with "...)"; "in (" or "in("
// start an in list, and value, values or field open a value list, each needing a non-word byte
// before the keyword except field; any other group is pushed and counted in depth_.
void Scanner::OpenParen() {
  if (InsertRuleApplies()) {
    // The marker is written only when four more bytes fit under the limit.
    if (limit_ >= wp_ + 4) PutText("...)");
    stop_ = true;
    return;
  }
  const bool in_list = (wp_ > 4 && OutEndsWith("in(") && !IsWordByte(ob_[wp_ - 4])) ||
                       (wp_ > 5 && OutEndsWith("in (") && !IsWordByte(ob_[wp_ - 5]));
  if (in_list) {
    starts_.push(wp_);
    InList();
    return;
  }
  const bool value_list = (wp_ > 6 && OutEndsWith("value(") && !IsWordByte(ob_[wp_ - 7])) ||
                          (wp_ > 7 && OutEndsWith("values(") && !IsWordByte(ob_[wp_ - 8])) ||
                          (wp_ > 7 && OutEndsWith("value (") && !IsWordByte(ob_[wp_ - 8])) ||
                          (wp_ > 8 && OutEndsWith("values (") && !IsWordByte(ob_[wp_ - 9])) ||
                          OutEndsWith("field(") || OutEndsWith("field (");
  if (value_list) {
    starts_.push(wp_);
    ValueList();
    return;
  }
  starts_.push(wp_);
  while (rp_ < limit_ && IsWs(ib_[rp_])) ++rp_;
  ++depth_;
}

// Called after ")" was written; a space just before it is pulled out. In a subquery the ")" at
// depth 0 is taken back and closed_ set, so the parent writes it; otherwise the group ends and may
// be dropped as a repeat.
void Scanner::CloseParen() {
  if (wp_ >= 2 && ob_[wp_ - 2] == ' ') {
    ob_[wp_ - 2] = ')';
    --wp_;
  }
  if (nested_ && depth_ == 0) {
    --wp_;
    closed_ = true;
    return;
  }
  --depth_;
  GroupRepeat();
}

// Collapses an in list to one "?": numbers, strings, "?", "null" and commas produce nothing but
// mark the list non-empty, other words are copied raw, and a leading "select" starts a subquery.
// Any other byte, such as "(" in "((1,2),(3,4))", ends the list with nothing written so the
// ordinary rules take over; "()" stays empty.
void Scanner::InList() {
  bool empty = true;
  for (;;) {
    while (rp_ < limit_ && IsWs(ib_[rp_])) ++rp_;
    if (rp_ >= limit_) break;
    const uint8_t c = ib_[rp_];
    if (c == '/' && rp_ + 1 < window_ && ib_[rp_ + 1] == '*') {
      Comment();
      continue;
    }
    if (IsLetter(c)) {
      size_t e = rp_;
      while (e < window_ && IsWordByte(ib_[e])) ++e;
      if (empty && e - rp_ == 6 && EqualFold(ib_ + rp_, "select") && Subquery(rp_, true)) {
        if (stop_ || halt_) return;
        break;
      }
      if (e - rp_ == 4 && EqualFold(ib_ + rp_, "null")) {
        empty = false;
      } else {
        for (size_t i = rp_; i < e; ++i) Put(ib_[i]);
      }
      rp_ = e;
      continue;
    }
    const size_t ne = NumberEnd(rp_);
    if (ne != kNpos) {
      rp_ = ne;
      empty = false;
      continue;
    }
    if (c == '\'') {
      rp_ = StringEnd(rp_, '\'', sh_.mysql ? '"' : 0);
      empty = false;
      continue;
    }
    if (c == '"') {
      rp_ = StringEnd(rp_, '"', '\'');
      empty = false;
      continue;
    }
    if (c == '?' || c == ',') {
      ++rp_;
      empty = false;
      continue;
    }
    break;
  }
  if (!empty && wp_ < limit_) Put('?');
  if (rp_ < limit_ && ib_[rp_] == ')') {
    ++rp_;
    Put(')');
    GroupRepeat();
  }
}

// Collapses everything up to the end of the last group into "(?)": n counts open parentheses,
// starting at 1 for the one already written, strings and comments are skipped whole, and once n
// reaches 0 a word byte, backtick, one of several operators or ";" ends the list while "," and "("
// continue it. "values (1,'x'),(2,'y')" thus gives "values (?)"; a group holding only white space
// gives "()".
void Scanner::ValueList() {
  long n = 1;
  bool blank = true, comma = false;
  while (rp_ < limit_) {
    const uint8_t c = ib_[rp_];
    if (c == '"') {
      rp_ = StringEnd(rp_, '"', '\'');
      blank = false;
      continue;
    }
    if (c == '\'') {
      rp_ = StringEnd(rp_, '\'', sh_.mysql ? '"' : 0);
      blank = false;
      continue;
    }
    if (c == '(') {
      ++n;
      comma = false;
      ++rp_;
      continue;
    }
    if (c == ')') {
      // A ")" at depth 0 belongs to an enclosing group and ends the list unread.
      if (n == 0) break;
      --n;
      ++rp_;
      continue;
    }
    if (c == '/') {
      if (rp_ + 2 < limit_ && ib_[rp_ + 1] == '*') {
        Comment();
      } else {
        ++rp_;
      }
      continue;
    }
    if (c == ',') {
      // A comma after a closed group is remembered, and written back after ")" when no further
      // group follows it.
      comma = n == 0;
      ++rp_;
      continue;
    }
    if (n == 0) {
      const bool terminator = IsWordByte(c) || c == '"' || c == '#' || c == '*' || c == '+' ||
                              c == '-' || c == '<' || c == '=' || c == '>' || c == '`' ||
                              c == '%' || c == ';' ||
                              (c == '!' && rp_ + 1 < limit_ && ib_[rp_ + 1] == '=');
      if (terminator) break;
    } else if (!IsWs(c)) {
      blank = false;
    }
    ++rp_;
  }
  // The white space that ended the list, if any, is put back as one space when more text follows.
  const bool ws_before = rp_ > 0 && rp_ <= window_ && IsWs(ib_[rp_ - 1]);
  if (wp_ < limit_) {
    if (!blank) Put('?');
    if (wp_ < limit_) {
      Put(')');
      GroupRepeat();
      if (comma && rp_ < limit_) Put(',');
    }
  }
  if (rp_ < limit_ && ws_before) Put(' ');
}

// A group that repeats the one before it (",(?)" after ",(?)") is removed.
void Scanner::GroupRepeat() {
  // p is the end of the group just closed. Walking earlier groups newest first, a group whose
  // start lies after the previous group's end, and whose text from that end to p equals the same
  // number of bytes before that end, is removed. In "select x,(1),(1)" the second ",(?)" (12..16)
  // equals bytes 8..12, so the output returns to 12: "select x,(?)". The new end is always pushed.
  size_t p = wp_;
  size_t ei = ends_.size(), si = starts_.size();
  size_t walked = 0;
  while (ei > 0 && si > 0 && walked < kMaxGroupWalk) {
    const size_t e = ends_[ei - 1], s = starts_[si - 1];
    // Group ends only grow, so once one lies in the first half of the
    // output every older one does too.
    if (2 * e < p) break;
    ++walked;
    ++sh_.work;
    // e < s ensures the group started after that end, and e + 1 < p that something follows it.
    if (0 < e && e < s && e + 1 < p) {
      const size_t n = p - e;
      size_t i = 0;
      while (i < n && ob_[e + i] == ob_[e - n + i]) ++i;
      sh_.work += i;
      if (i == n) {
        p = e;
        ends_.shrink(ei - 1);
        starts_.shrink(si - 1);
      }
    }
    --ei;
    --si;
  }
  wp_ = p;
  ends_.push(p);
}

// Ends the statement at the ";" at the read position. True when the rest of
// the text was moved down to the write position as the next statement.
bool Scanner::Separator() {
  // Column stripping for this statement is settled first, with the ";" as its limit.
  FinishClauses(static_cast<long>(rp_));
  Put(';');
  ++rp_;
  // At the window end, or with one white-space byte left, there is no next statement and this
  // Scanner finishes the text itself.
  if (rp_ >= window_ || (rp_ + 1 == window_ && IsWs(ib_[rp_]))) return false;
  if (IsWs(ib_[rp_])) {
    Put(' ');
    ++rp_;
  }
  // An output past the read position leaves no room to move the text down to it, so scanning ends
  // here.
  if (wp_ > window_ || ob_ + wp_ > ib_ + rp_) {
    halt_ = true;
    return false;
  }
  // The rest is moved to follow the output and the gap up to the old window end is filled with
  // spaces, so the next statement keeps the same end and its extra white space is trimmed later.
  next_len_ = window_ - wp_;
  const size_t rest = window_ - rp_;
  std::memmove(ob_ + wp_, ib_ + rp_, rest);
  std::memset(ob_ + wp_ + rest, ' ', next_len_ - rest);
  return true;
}

// Follows the clause a column rule could strip. The first word picks the statement: "select"
// (possibly after "explain"), "update", or "insert"/"replace", and switches off the other rules;
// any other first word switches off each rule that sees it. Spans shorter than 12 bytes are marked
// 0 and never stripped.
void Scanner::OnWord(size_t ws, size_t p) {
  const std::string_view w(reinterpret_cast<const char*>(ob_ + ws), p - ws);
  const long lp = static_cast<long>(p), lws = static_cast<long>(ws);
  if (sel_en_ && sel_start_ != 0 && sel_end_ == kUnset) {
    if (sel_start_ == kUnset) {
      if (w == "select") {
        sel_start_ = lp;
        sel_depth_ = depth_;
        stmt_ = Stmt::kSelect;
        ins_en_ = upd_en_ = false;
      } else if (w == "explain") {
        ins_en_ = upd_en_ = false;
        explain_seen_ = true;
      } else if (!explain_seen_) {
        sel_en_ = false;
      }
    } else if (depth_ == sel_depth_ && w == "from") {
      // E.g. "select a, b, c, d from" has 12 bytes (" a, b, c, d ") between "select" and "from",
      // just enough; sel_end_ points at the "f".
      if (lws - sel_start_ < 12) {
        sel_start_ = 0;
      } else {
        sel_end_ = lp - 4;
      }
    }
  }
  if (upd_en_ && upd_start_ != 0 && upd_end_ == kUnset) {
    if (upd_start_ == kUnset) {
      if (w == "update") {
        upd_start_ = lp;
        stmt_ = Stmt::kUpdate;
        sel_en_ = ins_en_ = false;
      } else {
        upd_en_ = false;
      }
    } else if (set_depth_ == kUnset) {
      // Only a top-level "set" starts the update span, moving its start past "set".
      if (depth_ == 0 && w == "set") {
        upd_start_ = lp;
        set_depth_ = 0;
      }
    } else if (depth_ == set_depth_ && w == "where") {
      if (lws - upd_start_ < 12) {
        upd_start_ = 0;
      } else {
        upd_end_ = lp - 5;
      }
    }
  }
  if (ins_en_) {
    if (ins_pos_ == kUnset) {
      if (w == "insert" || w == "replace") {
        ins_pos_ = lp;
        sel_en_ = upd_en_ = false;
      } else {
        ins_en_ = false;
      }
    } else if (w == "set") {
      // For "insert ... set" a matching rule writes " <columns>" when ten bytes fit in the window
      // and skips the input up to the limit.
      if (Matches(sh_.settings->strip_insert, WorkingText())) {
        if (window_ >= wp_ + 10) PutText(" <columns>");
        rp_ = std::max(rp_, limit_);
      } else {
        ins_en_ = false;
      }
    }
  }
}

// Replaces output [s, e) with " <columns> " and shifts the rest down; spans beyond the output or
// shorter than the marker are left alone. "select a, b, c, d from t" becomes "select <columns>
// from t".
void Scanner::ReplaceColumns(long s, long e) {
  static constexpr std::string_view kMarker = " <columns> ";
  const size_t us = static_cast<size_t>(s), ue = static_cast<size_t>(e);
  if (ue > wp_ || ue - us < kMarker.size()) return;
  std::memmove(ob_ + us + kMarker.size(), ob_ + ue, wp_ - ue);
  std::memcpy(ob_ + us, kMarker.data(), kMarker.size());
  wp_ = us + kMarker.size() + (wp_ - ue);
}

// Column stripping at the end of a statement whose limit is `a`.
void Scanner::FinishClauses(long a) {
  // A complete select or update span whose rule matches the output is replaced. A span cut off
  // before its end, in a statement that is not a closed subquery, is cut at its start when a
  // still-enabled rule matches, followed by " <columns>" unless fewer than 10 bytes separate the
  // start from a. All positions are reset for the next statement.
  if (sel_start_ == kUnset && upd_start_ == kUnset && ins_pos_ == kUnset) return;
  const auto& st = *sh_.settings;
  if (sel_start_ > 0 && sel_start_ < sel_end_ && Matches(st.strip_select, Output())) {
    ReplaceColumns(sel_start_, sel_end_);
  } else if (upd_start_ > 0 && upd_start_ < upd_end_ && Matches(st.strip_update, Output())) {
    ReplaceColumns(upd_start_, upd_end_);
  } else if (stmt_ != Stmt::kNone && !closed_) {
    const long s = stmt_ == Stmt::kSelect ? sel_start_ : upd_start_;
    if (s > 0 && s <= static_cast<long>(wp_) &&
        ((ins_pos_ >= 1 && ins_en_ && Matches(st.strip_insert, Output())) ||
         (sel_start_ >= 1 && sel_en_ && Matches(st.strip_select, Output())) ||
         (upd_start_ >= 1 && upd_en_ && Matches(st.strip_update, Output())))) {
      if (a - s < 10) {
        wp_ = static_cast<size_t>(s);
      } else {
        wp_ = static_cast<size_t>(s);
        PutText(" <columns>");
      }
    }
  }
  sel_start_ = sel_end_ = upd_start_ = upd_end_ = ins_pos_ = kUnset;
}

}  // namespace

// Digests the text at in, writing at out. A stop ends at once and reports truncation only for
// subqueries; an ordinary end runs Finish. After a separator each following statement gets its own
// Scanner at the end of the output so far and is kept in full; only the joined output is trimmed.
Outcome DigestStatements(Shared& sh, size_t in, size_t out, size_t len, bool nested, int level,
                         bool top) {
  Scanner first(sh, in, out, len, nested, level);
  const Scanner::End end = first.Run();
  Outcome o;
  if (end == Scanner::End::kStop) {
    o.out_len = first.wp();
    o.consumed = first.rp();
    o.stop = true;
    o.truncated = top ? false : first.truncated();
    return o;
  }
  if (end == Scanner::End::kNormal) {
    first.Finish();
    o.out_len = first.wp();
    o.consumed = first.rp();
    o.closed = first.closed();
    o.truncated = first.truncated();
    return o;
  }
  // Statements after ";" are digested one after the other (not nested), each
  // appended in full; the whole is trimmed once at the end.
  o.truncated = first.truncated();
  // For statements after a separator the first window is reported as consumed, since their text
  // lay inside it.
  o.consumed = first.window();
  size_t total = first.wp();
  size_t next = out + first.wp();
  size_t next_len = first.next_len();
  for (;;) {
    Scanner s(sh, next, next, next_len, false, level);
    const Scanner::End e = s.Run();
    if (e == Scanner::End::kNormal) s.Finish();
    // A later statement that stopped ends the loop without Finish and adds no truncation.
    if (e != Scanner::End::kStop) o.truncated = o.truncated || s.truncated();
    total += s.wp();
    if (e != Scanner::End::kSeparator) break;
    next += s.wp();
    next_len = s.next_len();
  }
  while (total > 0 && (sh.buf[out + total - 1] == ' ' || sh.buf[out + total - 1] == ';')) --total;
  o.out_len = total;
  return o;
}

}  // namespace tw::digest::internal
