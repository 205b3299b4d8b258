// Name tables of the board packet vocabulary: the facilities by number, the
// COMMON names every facility shares, and the verbs. The packet traces read
// them (and may extend them at run time from newer API headers); the single
// facilities' own vocabularies (pktvocab.inc).
#include <array>

#include "tovk_pkt.h"

namespace {

struct NameRow {
    unsigned number;
    const char *name;
};

// An array indexed by number from a list of {number, name} rows.
template <size_t N, size_t R>
constexpr std::array<const char *, N> name_array(const NameRow (&rows)[R])
{
    static_assert(N > 0, "an array of names holds at least one");
    std::array<const char *, N> a{};
    for (const NameRow &r : rows)
        a[r.number] = r.name;
    return a;
}

// Highest number of a list plus 1: the size of its array.
template <size_t R>
constexpr size_t rows_count(const NameRow (&rows)[R])
{
    size_t n = 0;
    for (const NameRow &r : rows)
        if (r.number + 1 > n)
            n = r.number + 1;
    return n;
}

#include "pktvocab.inc"

// COMMON tag ids 96 to 127 (99 to 115 are unnamed).
constexpr NameRow com_tag_rows[] = {
    {96, "ERROR_INVALID_VERB"}, {97, "ERROR_INVALID_VERB_SPECIFIER"}, {98, "HOST_CONTEXT"},
    {116, "CONTINUED"},         {117, "CONTINUATION"},                {118, "CAPABILITIES"},
    {119, "DEBUG_CONTROL"},     {120, "RESULT_CODE"},                 {121, "CURRENT_STREAM"},
    {122, "STREAM_VALUE"},      {123, "DIAGNOSTIC_DATA"},             {124, "DIAGNOSTIC_MESSAGE"},
    {125, "ERROR_DATA"},        {126, "ERROR_MESSAGE"},               {127, "ERROR_VALUE"},
};
constexpr NameRow com_event_rows[] = {
    {124, "GET_RSP"}, {125, "DIAGNOSTIC_REPORT"}, {126, "CAPABILITIES_LIST"}, {127, "ERROR_REPORT"},
};
constexpr NameRow com_request_rows[] = {{127, "GET_CAPABILITIES"}};

constexpr auto com_tag_names = name_array<128>(com_tag_rows);
constexpr auto com_event_names = name_array<128>(com_event_rows);
constexpr auto com_request_names = name_array<128>(com_request_rows);

#define FAC(name) {name, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0}
#define NO_FAC {nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0}

}  // namespace

extern "C" {

// Indexed by facility number; the slots after IP_CC (19) are empty.
tovk_fac_names facility_list[TOVK_NUM_FACILITY_SLOTS] = {
    FAC("NULL"),      /* 0 */
    TOVK_VOCAB_ADMIN, /* 1 */
    TOVK_VOCAB_SPEECH, /* 2 */
    TOVK_VOCAB_AT_MODEM, /* 3 */
    NO_FAC,           /* 4 */
    TOVK_VOCAB_SIG_DET, /* 5 */
    TOVK_VOCAB_SIG_GEN, /* 6 */
    TOVK_VOCAB_CALL_SW, /* 7 */
    TOVK_VOCAB_TELE_CTRL, /* 8 */
    TOVK_VOCAB_FAX,   /* 9 */
    TOVK_VOCAB_IPV,   /* 10 */
    TOVK_VOCAB_HOST_CTRL, /* 11 */
    NO_FAC,           /* 12 */
    TOVK_VOCAB_VTTY,  /* 13 */
    TOVK_VOCAB_ISDN,  /* 14 */
    TOVK_VOCAB_PPI,   /* 15 */
    NO_FAC,           /* 16 */
    TOVK_VOCAB_PS,    /* 17 */
    TOVK_VOCAB_ECC,   /* 18 */
    TOVK_VOCAB_IP_CC, /* 19 */
};

int num_facilities = 20;

tovk_fac_names com_fac = {
    "COMMON",
    com_tag_names.data(), static_cast<int>(com_tag_names.size()),
    nullptr, 0,  // COMMON has no modes
    com_event_names.data(), static_cast<int>(com_event_names.size()),
    com_request_names.data(), static_cast<int>(com_request_names.size()),
};

const char *const verb_list[TOVK_VERB_COUNT] = {
    "NOTHING", "START", "FINISH", "DATA", "SET", "LET",
    "GET", "RESTORE", "EVENT", "INDIRECT", "REQUEST",
};

int num_verbs = TOVK_VERB_COUNT;

}  // extern "C"

