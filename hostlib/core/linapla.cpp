// Line-independent queries of the library: the line structure's size, the
// driver version, the interrupt limit, and the firmware version records a
// line collected at reset (boot ROM, control processor, DSPs).
#include <cstring>

#include "tovk_line.h"
#include "tovk_os.h"

namespace {

// Looks up one DSP version record for the getters below, which turn its nullptr into 0 or an empty
// string. With Num_dsp_vers at 3, indexes 0 to 2 give a record and 3 gives nullptr. The line
// pointer itself is not checked.
const tovk_fw_ver *dsp(LINE_STRUCT *line, int index)
{
    int n = line->Num_dsp_vers;
    // Keeps accepted indexes below TOVK_MAX_DSP_VERS even if the line holds a larger count.
    if (n > TOVK_MAX_DSP_VERS)
        n = TOVK_MAX_DSP_VERS;
    // A count of zero or less rejects every index here, so no separate test is needed.
    if (index < 0 || index >= n)
        return nullptr;
    return &line->dsp_ver[index];
}

// Copies the two bytes out by offset, so the read works at any alignment. Widening from uint16_t
// keeps the result within 0 to 65535, never negative.
int auto_num(const tovk_fw_ver *v)
{
    uint16_t n;
    std::memcpy(&n, reinterpret_cast<const unsigned char *>(v) + offsetof(tovk_fw_ver, auto_num), sizeof(n));
    return n;
}

} // namespace

extern "C" {

PYRN_API int TovkIntSizeGet(void) { return static_cast<int>(sizeof(LINE_STRUCT)); }
PYRN_API int TovkSizeGet(void) { return TovkIntSizeGet(); }

// Packs both parts into one decimal number: driver_ver 6 with build_num 123 gives 60123. The parts
// can be split again only while build_num stays below 10000. A null line is allowed and makes the
// function query the driver directly.
PYRN_API unsigned long TovkIntLineDriverVersionGet(LINE_STRUCT *line)
{
    tovk_ver ver;
    if (line) {
        ver = line->driver_version;
    } else {
        int fd = -1;
        // On failure ver is not used and nothing is released; the caller sees 0.
        if (_tovk_establish_driver_access(&fd, &ver) != 0)
            return 0;
        // Access was needed only to fill ver, a local copy that stays usable after the release.
        _tovk_destroy_driver_access(&fd);
    }
    return static_cast<unsigned long>(ver.driver_ver) * 10000ul + ver.build_num;
}

PYRN_API unsigned long TovkLineDriverVersionGet(LINE_STRUCT *line) { return TovkIntLineDriverVersionGet(line); }

PYRN_API void TovkIntLineInterruptLimit(LINE_STRUCT *line, args_intlimit *args)
{
    _tovk_debug_func_entry(line, "ZfkLineInterruptLimit", "limit=%u", args->limit);
    _tovk_debug_func_exit(line, "ZfkLineInterruptLimit", &args->res, nullptr);
}

PYRN_API void TovkLineInterruptLimit(LINE_STRUCT *line, args_intlimit *args) { TovkIntLineInterruptLimit(line, args); }

// Unlike the driver version query, the boot ROM and control processor getters need a non-null
// line.
PYRN_API int TovkFirmBootRomMajorGet(LINE_STRUCT *line) { return line->boot_rom_ver.major; }
PYRN_API int TovkFirmBootRomMiddleGet(LINE_STRUCT *line) { return line->boot_rom_ver.middle; }
PYRN_API int TovkFirmBootRomMinorGet(LINE_STRUCT *line) { return line->boot_rom_ver.minor; }
PYRN_API int TovkFirmBootRomBuildGet(LINE_STRUCT *line) { return line->boot_rom_ver.build; }
PYRN_API int TovkFirmBootRomAutoNumGet(LINE_STRUCT *line) { return auto_num(&line->boot_rom_ver); }
PYRN_API const char *TovkFirmBootRomDateGet(LINE_STRUCT *line) { return line->boot_rom_ver.date; }
PYRN_API const char *TovkFirmBootRomCommentGet(LINE_STRUCT *line) { return line->boot_rom_ver.comment; }

PYRN_API int TovkFirmCtrlProcMajorGet(LINE_STRUCT *line) { return line->ctrl_proc_ver.major; }
PYRN_API int TovkFirmCtrlProcMiddleGet(LINE_STRUCT *line) { return line->ctrl_proc_ver.middle; }
PYRN_API int TovkFirmCtrlProcMinorGet(LINE_STRUCT *line) { return line->ctrl_proc_ver.minor; }
PYRN_API int TovkFirmCtrlProcBuildGet(LINE_STRUCT *line) { return line->ctrl_proc_ver.build; }
PYRN_API int TovkFirmCtrlProcAutoNumGet(LINE_STRUCT *line) { return auto_num(&line->ctrl_proc_ver); }
PYRN_API const char *TovkFirmCtrlProcDateGet(LINE_STRUCT *line) { return line->ctrl_proc_ver.date; }
PYRN_API const char *TovkFirmCtrlProcCommentGet(LINE_STRUCT *line) { return line->ctrl_proc_ver.comment; }

// An index out of range gives 0, which looks the same as a stored 0.
PYRN_API int TovkFirmDspMajorGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? v->major : 0;
}
PYRN_API int TovkFirmDspMiddleGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? v->middle : 0;
}
PYRN_API int TovkFirmDspMinorGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? v->minor : 0;
}
PYRN_API int TovkFirmDspBuildGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? v->build : 0;
}
// The null test must come first, because auto_num reads through its argument unchecked.
PYRN_API int TovkFirmDspAutoNumGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? auto_num(v) : 0;
}
PYRN_API const char *TovkFirmDspDateGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? v->date : "";
}
PYRN_API const char *TovkFirmDspCommentGet(LINE_STRUCT *line, int index)
{
    const tovk_fw_ver *v = dsp(line, index);
    return v ? v->comment : "";
}
// Returns the stored count without the cap that dsp() applies.
PYRN_API int TovkFirmNumDspsGet(LINE_STRUCT *line) { return line->Num_dsp_vers; }

} // extern "C"
