/* Figures of the configuration library on a 10,000-line file: time to
 * parse and store back, and heap bytes and blocks per line. The heap is
 * counted by wrapping the C allocator of this program (every string, array
 * and node of the library comes from it). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cfgConfiguration.h"
#include "cfgTextFile.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void __libc_free(void*);
}

namespace {

bool g_counting = false;
unsigned long g_bytes = 0;
unsigned long g_blocks = 0;

void note(size_t n) {
  if (g_counting) {
    g_bytes += n;
    ++g_blocks;
  }
}

}  // namespace

extern "C" void* malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
extern "C" void* calloc(size_t a, size_t b) {
  note(a * b);
  return __libc_calloc(a, b);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

const int kLines = 10000;

/* A call-control-like file: sections of ten items with comments, blank
 * lines, a continuation now and then and a few repeated keys. */
std::string makeFile() {
  std::string text = "; generated configuration\n# for the benchmark\n\n";
  int lines = 3, section = 0;
  while (lines < kLines) {
    text += "[module." + std::to_string(section / 9) + "/port." + std::to_string(section % 9) + "]\n";
    ++lines;
    for (int k = 0; k < 10 && lines < kLines; ++k, ++lines) {
      if (k == 3) {
        text += "  ; port settings\n";
      } else if (k == 7 && lines + 1 < kLines) {
        text += "  list = a, b, \\\n      c, d\n";
        ++lines;
      } else if (k == 9) {
        text += "  key_0 = again\n";
      } else {
        text += "  key_" + std::to_string(k) + " = value_" + std::to_string(section) + "_" + std::to_string(k) + "\n";
      }
    }
    text += "\n";
    ++lines;
    ++section;
  }
  return text;
}

struct Sample {
  std::string path;
  Sample() {
    char tmpl[] = "/tmp/cfgbench.XXXXXX";
    int fd = mkstemp(tmpl);
    std::string text = makeFile();
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    path = tmpl;
  }
  ~Sample() { unlink(path.c_str()); }
};

Sample& sample() {
  static Sample s;
  return s;
}

void BM_ParseAndStore10k(benchmark::State& state) {
  const std::string& path = sample().path;
  unsigned long bytes = 0, blocks = 0, lines = 0;
  for (auto _ : state) {
    g_bytes = g_blocks = 0;
    g_counting = true;
    cfgTextFile in(path.c_str());
    in.open();
    cfgConfiguration cfg(true, 7, nullptr, nullptr, '=', false);
    cfg.load(in);
    cfgTextBuffer out;
    out.create(cfgString("out"));
    cfg.store(out, true);
    g_counting = false;
    lines = in.lineCount();
    bytes = g_bytes;
    blocks = g_blocks;
    benchmark::DoNotOptimize(out.lineCount());
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["heap_bytes_per_line"] = static_cast<double>(bytes) / static_cast<double>(lines);
  state.counters["heap_blocks_per_line"] = static_cast<double>(blocks) / static_cast<double>(lines);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(lines));
}
BENCHMARK(BM_ParseAndStore10k)->Unit(benchmark::kMillisecond);

/* Parsing alone, from lines already in memory. */
void BM_Parse10k(benchmark::State& state) {
  cfgTextFile in(sample().path.c_str());
  in.open();
  unsigned long bytes = 0;
  for (auto _ : state) {
    g_bytes = g_blocks = 0;
    g_counting = true;
    cfgConfiguration cfg(true, 7, nullptr, nullptr, '=', false);
    cfg.load(in);
    g_counting = false;
    bytes = g_bytes;
  }
  state.counters["heap_bytes_per_line"] = static_cast<double>(bytes) / static_cast<double>(in.lineCount());
}
BENCHMARK(BM_Parse10k)->Unit(benchmark::kMillisecond);

/* Storing alone, after one edit. */
void BM_Store10k(benchmark::State& state) {
  cfgTextFile in(sample().path.c_str());
  in.open();
  cfgConfiguration cfg(true, 7, nullptr, nullptr, '=', false);
  cfg.load(in);
  cfg.write("/module.3/port.4/key_1", "edited");
  for (auto _ : state) {
    cfgTextBuffer out;
    out.create(cfgString("out"));
    cfg.store(out, false);
    benchmark::DoNotOptimize(out.lineCount());
  }
}
BENCHMARK(BM_Store10k)->Unit(benchmark::kMillisecond);

/* Reads by absolute path, as the call-control readers make them. */
void BM_ReadByPath(benchmark::State& state) {
  cfgTextFile in(sample().path.c_str());
  in.open();
  cfgConfiguration cfg(true, 7, nullptr, nullptr, '=', false);
  cfg.load(in);
  cfgString value;
  for (auto _ : state) {
    bool ok = cfg.read("/module.50/port.4/key_5", value);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ReadByPath);

}  // namespace

BENCHMARK_MAIN();
