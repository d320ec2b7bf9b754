// Shared by the outputs of the process log; not for other packages.
#pragma once

#include <memory>

#include "log/log.h"

namespace tw::log::internal {

// Whether records currently get the date and time header.
bool DateTimeHeader();

// Installs `sink` with the given date and time header setting; source
// positions stay as SetLevel left them.
void ReplaceSink(std::unique_ptr<Sink> sink, bool date_time);

}  // namespace tw::log::internal
