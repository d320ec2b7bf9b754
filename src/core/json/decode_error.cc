#include "core/json/decode_error.h"

namespace tw::json {

std::string DecodeErrorText(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    if (auto pos = text.find("] "); pos != std::string_view::npos) text.remove_prefix(pos + 2);
  }
  // The decoder appends the token read so far, quoted, after this marker;
  // everything after it is dropped (the token may contain any byte, so its
  // end cannot be found reliably).
  if (auto pos = text.find("; last read:"); pos != std::string_view::npos) {
    text = text.substr(0, pos);
  }
  return std::string(text);
}

std::string DecodeErrorText(const nlohmann::json::exception& e) { return DecodeErrorText(e.what()); }

}  // namespace tw::json
