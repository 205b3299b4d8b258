/* Fuzz target for the configuration parser: the input is a configuration
 * file. It is read through the file path (line ends, NUL bytes), parsed,
 * stored back unchanged, which must reproduce the file's lines exactly, and
 * then edited, stored and parsed again. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cfgConfiguration.h"
#include "cfgTextFile.h"

namespace {

int quiet(cfg_callback_reason, cfg_context*) { return 0; }

/* Same lines, same line ends. */
bool sameLines(const cfgTextBuffer& a, const cfgTextBuffer& b) {
  if (a.lineCount() != b.lineCount()) return false;
  for (unsigned long i = 0; i < a.lineCount(); ++i) {
    if (!(a.line(i) == b.line(i))) return false;
    if (a.lineType(i) != b.lineType(i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("cfgfuzz", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  cfgTextFile in((cfgString(path)));
  if (in.open()) {
    cfgConfiguration cfg(true, 31, quiet, nullptr, '=', false);
    if (cfg.load(in) == 0) {
      cfgTextBuffer out;
      out.create(cfgString("out"));
      cfg.store(out, true);
      if (!sameLines(in, out)) abort(); /* an unchanged tree stores back as read */
    }
    /* walk and touch what was read */
    cfg.rootPath();
    cfgString name, value;
    long idx = 0;
    for (bool ok = cfg.firstItem(name, idx); ok; ok = cfg.nextItem(name, idx)) {
      cfg.read(cfgString("/") + name, value);
      cfg.write(cfgString("/") + name, value + "x");
    }
    long sidx = 0;
    cfgString first;
    if (cfg.firstSection(first, sidx)) {
      cfg.write(cfgString("/") + first + "/fuzz_new", "1");
      cfg.comment("c", cfgString("/") + first, true);
      cfg.renameSection(first, first + "_r");
    }
    cfg.deleteItem("/fuzz_missing/k", true);
    cfgTextBuffer out2;
    out2.create(cfgString("out2"));
    cfg.store(out2, true);
    cfgTextBuffer dump;
    dump.create(cfgString("dump"));
    cfg.dump(dump);

    cfgConfiguration again(false, 0, nullptr, nullptr, '=', false);
    again.load(out2);
  }
  close(fd);
  return 0;
}
