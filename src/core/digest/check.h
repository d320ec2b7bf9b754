// Properties every digest must have, whatever the input. Shared by the fuzz
// target and by the test that replays its seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::digest {

// Decodes one fuzz input (first byte: flags and a settings profile; the rest:
// the SQL text), digests it and checks the properties. Returns an empty
// string when they hold, otherwise what failed.
std::string CheckDigestInvariants(const uint8_t* data, size_t size);

}  // namespace tw::digest
