// Properties the sample stream decoder keeps whatever its input. Shared by
// the fuzz target and by the test that replays its seed corpus.
#pragma once

#include <string>
#include <string_view>

namespace tw::sniffer::fuzzing {

// Decodes `input` as one connection's stream until it fails or ends, and
// checks: reading it in small pieces gives the same records and end; every
// record re-encodes to a stream that decodes to the same record; after an
// error the decoder only repeats it. Returns what failed, or empty.
std::string CheckInput(std::string_view input);

}  // namespace tw::sniffer::fuzzing
