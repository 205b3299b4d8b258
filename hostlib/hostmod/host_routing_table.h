// Inbound routing of a host module: which board channels may take an
// inbound SIP call. Each rule (routing.1 to routing.100 of the module's
// routing-table file) names a range of ordinal channel numbers and
// patterns for the called and the calling address; ordinals count the
// channels of the virtual board modules the driver knows, the first
// ordinal of a module being its channel 2.
//
// Patterns: one element per address character; 'x' or 'X' takes any
// character, "[l-h]" (white space allowed inside) a digit from l to h, any
// other character itself. An empty pattern does not test its address.
//
// A rule is kept whatever boards run when it is added: its channels map to
// nothing until the driver knows their virtual board module, and the
// facility builds the ordinals again when a board it did not know speaks
// to it (a module started after the host module).
#ifndef PYRN_HOSTMOD_HOST_ROUTING_TABLE_H
#define PYRN_HOSTMOD_HOST_ROUTING_TABLE_H

#include <cstdint>

#include "ccconf.h"
#include "pyrn_export.h"
#include "tovk_admin.h"


class PYRN_API CRoutingTable {
public:
    static constexpr int kMaxRules = 100;
    // The driver's answer for one module number (the seam of the tests;
    // TovkIntModuleInfo without a line by default).
    using ModuleQuery = void (*)(void *ctx, args_addr_info *info);

    CRoutingTable() = default;
    ~CRoutingTable();
    CRoutingTable(const CRoutingTable &) = delete;
    CRoutingTable &operator=(const CRoutingTable &) = delete;

    // Builds the ordinal table from the driver's modules (again when called
    // again); a failed query keeps the table as it was.
    bool CalculateModuleOrdinals(ModuleQuery query = nullptr, void *ctx = nullptr);
    bool AddRoutingRule(const QZxRoutingRule *rule);
    int GetNumRoutingRules() const { return rule_count_; }
    // The number of the first rule (in the order added) matching both
    // addresses, 0 when none does.
    uint32_t CallMatchesRoutingRule(const char *called, const char *calling) const;
    bool ChannelMatchesRoutingRule(uint32_t module, uint32_t channel, uint32_t rule_number) const;
    uint32_t ChannelMatchesRoutingRule(uint32_t module, uint32_t channel) const;
    bool GetModuleAndChannelfromOrdinal(uint32_t ordinal, uint32_t *module, uint32_t *channel) const;
    // The ordinal of a channel of a virtual board module; false for a
    // channel without one.
    bool GetOrdinal(uint32_t module, uint32_t channel, uint32_t *ordinal) const;
    // Whether the last ordinal table holds the module's channel, or the
    // driver reported the module then as another kind of board (whose
    // channels no rule names): false for a board that came since.
    bool ChannelKnown(uint32_t module, uint32_t channel) const;
    // The rule added slot-th (0 the first): its number and whether every
    // ordinal of its range is a channel of a virtual board module of the
    // ordinal table; *absent is the first ordinal that is not. False for a
    // slot without a rule.
    bool GetRule(int slot, uint32_t *number, bool *on_boards, uint32_t *absent) const;
    // Rules with an ordinal on no virtual board module of the table.
    int GetNumRulesAwaitingBoards() const { return awaiting_; }
    // Whether the first rule of that number has such an ordinal (*absent).
    bool RuleAwaitsBoard(uint32_t rule_number, uint32_t *absent = nullptr) const;

    static bool AddressMatchesPattern(const char *pattern, const char *address);
    static bool GetPatternRange(const char *text, int *low, int *high, int *length);

private:
    struct Rule {
        uint32_t number;
        uint32_t first_channel;
        uint32_t last_channel;
        char called[256];
        char calling[256];
    };
    struct Ordinals {
        uint32_t module;
        uint32_t count;
        uint32_t first;
        uint32_t last;
    };
    static_assert(sizeof(Ordinals) == 16, "ordinal entry");
    bool RuleHolds(const Rule &r, uint32_t module, uint32_t channel) const;
    bool OnBoards(const Rule &r, uint32_t *absent) const;
    void CountAwaiting();

    int32_t ordinal_count_ = 0;
    int32_t rule_count_ = 0;
    Ordinals *ordinals_ = nullptr;
    Rule *rules_[kMaxRules] = {};
    int32_t awaiting_ = 0;
    // Modules of any kind the driver reported at the last building.
    bool known_[255] = {};
};

#endif
