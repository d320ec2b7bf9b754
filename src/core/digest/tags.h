// Name-value tags found in query comments, and the comment text collected
// for the sample comment filter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::digest {

// A tag from a block comment; both parts are already scrubbed.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// Lower-cases A-Z, keeps a-z, 0-9 and "_", and turns every other byte into
// one "_" unless the result is still empty or already ends with "_".
std::string ScrubTagText(std::string_view text);

// Appends to `tags` the pairs found in the body of one block comment, with
// `nv` between a name and its value and `pair` between pairs. Blacklisted
// names are left out.
void ExtractTags(std::string_view body, char nv, char pair, std::vector<Tag>* tags);

// Appends one piece of comment text to the collected text ("/* " first,
// a space after each piece).
void AppendCommentText(std::string_view piece, std::string* comments);

}  // namespace tw::digest
