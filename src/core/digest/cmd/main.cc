// tw-sql-digest: prints the digest, verb, tags and query identifier of SQL
// statements, computed exactly as the agent computes them.
//
// Input: standard input or the files named, one statement per line with the
// escapes \\, \n, \r and \t (or NUL-separated with -0). Output per statement,
// tab-separated: the identifier as 16 hex digits, the verb, the digest
// (escaped like the input) and the tags as name=value joined by ",";
// or one JSON object per line with --json.
#include <fmt/core.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/ident/ident.h"

namespace {

constexpr std::string_view kUsage = R"(Usage: tw-sql-digest [options] [FILE...]

Reads SQL statements from the files (or standard input when none, or "-")
and prints for each: query id (16 hex digits), verb, digest and tags,
tab-separated. Statements are one per line with the escapes \\ \n \r \t,
or NUL-separated with -0. Digests are escaped the same way on output.

Options (defaults are the agent's):
  -0                               statements are separated by NUL bytes
  --json                           one JSON object per statement
  --flags=FLAGS                    digest flags as names joined by "|"
                                   (mysql, spare_hex, collect_comments,
                                   no_length_limit, ...) or a number;
                                   default: as the agent digests query logs
  --digest-hex-in-object-names=BOOL  default true; false adds spare_hex
  --max-digest-length=N            default 2048 (-1 or out of range: 65000)
  --tag-delimiters=XY              default "= "
  --tag-blacklist=A,B              default uuid
  --digest-protect-regexp=RE       "*" protects every name
  --strip-columns-regexp=RE
  --strip-columns-regexp-insert=RE
  --strip-columns-regexp-select=RE
  --strip-columns-regexp-update=RE
  -h, --help                       this text
)";

// Go-style double-quoted text for messages.
std::string Quote(std::string_view s) {
  // Control bytes become \xNN, for example a tab becomes "\x09"; other bytes, including non-ASCII
  // ones, pass through.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Unescape(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out.push_back(line[i]);
      continue;
    }
    const char c = line[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// Encodes exactly the four escapes Unescape decodes, so Unescape(Escape(s)) gives back s.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Always returns at least one element: "" gives {""}, and "a,,b," gives {"a", "", "b", ""}.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `flags`, when set, replaces the flags derived from `hex_in_names`.
struct Options {
  bool nul = false;
  bool json = false;
  std::optional<tw::digest::SqlDigestFlags> flags;
  bool hex_in_names = true;
  std::vector<std::string> files;
};

// Exit status 2 marks a usage or input error; main returns 1 only when writing the output failed.
int Fail(const std::string& message) {
  std::fprintf(stderr, "tw-sql-digest: %s\n", message.c_str());
  return 2;
}

// The identifier is computed from the digest text alone. In JSON, invalid UTF-8 is replaced rather
// than thrown on. In the text form only the digest is escaped, so tag values print as they are.
void PrintOne(const std::string& sql, const Options& opt, tw::digest::SqlDigestFlags flags) {
  const tw::digest::DigestResult r = tw::digest::Digest(sql, flags);
  const uint64_t id = tw::ident::IDFromBytes(r.digest);
  if (opt.json) {
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& t : r.tags) tags.push_back({{"name", t.Name}, {"value", t.Value}});
    nlohmann::json j = {{"id", fmt::format("{:016x}", id)},
                        {"verb", r.verb},
                        {"digest", r.digest},
                        {"tags", tags},
                        {"truncated", r.truncated}};
    if (flags & tw::digest::kCollectComments) j["comments"] = r.comments;
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return;
  }
  std::string tags;
  for (const auto& t : r.tags) {
    if (!tags.empty()) tags += ',';
    tags += t.Name + "=" + t.Value;
  }
  std::cout << fmt::format("{:016x}\t{}\t{}\t{}\n", id, r.verb, Escape(r.digest), tags);
}

}  // namespace

