/* cfgget: prints a value of an INI-style configuration file by path.
 *
 *   cfgget <file> <path>    the value of the item at <path> ("/section/key")
 *   cfgget <file>           every section header and item line of the file
 *
 * Exit status: 0 when the value was found, 1 when the item does not exist,
 * 2 when the file cannot be read or parsed, 64 on a usage error. Warnings
 * and errors of the parser go to the standard error stream. */
#include <stdio.h>

#include "cfgConfiguration.h"
#include "cfgTextFile.h"

namespace {

int report(cfg_callback_reason reason, cfg_context* context) {
  const char* kind = reason == cfg_reason_error ? "error" : reason == cfg_reason_warning ? "warning" : "info";
  if (context->report_line >= 0)
    fprintf(stderr, "%s: line %ld: %s\n", kind, context->report_line, context->report_text);
  else
    fprintf(stderr, "%s: %s\n", kind, context->report_text);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s <file> [<path>]\n", argv[0]);
    return 64;
  }
  cfgTextFile file(argv[1]);
  if (!file.open() || !file.good()) {
    fprintf(stderr, "%s: cannot read '%s'\n", argv[0], argv[1]);
    return 2;
  }
  cfgConfiguration cfg(false, cfg_reason_warning | cfg_reason_error, report, nullptr, '=', false);
  if (cfg.load(file) != 0) {
    fprintf(stderr, "%s: cannot parse '%s'\n", argv[0], argv[1]);
    return 2;
  }
  if (argc == 2) {
    cfgTextBuffer out;
    out.create(cfgString("dump"));
    cfg.dump(out);
    for (unsigned long i = 0; i < out.lineCount(); ++i) printf("%s\n", out.line(i).c_str());
    return 0;
  }
  cfgString value;
  if (!cfg.read(cfgString(argv[2]), value)) {
    fprintf(stderr, "%s: no item '%s' in '%s'\n", argv[0], argv[2], argv[1]);
    return 1;
  }
  fwrite(value.c_str(), 1, value.length(), stdout);
  fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const char* text) {
    fprintf(stderr, "%s: %s\n", argv[0], text);
    return 2;
  }
}
