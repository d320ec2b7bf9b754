/*
 * Decodes and encodes generic JSON in Go's layout on top of nlohmann::json. Decoding first
 * measures the bracket nesting outside strings and refuses anything deeper than 10000 before
 * parsing, so the parse and later recursive walks stay bounded; parse errors become kInvalid.
 * Encoding walks the value recursively. Object members come out in nlohmann's map order, which
 * sorts names bytewise, and strings and floats go through json::AppendString and
 * json::AppendFloat.
 */
#include "agents/tw-vitess-metrics/explain/gojson.h"

#include "core/json/decode_error.h"
#include "core/json/text.h"

namespace tw::vitessexplain {
namespace {

constexpr int kMaxDepth = 10000;

// The deepest nesting of brackets outside strings, stopping early past the
// limit.
int NestingDepth(std::string_view text) {
  // For example, [{"[":1}] gives 2: the bracket inside the string is not counted.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns as soon as the limit is passed, without scanning the rest of a long run of
      // brackets.
      if (deepest > kMaxDepth) return deepest;
    } else if (c == ']' || c == '}') {
      // Unmatched closers can drive depth negative; the parse reports the error, not this scan.
      --depth;
    }
  }
  return deepest;
}

// Recursion stops at the first failing value and returns its error, leaving out partly written.
Status Append(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        json::AppendString(out, name);
        out.push_back(':');
        if (Status st = Append(out, member); !st.ok()) return st;
      }
      out.push_back('}');
      return Status::Ok();
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (Status st = Append(out, e); !st.ok()) return st;
      }
      out.push_back(']');
      return Status::Ok();
    }
    case nlohmann::json::value_t::string:
      json::AppendString(out, v.get_ref<const std::string&>());
      return Status::Ok();
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return Status::Ok();
    case nlohmann::json::value_t::number_integer:
      // Integers are written exactly, without going through a double.
      out.append(std::to_string(v.get<std::int64_t>()));
      return Status::Ok();
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      return Status::Ok();
    case nlohmann::json::value_t::number_float: {
      const double f = v.get<double>();
      // When AppendFloat refuses the value, the error comes from json::UnsupportedFloat.
      if (!json::AppendFloat(out, f)) return json::UnsupportedFloat(f);
      return Status::Ok();
    }
    case nlohmann::json::value_t::null:
      out.append("null");
      return Status::Ok();
    default:
      // Reached for the remaining nlohmann kinds, binary and discarded.
      return Status::Error("json: unsupported type", ErrorKind::kInvalid);
  }
}

}  // namespace

Result<nlohmann::json> DecodeGoJSON(std::string_view text) {
  if (NestingDepth(text) > kMaxDepth) {
    return Status::Error("exceeded max depth", ErrorKind::kInvalid);
  }
  try {
    // The whole range must be a single value, so "[] []" fails.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(json::DecodeErrorText(e), ErrorKind::kInvalid);
  }
}

Result<std::string> EncodeGoJSON(const nlohmann::json& v) {
  std::string out;
  if (Status st = Append(out, v); !st.ok()) return st;
  return out;
}

std::string_view GoTypeWord(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  // Every kind not matched above, including the ones the encoder refuses, is named "null".
  return "null";
}

}  // namespace tw::vitessexplain
