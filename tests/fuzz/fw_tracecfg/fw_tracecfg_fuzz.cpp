// qzxlog_parseConfigFile on arbitrary file contents, read through a memory
// file; the log files the input names are not opened.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qzxlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("tracecfg", 0);
    if (fd < 0)
        return 0;
    // The board reads only a file that its owner alone may write.
    if (fchmod(fd, 0600) != 0 || write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    qzxlog_SetNoFiles(1);
    qzxlog_Reset(5, 10);
    qzxlog_parseConfigFile(path, "/tmp/");
    qzxlog_trace(0x40, 5, "x %d", 1);
    qzxlog_tracechannel(3, 0x1, 5, "y");
    qzxlog_Reset(5, 10);
    close(fd);
    return 0;
}
