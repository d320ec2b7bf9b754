/*
 * Sends one fuzz input to one of four decoders, picked by its first byte modulo 4, and aborts when
 * the result breaks a property the decoder keeps: INI keys are lower-case and values are trimmed,
 * there are no more parameters than input bytes, and error messages carry their fixed prefixes.
 */
#include "config/ssm/fuzz_one.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ssm/client.h"
#include "config/ssm/credentials.h"
#include "config/ssm/shared_files.h"

namespace tw::config::ssm {

void FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The selector byte is dropped, so an input of size 1 gives the decoder an empty view.
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      for (const auto& [name, section] : ParseIni(in)) {
        for (const auto& [k, v] : section) {
          // Keys are lower-cased and neither keys nor values keep edge blanks.
          if (k.empty() || k.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
            std::abort();
          if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) std::abort();
        }
      }
      break;
    }
    case 1: {
      auto page = DecodeResponse(in);
      if (page.ok() && page->has_value() && (*page)->parameters.size() > in.size()) std::abort();
      break;
    }
    case 2: {
      const Status s = DecodeError(400, in);
      // Any body with status 400, even a well-formed one, must become an error with the
      // operation's prefix.
      if (s.ok() || s.message().rfind("ssm: GetParametersByPath: ", 0) != 0) std::abort();
      break;
    }
    default: {
      auto c = DecodeCredentialsDocument(in);
      if (!c.ok() && c.status().message().rfind("ssm: ", 0) != 0) std::abort();
      break;
    }
  }
}

}  // namespace tw::config::ssm
