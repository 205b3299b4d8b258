// Fuzz target of the tone-table text file: arbitrary text read into a
// table image, then written to a file and judged by the file check and
// loaded into the master table, which must hold at most 16 rows after
// either.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovk_pcpm.h"
#include "tt_state.h"

namespace {

std::string temp_file()
{
    char path[] = "/tmp/pyrn-tonetable-fuzz-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        std::abort();
    ::close(fd);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace pyrn::pcpm;
    static const std::string path = temp_file();
    PcpmFileImage image;
    (void)read_tone_table_text(reinterpret_cast<const char *>(data), size, &image);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)RwLoadToneTable(path.c_str(), &image);
    (void)ZV_VerifyPCPMtableFile(path.c_str());
    if (ZV_LoadPCPMtable(path.c_str()) == 0) {
        char names[16][32];
        int n = 0;
        (void)ZV_GetToneNames(&names[0][0], 16, &n);
        if (n > 16)
            std::abort();
    }
    if (state().ToneCount < 0 || state().ToneCount > 16)
        std::abort();
    return 0;
}
