// The console reporter of a benchmark that prints ratios after its table:
// it keeps every run's bytes per second by the run's name. With
// --benchmark_repetitions the median stands for the run (a loaded machine
// slows single runs unevenly).
#ifndef PYRN_BENCH_RATES_H
#define PYRN_BENCH_RATES_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace pyrn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> rate;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                rate[r.run_name.str()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The rates of two runs, ours and the yardstick's: false when either
    // did not run (a filter left it out) or the yardstick measured nothing.
    bool pair(const std::string &ours, const std::string &theirs, double *ours_rate, double *theirs_rate) const
    {
        const auto o = rate.find(ours), t = rate.find(theirs);
        if (o == rate.end() || t == rate.end() || t->second <= 0)
            return false;
        *ours_rate = o->second;
        *theirs_rate = t->second;
        return true;
    }
};

// A benchmark program's main: runs the benchmarks the command line selects
// through a RatioReporter, then hands it to then, which prints the ratios.
template <class Then>
int run_with_ratios(int argc, char **argv, Then &&then)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    then(static_cast<const RatioReporter &>(rep));
    benchmark::Shutdown();
    return 0;
}

}  // namespace pyrn::bench

#endif
