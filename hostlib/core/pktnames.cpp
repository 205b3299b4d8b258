// Name tables of the board packet vocabulary: the facilities by number, the
// COMMON names every facility shares, and the verbs. The packet traces read
// them (and may extend them at run time from newer API headers); the single
// facilities' own vocabularies fill their slots as those facilities are
// added, until then their arrays are empty.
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
    std::array<const char *, N> a{};
    for (const NameRow &r : rows)
        a[r.number] = r.name;
    return a;
}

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
    FAC("ADMIN"),     /* 1 */
    FAC("SPEECH"),    /* 2 */
    FAC("AT_MODEM"),  /* 3 */
    NO_FAC,           /* 4 */
    FAC("SIG_DET"),   /* 5 */
    FAC("SIG_GEN"),   /* 6 */
    FAC("CALL_SW"),   /* 7 */
    FAC("TELE_CTRL"), /* 8 */
    FAC("FAX"),       /* 9 */
    FAC("IPV"),       /* 10 */
    FAC("HOST_CTRL"), /* 11 */
    NO_FAC,           /* 12 */
    FAC("VTTY"),      /* 13 */
    FAC("ISDN"),      /* 14 */
    FAC("PPI"),       /* 15 */
    NO_FAC,           /* 16 */
    FAC("PS"),        /* 17 */
    FAC("ECC"),       /* 18 */
    FAC("IP_CC"),     /* 19 */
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