// Options change the digest settings as they are parsed. The default blacklist is set first so
// that --tag-blacklist replaces it instead of adding to it.
int main(int argc, char** argv) {
  using namespace tw::digest;
  Options opt;
  SetBlacklistedTags({"uuid"});
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Splits at the first '=', so a value may itself contain '='.
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
    const bool has_value = eq != std::string_view::npos;
    tw::Status st;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "-0") {
      opt.nul = true;
    } else if (arg == "--json") {
      opt.json = true;
    } else if (arg == "-" || arg.empty() || arg[0] != '-') {
      opt.files.emplace_back(arg);
    } else if (!has_value) {
      return Fail(fmt::format("option {} needs a value (--name=value)", arg));
    } else if (name == "--flags") {
      auto f = ParseFlags(value);
      if (!f.ok()) return Fail(f.status().message());
      opt.flags = *f;
    } else if (name == "--digest-hex-in-object-names") {
      if (value != "true" && value != "false") return Fail("invalid boolean " + Quote(value));
      opt.hex_in_names = value == "true";
    } else if (name == "--max-digest-length") {
      // std::stoi throws on text without a leading number or out of int range; both are reported
      // as an invalid number.
      try {
        SetMaxDigestLength(std::stoi(value));
      } catch (const std::exception&) {
        return Fail("invalid number " + Quote(value));
      }
    } else if (name == "--tag-delimiters") {
      st = SetTagDelimiters(value);
    } else if (name == "--tag-blacklist") {
      SetBlacklistedTags(Split(value, ','));
    } else if (name == "--digest-protect-regexp") {
      st = SetPreserveLiteralRegexp(value);
      if (!st.ok()) {
        return Fail(fmt::format("Invalid digest-protect-regexp regexp {} : {}", Quote(value),
                                st.message()));
      }
    } else if (name == "--strip-columns-regexp" || name == "--strip-columns-regexp-insert" ||
               name == "--strip-columns-regexp-select" ||
               name == "--strip-columns-regexp-update") {
      std::vector<std::string> verbs;
      if (name != "--strip-columns-regexp") verbs.emplace_back(name.substr(22));
      st = SetColumnStripRegexp(value, verbs);
      if (!st.ok()) {
        // substr(2) drops the leading "--" from the option name in the message.
        return Fail(fmt::format("Invalid {} regexp {} : {}", name.substr(2), Quote(value),
                                st.message()));
      }
    } else {
      return Fail(fmt::format("unknown option {}", name));
    }
    // Catches the failure of SetTagDelimiters; the branches that do not set `st` leave it ok.
    if (!st.ok()) return Fail(st.message());
  }
  // --flags wins over --digest-hex-in-object-names whatever their order.
  SqlDigestFlags flags = opt.hex_in_names ? kMysql : kMysql | kSpareHex;
  if (opt.flags) flags = *opt.flags;
  if (opt.files.empty()) opt.files.emplace_back("-");

  // Output goes only through std::cout and messages through stderr, so the unsynchronised streams
  // never interleave on one descriptor.
  std::ios::sync_with_stdio(false);
  for (const std::string& file : opt.files) {
    std::ifstream f;
    std::istream* in = &std::cin;
    if (file != "-") {
      f.open(file, std::ios::binary);
      // An unreadable file stops the run with status 2; output for earlier files has already been
      // written.
      if (!f) return Fail("cannot read " + Quote(file));
      in = &f;
    }
    std::string record;
    while (std::getline(*in, record, opt.nul ? '\0' : '\n')) {
      // Drops the CR of CRLF line endings in line mode only; NUL-separated records are digested
      // exactly as read, without unescaping.
      if (!opt.nul && !record.empty() && record.back() == '\r') record.pop_back();
      PrintOne(opt.nul ? record : Unescape(record), opt, flags);
    }
  }
  std::cout.flush();
  // A failed write to standard output yields status 1.
  return std::cout ? 0 : 1;
}
