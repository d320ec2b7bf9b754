// Checks run on arbitrary input by the fuzz target and by the corpus test.
// They abort on a broken invariant; any other input is fine.
#pragma once

#include <string_view>

namespace tw::xnet::testing {

// The first byte chooses the subject: even: the address/proxy texts; odd:
// the rest is what a SOCKS5 proxy answers to a dial.
void CheckNetworkInput(std::string_view data);

}  // namespace tw::xnet::testing

namespace tw::xnet::testing {

// The rest after the first byte is a response head, split into lines at LF
// (each keeps its LF) and fed to the header parser 1 + data[0] times, so
// that inputs of a few KiB reach the head's size bound.
void CheckHeaderLines(std::string_view data);

}  // namespace tw::xnet::testing
