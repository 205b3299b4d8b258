// The reports of a benchmark program that makes figures of its own from its
// runs once they are all done (a ratio to a yardstick, a count beside a
// floor). The library's own reporters print every run as its flags choose
// (--benchmark_format, --benchmark_color, --benchmark_counters_tabular,
// --benchmark_out, --benchmark_out_format); after the last run the
// program's figures follow in the same report: as lines of text after a
// console table, and as rows of counters of their own (label "figure") in
// JSON, so that a script reads them as it reads any run. CSV, whose columns
// are fixed by its first row, gets the runs alone.
//
// With --benchmark_repetitions the median stands for a run: a loaded
// machine slows single runs unevenly.
#ifndef PYRN_BENCH_REPORT_H
#define PYRN_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pyrn::bench {

using Run = benchmark::BenchmarkReporter::Run;

// The calling thread's CPU clock in seconds, as the library reads it for
// its CPU column: for a counter in a unit its name gives ("us_per_ifp").
// A rate counter flagged kInvert holds seconds whatever its name says, and
// a console prints it with the unit "s".
inline double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The ratio of a run's figure to its yardstick's: of the medians of their
// repetitions (or of their single runs), and with repetitions the least and
// the greatest ratio of one repetition to the yardstick's repetition of the
// same index (with --benchmark_enable_random_interleaving the two of a pair
// ran in the same round).
struct Ratio {
    double ours = 0, theirs = 0, ratio = 0, low = 0, high = 0;
    int pairs = 0; // the repetitions paired; 0: no range

    // The counters of a figure's row: ratio, and ratio_low, ratio_high and
    // pairs when there is a range.
    std::vector<std::pair<std::string, double>> counters() const
    {
        std::vector<std::pair<std::string, double>> c = {{"ratio", ratio}};
        if (pairs > 0) {
            c.push_back({"ratio_low", low});
            c.push_back({"ratio_high", high});
            c.push_back({"pairs", double(pairs)});
        }
        return c;
    }

    // " (low-high over n pairs)", or nothing without repetitions.
    std::string range() const
    {
        if (pairs == 0)
            return "";
        char t[64];
        std::snprintf(t, sizeof t, " (%.2f-%.2f, %d pairs)", low, high, pairs);
        return t;
    }
};

// The run that stands for each benchmark, by its name and arguments
// ("BM_OursEncode/0/1", without the "/real_time" or "/repeats:5" the
// library adds): the median of its repetitions when it was repeated, else
// its one run. A run that ended in an error is not kept.
class Measured {
  public:
    void keep(const std::vector<Run> &runs)
    {
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            const std::string k = key(r);
            if (r.run_type == Run::RT_Iteration) {
                if (!median_.count(k))
                    run_[k] = r;
                if (r.repetitions > 1 && r.repetition_index >= 0) {
                    auto &each = each_[k];
                    if (each.size() <= size_t(r.repetition_index))
                        each.resize(size_t(r.repetition_index) + 1);
                    each[size_t(r.repetition_index)] = r;
                }
            } else if (r.aggregate_name == "median") {
                median_.insert(k);
                run_[k] = r;
            }
        }
    }

    // The run, or null when it did not run (a filter left it out).
    const Run *find(const std::string &name) const
    {
        auto it = run_.find(name);
        return it == run_.end() ? nullptr : &it->second;
    }

    // A figure of a run: the counter what, or with what null its CPU
    // seconds per iteration; 0 when it is not there.
    static double value(const Run &r, const char *what)
    {
        if (!what)
            return r.iterations ? r.cpu_accumulated_time / double(r.iterations) : 0;
        auto c = r.counters.find(what);
        return c == r.counters.end() ? 0 : double(c->second);
    }

    // Our run's figure what (a counter, or null for CPU time) over the
    // yardstick's run's; false when either did not run (a filter left it
    // out) or measured nothing.
    bool ratio(const std::string &ours, const std::string &theirs, const char *what, Ratio *out) const
    {
        const Run *o = find(ours), *t = find(theirs);
        if (!o || !t)
            return false;
        Ratio r;
        r.ours = value(*o, what);
        r.theirs = value(*t, what);
        if (r.ours <= 0 || r.theirs <= 0)
            return false;
        r.ratio = r.ours / r.theirs;
        auto eo = each_.find(ours), et = each_.find(theirs);
        if (eo != each_.end() && et != each_.end()) {
            for (size_t i = 0; i < eo->second.size() && i < et->second.size(); i++) {
                double a = eo->second[i].iterations ? value(eo->second[i], what) : 0;
                double b = et->second[i].iterations ? value(et->second[i], what) : 0;
                if (a <= 0 || b <= 0)
                    continue;
                double q = a / b;
                r.low = r.pairs ? std::min(r.low, q) : q;
                r.high = r.pairs ? std::max(r.high, q) : q;
                r.pairs++;
            }
        }
        *out = r;
        return true;
    }

    // The largest family index seen: the figures' rows take the next ones.
    int64_t last_family() const
    {
        int64_t last = -1;
        for (const auto &r : run_)
            last = std::max(last, r.second.family_index);
        return last;
    }

    static std::string key(const Run &r)
    {
        return r.run_name.args.empty() ? r.run_name.function_name : r.run_name.function_name + "/" + r.run_name.args;
    }

  private:
    std::map<std::string, Run> run_;
    std::map<std::string, std::vector<Run>> each_; // the repetitions, by index
    std::set<std::string> median_;
};

