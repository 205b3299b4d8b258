// The facility element of PSTN call control (see ecc_pstncc.h).
#include "ecc_pstncc.h"

#include <cstring>

namespace {

bool carries_name(uint32_t op)
{
    return op == FACILITY_OP_CALLING_NAME || op == FACILITY_OP_CALLED_NAME || op == FACILITY_OP_CONNECTED_NAME;
}

// Two closed ranges of operation codes; for an operation outside them the encoder leaves out any
// data it was given.
bool carries_data(uint32_t op)
{
    return (op >= NS_OP_QSI_CALL_REROUTING && op <= 78) ||
           (op >= NS_OP_QSI_TRF_ACTIVE && op <= NS_OP_QSI_TRF_SUBADD);
}

// Parses a copy, so the packet that the decoder's loop is still stepping through is not changed.
uint32_t int_of(const args_packet *tag)
{
    args_packet v = *tag;
    return TovkIntParseTaggedValueInt(&v);
}

}  // namespace

// Builds the element in a command of its own and then nests it in cmd as a list. The operation
// decides which one kind of argument is added: AOC mode, name or raw data.
bool EccCodeFacilityElement(EccCmd &cmd, PstnInvokeIds &ids, uint32_t component, uint32_t operation,
                            const void *data, size_t length, const char *name, uint32_t char_set,
                            uint32_t *invoke_id)
{
    // Taken before anything can fail, so an unsuccessful call also uses up an id and still reports
    // it.
    const uint32_t id = ids.Next();
    if (invoke_id != nullptr)
        *invoke_id = id;
    EccCmd element(TOVK_VERB_SET, 0);
    element.Int(N_CC_FACILITY_INVOKE_ID, N_CC_TYPE_U32, id)
        .Int(N_CC_FACILITY_COMPONENT, N_CC_TYPE_U8, component)
        .Int(N_CC_FACILITY_OP_VALUE, N_CC_TYPE_U8, operation);
    if (operation == FACILITY_OP_AOC_REQUEST_SETUP) {
        element.Int(N_CC_AOC_MODE_COMBO, N_CC_TYPE_U8, N_CC_AOC_MODE_COMBO_REQUEST);
    } else if (carries_name(operation)) {
        element.Text(N_CC_NAME_IDENT, name, N_CC_NAME_MAX_SENT).Int(N_CC_NAME_CHAR_SET, N_CC_TYPE_U32, char_set);
    } else if (carries_data(operation) && data != nullptr && length > 0) {
        // Longer data is cut, and the size tag states the cut length so that it agrees with the
        // bytes sent. Null or empty data adds neither tag.
        const size_t n = length < N_CC_FACILITY_DATA_MAX ? length : N_CC_FACILITY_DATA_MAX;
        element.Int(N_CC_FACILITY_DATA_SIZE, N_CC_TYPE_U16, static_cast<uint32_t>(n))
            .Bytes(N_CC_FACILITY_DATA_PTR, data, n);
    }
    // Returning here leaves cmd without a half-built element.
    if (!element.ok())
        return false;
    cmd.List(N_CC_FACILITY_IE, element);
    return cmd.ok();
}

int EccDecodeFacilityElements(const args_packet *event, PstnFacilityList *out)
{
    // Cleared first, so a packet that cannot be parsed yields an empty list and not the entries of
    // an earlier call.
    out->count = 0;
    // The walk changes its packet, so it runs on a copy of the event.
    args_packet w = *event;
    if (TovkIntParseCmd(&w) != 0)
        return 0;
    while (TovkIntGetTaggedValues(&w) == 1) {
        if (w.tag_id != N_CC_FACILITY_IE || (w.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST)
            continue;
        // Elements beyond the array's capacity are dropped; those already decoded are kept.
        if (out->count >= N_CC_COMPONENTS_MAX)
            break;
        PstnFacilityComponent &c = out->items[out->count++];
        c = PstnFacilityComponent{};
        args_packet in;
        // A second packet walks the tags inside the list, leaving w in place for the next outer
        // tag.
        std::memset(&in, 0, sizeof(in));
        in.tag_ptr = w.tag_data_ptr;
        in.tags_left = w.tag_data_len;
        bool long_data = false;
        bool have_size = false;
        // The size is only remembered here, because its tag may come before or after the data; it
        // is applied once the whole list is read.
        uint32_t size_tag = 0;
        while (TovkIntGetTaggedValues(&in) == 1) {
            switch (in.tag_id) {
            case N_CC_FACILITY_INVOKE_ID: c.invoke_id = int_of(&in); break;
            case N_CC_FACILITY_COMPONENT: c.component = int_of(&in); break;
            case N_CC_FACILITY_OP_VALUE: c.operation = int_of(&in); break;
            case N_CC_AOC_MODE_COMBO: c.mode_combo = int_of(&in); break;
            case N_CC_NAME_CHAR_SET: c.char_set = int_of(&in); break;
            case N_CC_FACILITY_DATA_SIZE:
                size_tag = int_of(&in);
                have_size = true;
                break;
            case N_CC_NAME_IDENT: {
                size_t n = in.tag_data_ptr != nullptr ? in.tag_data_len : 0;
                if (n > N_CC_NAME_MAX_RECEIVED)
                    n = N_CC_NAME_MAX_RECEIVED;
                if (n > 0) {
                    // The name ends at its first zero byte, or at the limit if it has none.
                    n = strnlen(reinterpret_cast<const char *>(in.tag_data_ptr), n);
                    std::memcpy(c.name, in.tag_data_ptr, n);
                }
                c.name[n] = '\0';
                break;
            }
            case N_CC_FACILITY_DATA_PTR: {
                const size_t n = in.tag_data_ptr != nullptr ? in.tag_data_len : 0;
                if (n > N_CC_FACILITY_DATA_MAX) {
                    long_data = true;
                    break;
                }
                if (n > 0)
                    std::memcpy(c.data, in.tag_data_ptr, n);
                c.data_size = static_cast<uint32_t>(n);
                break;
            }
            default: break;
            }
        }
        // A longer argument is kept with size 0. The size tag bounds what
        // counts of the bytes carried; it never reaches past them.
        if (long_data) {
            c.data_size = 0;
            std::memset(c.data, 0, sizeof(c.data));
        } else if (have_size && size_tag < c.data_size) {
            // With 10 bytes carried and a size tag of 6, bytes 6 to 9 are zeroed and the size
            // becomes 6. A tag of 20 changes nothing.
            std::memset(c.data + size_tag, 0, c.data_size - size_tag);
            c.data_size = size_tag;
        }
    }
    return out->count;
}
