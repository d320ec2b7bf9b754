// Full sample text switched on and off at run time by two real-time
// signals, for operators who allow it with --dyn-sample-text.
#pragma once

#include <atomic>
#include <vector>

#include "agents/features/features.h"

namespace tw::metricagent {

inline constexpr int kResetDynSampleText = 50;   // back to the configured text policy
inline constexpr int kEnableDynSampleText = 51;  // full sample text from now on
inline const std::vector<int> kDynSampleTextSignals = {kResetDynSampleText,
                                                       kEnableDynSampleText};

// Handles one signal: nothing unless `allowed`; otherwise sets `flag` and the
// "Query Samples" feature of `registry` (when registered) to match.
void HandleDynSampleTextSignal(int signal, bool allowed, std::atomic<bool>& flag,
                               features::Registry& registry);

// Starts the task that handles both signals for the life of the process,
// with DynSampleText() and the process-wide feature registry. The signals
// must have been blocked in every thread (signals::BlockSignals in main).
void StartDynSampleTextTask(bool allowed);

}  // namespace tw::metricagent
