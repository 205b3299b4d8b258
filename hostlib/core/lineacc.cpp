// Line accessors: the fields of the line structure that applications read
// and set. None checks its line pointer. The structure is packed; the
// fields handed out by address are all at naturally aligned offsets
// (checked below), so the pointers are safe to use.
#include <cstddef>
#include <cstring>

#include "tovk_line.h"

namespace {

// Address of a field of the packed line structure, typed as the field.
template <typename T>
T *field(LINE_STRUCT *line, size_t offset)
{
    // Going through unsigned char makes the offset count in bytes. The cast verifies neither type
    // nor alignment, so T must match the field found there.
    return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(line) + offset);
}

// The offset follows the structure when its layout changes, but nothing ties type to name: a wrong
// type still compiles.
#define TOVK_LINE_FIELD(line, type, name) field<type>(line, offsetof(LINE_STRUCT, name))
// Stops the build on a bad offset: 12 with an alignment of 8 leaves 4 and fails. Only the offset
// is tested, so the structure itself must also start at a suitably aligned address.
#define TOVK_CHECK_ALIGNED(name, align) \
    static_assert(offsetof(LINE_STRUCT, name) % (align) == 0, #name " is aligned")

// Packing adds no padding, so a field inserted ahead of these can shift them off alignment. A new
// accessor that hands out a wider field by address needs its own line here.
TOVK_CHECK_ALIGNED(line_state, 4);
TOVK_CHECK_ALIGNED(Incoming_cmd_func, 8);
TOVK_CHECK_ALIGNED(private_user_data, 8);
TOVK_CHECK_ALIGNED(Fax_result, 8);
TOVK_CHECK_ALIGNED(Page_ct, 4);
TOVK_CHECK_ALIGNED(Pri_req_func, 8);
TOVK_CHECK_ALIGNED(Pri_req_arg, 8);
TOVK_CHECK_ALIGNED(Page_complete_func, 8);
TOVK_CHECK_ALIGNED(Page_complete_arg, 8);

// Taking the address by value gives memcpy an ordinary local to read. Bytes 01 02 03 04 become
// 0x04030201 on a little-endian host.
uint32_t addr_word(m_tovk_addr a)
{
    uint32_t w;
    std::memcpy(&w, &a, sizeof(w));  // facility in the low byte
    return w;
}

} // namespace

extern "C" {

PYRN_API int TovkLineUnitGet(LINE_STRUCT *line) { return line->unit; }
PYRN_API uint32_t TovkLineDestAddrGet(LINE_STRUCT *line) { return addr_word(line->dest_addr); }
PYRN_API uint32_t TovkLineAppAddrGet(LINE_STRUCT *line) { return addr_word(line->session_addr); }

// The pointer leads into the line itself, so writes through it change the line at once and it must
// not outlive the structure.
PYRN_API m_tovk_addr *TovkLineSrcAddrAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, m_tovk_addr, src_addr);
}
PYRN_API int32_t *TovkLineStateAccess(LINE_STRUCT *line) { return TOVK_LINE_FIELD(line, int32_t, line_state); }
// Returns the address of the slot holding the callback, not the callback, so the caller can both
// read and replace it.
PYRN_API TOVK_INCOMING_CMD_FUNC *TovkLineIncomingCmdFuncAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, TOVK_INCOMING_CMD_FUNC, Incoming_cmd_func);
}
PYRN_API void **TovkLinePrivateUserDataAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, void *, private_user_data);
}
PYRN_API void **TovkLineFaxResAccess(LINE_STRUCT *line) { return TOVK_LINE_FIELD(line, void *, Fax_result); }
PYRN_API int32_t *TovkLinePageCtAccess(LINE_STRUCT *line) { return TOVK_LINE_FIELD(line, int32_t, Page_ct); }
PYRN_API TOVK_PRI_REQ_FUNC *TovkLinePriReqFuncAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, TOVK_PRI_REQ_FUNC, Pri_req_func);
}
// Function and argument sit in separate slots, so changing the pair takes two writes through two
// accessors.
PYRN_API void **TovkLinePriReqArgAccess(LINE_STRUCT *line) { return TOVK_LINE_FIELD(line, void *, Pri_req_arg); }
PYRN_API TOVK_PAGE_COMPLETE_FUNC *TovkLinePageComplFuncAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, TOVK_PAGE_COMPLETE_FUNC, Page_complete_func);
}
PYRN_API void **TovkLinePageComplArgAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, void *, Page_complete_arg);
}
PYRN_API tovk_user_config *TovkLineConfigStructAccess(LINE_STRUCT *line)
{
    return TOVK_LINE_FIELD(line, tovk_user_config, user_config);
}
PYRN_API uint8_t *TovkLinePhoneStructAccess(LINE_STRUCT *line) { return line->phone_params; }
// A single byte has no alignment demand, so a plain address is enough here.
PYRN_API uint8_t *TovkLineAlertCtlAccess(LINE_STRUCT *line) { return &line->Alert_ctl; }

PYRN_API uint8_t *TovkLineAocInfoGet(LINE_STRUCT *line) { return line->aoc_info; }
PYRN_API uint8_t *TovkLineDcsGet(LINE_STRUCT *line) { return line->dcs; }
PYRN_API uint8_t *TovkLineDisDtcGet(LINE_STRUCT *line) { return line->dis_dtc; }
// No length comes with the pointer; error_data_size is read separately through
// TovkLineErrorIntrDataSizeGet.
PYRN_API uint8_t *TovkLineErrorIntrDataGet(LINE_STRUCT *line) { return line->error_data; }
PYRN_API char *TovkLineErrorIntrMsgGet(LINE_STRUCT *line) { return line->error_message; }

// This getter and those after it return copies, so later changes to the line do not show in a
// value already fetched.
PYRN_API uint32_t TovkLineErrorIntrGet(LINE_STRUCT *line) { return line->Last_error_value; }
PYRN_API uint32_t TovkLineErrorIntrDataSizeGet(LINE_STRUCT *line) { return line->error_data_size; }
PYRN_API uint32_t TovkLineIntrOverrunGet(LINE_STRUCT *line) { return line->intr_overrun; }
PYRN_API uint32_t TovkLineVadStateGet(LINE_STRUCT *line) { return line->vad_state; }
PYRN_API uint32_t TovkLineVadBPGet(LINE_STRUCT *line) { return line->play_rec_bytes_processed; }
PYRN_API uint8_t TovkLineFaxT30RcvMcfFskGet(LINE_STRUCT *line) { return line->fax_t30_rcv_mcf_fsk; }

PYRN_API int TovkLineCapCheck(LINE_STRUCT *line, int bit)
{
    // A bit outside the range reads as a capability that is not present, and the array is never
    // indexed with it.
    if (bit < 0 || bit >= TOVK_CAPABILITY_BITS)
        return 0;
    // Bits are numbered from the lowest bit of byte 0: bit 10 is byte 1, shifted right by 2, so a
    // byte of 0x04 there yields 1.
    return (line->capabilities[bit / 8] >> (bit % 8)) & 1;
}

} // extern "C"
