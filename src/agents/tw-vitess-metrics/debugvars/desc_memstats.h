// The Go runtime memory statistics both process kinds publish.
#pragma once

#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"

namespace tw::debugvars {

// Maps each field name of the Go runtime's memory statistics to the metric name it is published
// under; the three running counts Lookups, Mallocs and Frees get a ".tput" suffix, and every other
// field keeps a plain snake_case name.
inline NameMap memstatsDesc() {
  // Returned by value, so each caller gets its own copy of the map.
  return {
      {"Alloc", "alloc"},
      {"Sys", "sys"},
      {"Lookups", "lookups.tput"},
      {"Mallocs", "mallocs.tput"},
      {"Frees", "frees.tput"},
      {"HeapAlloc", "heap_alloc"},
      {"HeapSys", "heap_sys"},
      {"HeapIdle", "heap_idle"},
      {"HeapInuse", "heap_inuse"},
      {"HeapReleased", "heap_released"},
      {"HeapObjects", "heap_objects"},
      {"StackInuse", "stack_inuse"},
      {"StackSys", "stack_sys"},
      {"MSpanInuse", "m_span_inuse"},
      {"MSpanSys", "m_span_sys"},
      {"MCacheInuse", "m_cache_inuse"},
      {"MCacheSys", "m_cache_sys"},
      {"BuckHashSys", "buck_hash_sys"},
      {"GCSys", "gc_sys"},
      {"OtherSys", "other_sys"},
      {"NextGC", "next_gc"},
  };
}

}  // namespace tw::debugvars