// What a program makes of its runs: text for a console, and the same
// figures as counters for JSON. Each figure the text gives must be in a row.
class Figures {
  public:
    // A line of text after a console table (printf's format).
    [[gnu::format(printf, 2, 3)]] void say(const char *format, ...)
    {
        char line[1024];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        text_ += line;
    }

    // A row of counters of its own in JSON, named like a run
    // ("ours_over_libtiff/a4_600/MH/Encode").
    void row(const std::string &name, const std::vector<std::pair<std::string, double>> &counters)
    {
        Run r;
        r.run_name.function_name = name;
        r.report_label = "figure";
        r.iterations = 1;
        r.repetitions = 1;
        r.repetition_index = 0;
        r.threads = 1;
        r.time_unit = benchmark::kNanosecond;
        for (const auto &c : counters)
            r.counters[c.first] = benchmark::Counter(c.second);
        rows_.push_back(std::move(r));
    }

    const std::string &text() const { return text_; }
    const std::vector<Run> &rows() const { return rows_; }

    // Numbers the rows' families after the runs' and orders them in the
    // report.
    void number_rows(int64_t first)
    {
        for (Run &r : rows_) {
            r.family_index = first++;
            r.per_family_instance_index = 0;
        }
    }

  private:
    std::string text_;
    std::vector<Run> rows_;
};

using MakeFigures = std::function<void(const Measured &, Figures &)>;

namespace detail {

// What the display and the file reporter share: the runs, kept once, and
// the figures, made once when the first of them is finalised.
struct Shared {
    Measured measured;
    MakeFigures make;
    std::set<std::string> counts;
    Figures figures;
    bool made = false;

    const Figures &get()
    {
        if (!made) {
            made = true;
            if (make)
                make(measured, figures);
            figures.number_rows(measured.last_family() + 1);
        }
        return figures;
    }
};

// Hands every call to the reporter the library's flags chose, the runs
// unchanged, and adds the figures at the end.
class Relay : public benchmark::BenchmarkReporter {
  public:
    Relay(benchmark::BenchmarkReporter *inner, Shared *shared, bool keeps)
        : inner_(inner), shared_(shared), keeps_(keeps)
    {
    }

    bool ReportContext(const Context &context) override
    {
        // The library sets the file reporter's streams on this one.
        inner_->SetOutputStream(&GetOutputStream());
        inner_->SetErrorStream(&GetErrorStream());
        return inner_->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        if (keeps_)
            shared_->measured.keep(runs);
        if (shared_->counts.empty()) {
            inner_->ReportRuns(runs);
            return;
        }
        std::vector<Run> shown = runs;
        for (Run &r : shown)
            for (auto &c : r.counters)
                if (shared_->counts.count(c.first))
                    c.second.flags = benchmark::Counter::kDefaults;
        inner_->ReportRuns(shown);
    }

    void Finalize() override
    {
        const Figures &f = shared_->get();
        if (dynamic_cast<benchmark::ConsoleReporter *>(inner_)) {
            if (!f.text().empty())
                GetOutputStream() << '\n' << f.text();
        } else if (dynamic_cast<benchmark::JSONReporter *>(inner_)) {
            if (!f.rows().empty())
                inner_->ReportRuns(f.rows());
        }
        inner_->Finalize();
        GetOutputStream().flush();
    }

  private:
    benchmark::BenchmarkReporter *inner_;
    Shared *shared_;
    bool keeps_;
};

// The last value of a flag of the library's, as it reads them: the
// command line's "--name=value", else the environment's NAME, else the
// default. Read before benchmark::Initialize takes the flags out.
inline std::string flag(int argc, char **argv, const char *name, const char *otherwise)
{
    const std::string prefix = std::string("--") + name + "=";
    const char *value = nullptr;
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            value = argv[i] + prefix.size();
    if (value)
        return value;
    std::string env = name;
    for (char &c : env)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    const char *e = std::getenv(env.c_str());
    return e ? e : otherwise;
}

// The reporter of --benchmark_out_format, as the library would make it; null
// for a name it does not know (the library then says so).
inline std::unique_ptr<benchmark::BenchmarkReporter> file_reporter(const std::string &format)
{
    if (format == "json")
        return std::make_unique<benchmark::JSONReporter>();
    if (format == "console")
        return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (format == "csv")
        return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    return nullptr;
}

}  // namespace detail

// A benchmark program's main: runs the benchmarks the command line selects
// and reports them, with the figures make makes of them at the end. The
// counters named in counts are flagged as rates so that the library divides
// them by the run's time, and are reported as the counts they then are (a
// console would add "/s").
inline int run_with_figures(int argc, char **argv, MakeFigures make, std::set<std::string> counts = {})
{
    const std::string out = detail::flag(argc, argv, "benchmark_out", "");
    const std::string out_format = detail::flag(argc, argv, "benchmark_out_format", "json");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    detail::Shared shared;
    shared.make = std::move(make);
    shared.counts = std::move(counts);
    // The library's own display reporter, as its flags choose it; it keeps
    // it for the life of the program.
    detail::Relay display(benchmark::CreateDefaultDisplayReporter(), &shared, true);
    std::unique_ptr<benchmark::BenchmarkReporter> inner_file;
    if (!out.empty())
        inner_file = detail::file_reporter(out_format);
    std::unique_ptr<detail::Relay> file;
    if (inner_file)
        file = std::make_unique<detail::Relay>(inner_file.get(), &shared, false);
    benchmark::RunSpecifiedBenchmarks(&display, file.get());
    benchmark::Shutdown();
    return 0;
}

}  // namespace pyrn::bench

#endif
