/*
 * Holds inbound routing rules and a table of ordinal ranges, and answers which rule a call or a
 * board channel falls under. CalculateModuleOrdinals replaces the ranges and AddRoutingRule copies
 * rules in; both bring the count of waiting rules up to date, so they may come in either order.
 * The channel tests turn a module and channel into an ordinal through the ranges, so none succeeds
 * before these are built; the address tests need only the rules. Rules are searched in the order
 * added and the first match wins.
 */
#include "host_routing_table.h"

#include <cctype>
#include <cstring>
#include <new>

#include "ecc_trace.h"
#include "tovk_pkt.h"

namespace {

constexpr uint32_t kVirtualBus = 3;

void driver_query(void *, args_addr_info *info) { TovkIntModuleInfo(nullptr, info); }

void copy_pattern(char (&to)[256], const char *from)
{
    // Zeroing the buffer first leaves a terminator after strncpy, which copies at most 255
    // characters; a longer pattern is cut there and a null one becomes empty.
    std::memset(to, 0, sizeof(to));
    if (from != nullptr)
        std::strncpy(to, from, sizeof(to) - 1);
}

}  // namespace

CRoutingTable::~CRoutingTable()
{
    delete[] ordinals_;
    for (Rule *&r : rules_) {
        delete r;
        r = nullptr;
    }
}

// The first pass over the module numbers counts the virtual modules, the second fills an array of
// that size. The old table is dropped only after the whole first pass has succeeded. With no
// virtual module the table is left empty and the result is still true.
bool CRoutingTable::CalculateModuleOrdinals(ModuleQuery query, void *ctx)
{
    if (query == nullptr)
        query = driver_query;
    const uint32_t last_module = _tovk_pkt_version == 0 ? 126 : 254;
    auto ask = [&](uint32_t m, args_addr_info *info) {
        std::memset(info, 0, sizeof(*info));
        info->mod_num = m;
        query(ctx, info);
        return info->res.status == ZQ_STATUS_OK;
    };
    int32_t count = 0;
    args_addr_info info;
    bool known[sizeof(known_)] = {};
    for (uint32_t m = 0; m <= last_module; ++m) {
        if (!ask(m, &info))
            return false;
        known[m] = info.exists != 0;
        if (info.exists != 0 && info.bus_type == kVirtualBus)
            ++count;
    }
    delete[] ordinals_;
    ordinals_ = nullptr;
    ordinal_count_ = 0;
    std::memcpy(known_, known, sizeof(known_));
    if (count == 0) {
        CountAwaiting();
        return true;
    }
    ordinals_ = new (std::nothrow) Ordinals[size_t(count)];
    if (ordinals_ == nullptr) {
        // Without the array no module counts as known, so ChannelKnown answers false until a later
        // build succeeds.
        std::memset(known_, 0, sizeof(known_));
        CountAwaiting();
        return false;
    }
    // The count from the first pass bounds the writes, so a virtual module that appears between
    // the passes cannot push them past the array.
    for (uint32_t m = 0; m <= last_module && ordinal_count_ < count; ++m) {
        if (!ask(m, &info))
            break;
        if (info.exists == 0 || info.bus_type != kVirtualBus)
            continue;
        Ordinals &o = ordinals_[ordinal_count_++];
        o.module = m;
        o.count = info.num_ordinals;
        o.first = info.ordinal_start;
        // Inclusive: 30 ordinals from 60 end at 89. With a count of 0 this is no valid end, so
        // readers test the count too.
        o.last = info.ordinal_start + info.num_ordinals - 1;
    }
    CountAwaiting();
    return true;
}

bool CRoutingTable::ChannelKnown(uint32_t module, uint32_t channel) const
{
    if (module >= sizeof(known_) || !known_[module])
        return false;
    if (channel < 2)
        return true;  // a module's service channel has no ordinal
    uint32_t ordinal = 0;
    if (GetOrdinal(module, channel, &ordinal))
        return true;
    // A module of the table whose channel lies beyond the ordinals it had
    // then may have grown since; another kind of board has none.
    for (int32_t i = 0; i < ordinal_count_; ++i)
        if (ordinals_[i].module == module)
            return false;
    return true;
}

