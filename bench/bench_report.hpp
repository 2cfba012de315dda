#pragma once

// A console reporter that also keeps each benchmark's real time per iteration, so that a
// benchmark binary can print ratios against its references at the end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tovalin::bench {

class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ms[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                 benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                                 benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Milliseconds per iteration by benchmark name.
  std::map<std::string, double> ms;
};

}  // namespace tovalin::bench
