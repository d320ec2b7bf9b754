/*
 * Scrubs tag text to lower-case word bytes and pulls name-value pairs out of one block comment's
 * body, checking each scrubbed name against the blacklist. A separate helper appends comment
 * bodies to one collected text.
 */
#include "core/digest/tags.h"

#include "core/digest/settings.h"

namespace tw::digest {
namespace {

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsWs(unsigned char c) { return c <= 0x20 || c == 0xA0; }

}  // namespace

std::string ScrubTagText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

void ExtractTags(std::string_view body, char nv, char pair, std::vector<Tag>* tags) {
  std::string_view region = body;
  // One trailing blank byte is dropped so the last value does not scrub to a trailing "_": the
  // body " app=web " gives "web", not "web_".
  if (!region.empty() && IsWs(static_cast<unsigned char>(region.back()))) region.remove_suffix(1);
  size_t cursor = 0;
  while (cursor < region.size()) {
    size_t n = region.find(nv, cursor);
    // A name-value separator found right at the cursor ends the whole scan, not only the current
    // pair.
    if (n == std::string_view::npos || n == cursor) return;
    size_t name_start = n;
    while (name_start > cursor && IsWordByte(static_cast<unsigned char>(region[name_start - 1]))) {
      --name_start;
    }
    const bool bracket = name_start > cursor && region[name_start - 1] == '[';
    if (name_start == n) {
      cursor = n + 1;
      continue;
    }
    // A doubled separator skips both bytes. In "app==web" no "=" follows, so no tag results.
    if (n + 1 < region.size() && region[n + 1] == nv) {
      cursor = n + 2;
      continue;
    }
    size_t value_end = region.find(pair, n + 1);
    if (value_end == std::string_view::npos) value_end = region.size();
    std::string_view value = region.substr(n + 1, value_end - (n + 1));
    if (bracket && !value.empty() && value.back() == ']') value.remove_suffix(1);
    if (!value.empty()) {
      std::string name = ScrubTagText(region.substr(name_start, n - name_start));
      if (!name.empty() && !IsBlacklistedTag(name)) {
        std::string v = ScrubTagText(value);
        if (!v.empty()) tags->push_back(Tag{std::move(name), std::move(v)});
      }
    }
    // The next search starts at the pair byte itself, so the next name is found after it.
    cursor = value_end;
  }
}

void AppendCommentText(std::string_view piece, std::string* comments) {
  if (comments->empty()) comments->append("/* ");
  comments->append(piece);
  if (comments->back() != ' ') comments->push_back(' ');
}

}  // namespace tw::digest
