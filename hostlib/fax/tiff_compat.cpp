// Public forms of the TIFF operations: the argument block of an older
// application is converted into the current layout around the call.
//
// args_tiff kept its size; what changed is the IFD entry its three entry
// pointers lead to: 12 bytes with a 4-byte value before 6.7.0 of interface
// 35, 16 bytes with an 8-byte value from then on. The converted entries are
// copies allocated for the call (zero-filled, so a little-endian 4-byte
// value becomes the same 8-byte value).
#include "compat_call.h"
#include "tovk_tiff.h"

extern "C" {

uint32_t args_tiff_size_func(const void *) { return 1; }

namespace {
#define TOVK_TIFF_ENTRY_PTRS(size)                                                    \
    {                                                                                 \
        {44, size, TOVK_EMBP_IN, args_tiff_size_func, nullptr},                       \
            {52, size, TOVK_EMBP_IN, args_tiff_size_func, nullptr},                   \
            {60, size, TOVK_EMBP_IN, args_tiff_size_func, nullptr}, {0, 0, 0, nullptr, nullptr} \
    }
const tovk_emb_ptr tiff_ptrs_12[] = TOVK_TIFF_ENTRY_PTRS(12);
const tovk_emb_ptr tiff_ptrs_16[] = TOVK_TIFF_ENTRY_PTRS(16);
#undef TOVK_TIFF_ENTRY_PTRS
}  // namespace

const tovk_compat_entry args_tiff_compat_info[] = {
    {104800, 108, nullptr, tiff_ptrs_12},
    {TOVK_TIFF_LONG_ENTRY_VERSION, 108, nullptr, tiff_ptrs_16},
    {0, 0, nullptr, nullptr},
};
static_assert(sizeof(tovk_ifd_entry12) == 12 && sizeof(tovk_ifd_entry) == 16, "entry forms");

}  // extern "C"

namespace {
using pyrn::compat::Exit;
using pyrn::compat::call;
}  // namespace

extern "C" {

TOVK_TIFF *TovkTiffOpen(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, static_cast<TOVK_TIFF *>(nullptr), Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffOpen(a); });
}

int TovkTiffClose(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, -1, Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffClose(a); });
}

int TovkTiffReadIFD(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, -1, Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffReadIFD(a); });
}

int TovkTiffReadImage(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, -1, Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffReadImage(a); });
}

int TovkTiffReadRes(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, -1, Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffReadRes(a); });
}

int TovkTiffWriteIFD(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, -1, Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffWriteIFD(a); });
}

int TovkTiffWriteImage(args_tiff *args)
{
    return call(args_tiff_compat_info, nullptr, args, nullptr, -1, Exit::res_only,
                [](args_tiff *a) { return TovkIntTiffWriteImage(a); });
}

void TovkTiffWriteRes(args_tiff *args)
{
    (void)call(args_tiff_compat_info, nullptr, args, nullptr, 0, Exit::full, [](args_tiff *a) {
        TovkIntTiffWriteRes(a);
        return 0;
    });
}

}  // extern "C"
