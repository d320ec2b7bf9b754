// Checks run on arbitrary input by the fuzz target and by the corpus test.
// They abort on a broken invariant; any other input is fine.
#pragma once

#include <string_view>

namespace tw::xnet::testing {

// The first byte chooses the subject: even: the address/proxy texts; odd:
// the rest is what a SOCKS5 proxy answers to a dial.
void CheckNetworkInput(std::string_view data);

}  // namespace tw::xnet::testing