bool CRoutingTable::OnBoards(const Rule &r, uint32_t *absent) const
{
    // Module by module: each step passes a whole module's ordinals, so the
    // walk is bounded by the table whatever the rule's numbers.
    uint64_t o = r.first_channel;
    // With modules holding 0 to 29 and 30 to 59, a rule for 10 to 45 steps from 10 to 30 to 60 and
    // ends true. The 64-bit position lets a step past 4294967295 end the loop instead of wrapping
    // to 0.
    while (o <= r.last_channel) {
        const Ordinals *holder = nullptr;
        for (int32_t i = 0; i < ordinal_count_ && holder == nullptr; ++i) {
            const Ordinals &e = ordinals_[i];
            if (e.count != 0 && e.first <= o && o <= e.last)
                holder = &e;
        }
        if (holder == nullptr) {
            if (absent != nullptr)
                *absent = uint32_t(o);
            return false;
        }
        o = uint64_t(holder->last) + 1;
    }
    return true;
}

void CRoutingTable::CountAwaiting()
{
    awaiting_ = 0;
    for (int32_t i = 0; i < rule_count_; ++i)
        if (!OnBoards(*rules_[i], nullptr))
            ++awaiting_;
}

bool CRoutingTable::GetRule(int slot, uint32_t *number, bool *on_boards, uint32_t *absent) const
{
    if (slot < 0 || slot >= rule_count_)
        return false;
    *number = rules_[slot]->number;
    *absent = 0;
    *on_boards = OnBoards(*rules_[slot], absent);
    return true;
}

// Writes absent only when the result is true.
bool CRoutingTable::RuleAwaitsBoard(uint32_t rule_number, uint32_t *absent) const
{
    for (int32_t i = 0; i < rule_count_; ++i)
        if (rules_[i]->number == rule_number)
            return !OnBoards(*rules_[i], absent);
    return false;
}

bool CRoutingTable::GetModuleAndChannelfromOrdinal(uint32_t ordinal, uint32_t *module, uint32_t *channel) const
{
    if (ordinals_ == nullptr)
        return false;
    for (int32_t i = 0; i < ordinal_count_; ++i) {
        const Ordinals &o = ordinals_[i];
        if (o.count != 0 && o.first <= ordinal && ordinal <= o.last) {
            *module = o.module;
            *channel = ordinal - o.first + 2;
            return true;
        }
    }
    return false;
}

bool CRoutingTable::AddRoutingRule(const QZxRoutingRule *rule)
{
    if (rule == nullptr)
        return false;
    if (rule_count_ >= kMaxRules) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Failure Adding Routing Rule #%d - Max Routing Rules (%d) Exceeded",
                 int(rule->rule_index), kMaxRules);
        return false;
    }
    Rule *r = new (std::nothrow) Rule;
    if (r == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Failure Adding Routing Rule #%d - Memory Allocation Failed",
                 int(rule->rule_index));
        return false;
    }
    r->number = static_cast<uint32_t>(rule->rule_index);
    r->first_channel = static_cast<uint32_t>(rule->min_channel);
    r->last_channel = static_cast<uint32_t>(rule->max_channel);
    copy_pattern(r->called, rule->called_address);
    copy_pattern(r->calling, rule->calling_address);
    rules_[rule_count_++] = r;
    if (!OnBoards(*r, nullptr))
        ++awaiting_;
    return true;
}

uint32_t CRoutingTable::CallMatchesRoutingRule(const char *called, const char *calling) const
{
    if (called == nullptr)
        called = "";
    if (calling == nullptr)
        calling = "";
    for (int32_t i = 0; i < rule_count_; ++i) {
        const Rule &r = *rules_[i];
        // An empty pattern has to be skipped here, since AddressMatchesPattern would match it only
        // to an empty address. A rule with both patterns empty takes any call.
        const bool test_called = r.called[0] != 0, test_calling = r.calling[0] != 0;
        const bool ok = (!test_called || AddressMatchesPattern(r.called, called)) &&
                        (!test_calling || AddressMatchesPattern(r.calling, calling));
        if (ok)
            return r.number;
    }
    return 0;
}

bool CRoutingTable::RuleHolds(const Rule &r, uint32_t module, uint32_t channel) const
{
    // The channel's own ordinal, from its module's entry; the first ordinal
    // of a module is its channel 2.
    uint32_t ordinal = 0;
    if (!GetOrdinal(module, channel, &ordinal) || ordinal < r.first_channel || ordinal > r.last_channel)
        return false;
    // Where two entries of the driver's answer overlap, an ordinal is the
    // channel of the first one, as GetModuleAndChannelfromOrdinal reads it.
    uint32_t m = 0, c = 0;
    return GetModuleAndChannelfromOrdinal(ordinal, &m, &c) && m == module && c == channel;
}

bool CRoutingTable::GetOrdinal(uint32_t module, uint32_t channel, uint32_t *ordinal) const
{
    if (ordinals_ == nullptr || channel < 2)
        return false;
    for (int32_t i = 0; i < ordinal_count_; ++i) {
        const Ordinals &o = ordinals_[i];
        if (o.module != module)
            continue;
        // The test for channels below 2 keeps this subtraction from wrapping. With 30 ordinals,
        // channel 31 passes (29) and channel 32 does not (30).
        if (channel - 2 >= o.count)
            return false;
        *ordinal = o.first + (channel - 2);
        return true;
    }
    return false;
}

// The first rule with the number decides; a later one sharing it is not consulted.
bool CRoutingTable::ChannelMatchesRoutingRule(uint32_t module, uint32_t channel, uint32_t rule_number) const
{
    for (int32_t i = 0; i < rule_count_; ++i)
        if (rules_[i]->number == rule_number)
            return RuleHolds(*rules_[i], module, channel);
    return false;
}

uint32_t CRoutingTable::ChannelMatchesRoutingRule(uint32_t module, uint32_t channel) const
{
    for (int32_t i = 0; i < rule_count_; ++i)
        if (RuleHolds(*rules_[i], module, channel))
            return rules_[i]->number;
    return 0;
}

// Bounds are single digits: "[2-5]" gives 2, 5 and length 5, and "[ 2 - 5 ]" gives length 9. The
// outputs are written only once the closing bracket is seen.
bool CRoutingTable::GetPatternRange(const char *text, int *low, int *high, int *length)
{
    if (text == nullptr || text[0] != '[')
        return false;
    const char *p = text + 1;
    auto skip = [&] {
        while (*p != 0 && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
    };
    skip();
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    const int l = *p++ - '0';
    skip();
    if (*p++ != '-')
        return false;
    skip();
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    const int h = *p++ - '0';
    skip();
    if (*p++ != ']')
        return false;
    *low = l;
    *high = h;
    *length = static_cast<int>(p - text);
    return true;
}

bool CRoutingTable::AddressMatchesPattern(const char *pattern, const char *address)
{
    if (pattern == nullptr || address == nullptr)
        return false;
    const char *p = pattern, *a = address;
    while (*p != 0 && *a != 0) {
        if (*p == 'x' || *p == 'X') {
            ++p;
            ++a;
            continue;
        }
        // The shortest range, "[0-9]", has four characters after its bracket. Text that is no
        // range, or an address character outside it, falls to the literal comparison below, so
        // "[2-5]" refuses "7".
        if (*p == '[' && std::strlen(p + 1) >= 4) {
            int low = 0, high = 0, len = 0;
            if (GetPatternRange(p, &low, &high, &len) && *a >= '0' + low && *a <= '0' + high) {
                p += len;
                ++a;
                continue;
            }
        }
        if (*p != *a)
            return false;
        ++p;
        ++a;
    }
    // Both must end together: "55x" takes "557" but neither "55" nor "5571".
    return *p == 0 && *a == 0;
}
