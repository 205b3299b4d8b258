// Inbound routing rules of a host module: address patterns, the order of
// rules, ordinal channel numbers of the virtual board modules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_routing_table.h"

namespace {

// A pattern is read element by element: x or X takes one character of any kind ("55X" takes
// "55a"), a valid [low-high] takes one digit within the range, and other text is compared as it
// stands. Pattern and address must end together, so "55x" takes neither "55" nor "5512", while the
// 12 characters of "x[0-9][0-9]x" take the 4 of "a12b".
TEST(RoutingPattern, OneElementPerAddressCharacter)
{
    struct Case {
        const char *pattern, *address;
        bool match;
    } cases[] = {
        {"55x", "551", true},
        {"55x", "55", false},
        {"55x", "5512", false},
        {"55X", "55a", true},
        {"[2-4]00", "300", true},
        {"[2-4]00", "200", true},
        {"[2-4]00", "400", true},
        {"[2-4]00", "500", false},
        {"[2-4]00", "100", false},
        {"[ 2 - 4 ]00", "300", true},
        {"9[2-4", "9[2-4", true},   // too short for a range: literal
        {"9[2-4", "93", false},
        {"[4-2]00", "300", false},  // an empty range: '[' compared literally
        {"[4-2]00", "[4-2]00", true},
        {"[a-b]1", "[a-b]1", true},
        {"abc", "ABC", false},      // case matters
        {"", "", true},
        {"", "1", false},
        {"1", "", false},
        {"x[0-9][0-9]x", "a12b", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CRoutingTable::AddressMatchesPattern(c.pattern, c.address), c.match)
            << "'" << c.pattern << "' '" << c.address << "'";
    // A null pointer on either side is a mismatch; it does not count as an empty string, which
    // would match an empty pattern.
    EXPECT_FALSE(CRoutingTable::AddressMatchesPattern(nullptr, "1"));
    EXPECT_FALSE(CRoutingTable::AddressMatchesPattern("1", nullptr));
}

// The length reported covers the range text from '[' through ']', blanks included, and nothing
// after it: "[ 2 - 4 ]xyz" gives 9, not 12. Low and high come back as digit values, not as
// character codes.
TEST(RoutingPattern, RangeText)
{
    struct Case {
        const char *text;
        bool ok;
        int low, high, length;
    } cases[] = {
        {"[2-4]", true, 2, 4, 5},
        {"[ 2 - 4 ]xyz", true, 2, 4, 9},
        {"[2-4", false, 0, 0, 0},
        {"[a-4]", false, 0, 0, 0},
        {"2-4]", false, 0, 0, 0},
        {"[2+4]", false, 0, 0, 0},
        {"[", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The -1 values equal no expected result, so an output left unwritten on success shows up
        // as a mismatch. After a refusal the outputs are not looked at.
        int low = -1, high = -1, length = -1;
        EXPECT_EQ(CRoutingTable::GetPatternRange(c.text, &low, &high, &length), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(low, c.low) << c.text;
            EXPECT_EQ(high, c.high) << c.text;
            EXPECT_EQ(length, c.length) << c.text;
        }
    }
}

// Builds a valid rule from its number, its ordinal range and its two address patterns. The range
// ends are passed as signed values but the table reads them as unsigned, so a last of -1 means
// 0xFFFFFFFF.
QZxRoutingRule rule(int number, int first, int last, const char *called, const char *calling)
{
    QZxRoutingRule r;
    std::memset(&r, 0, sizeof r);
    r.rule_index = number;
    r.rule_valid = 1;
    r.min_channel = first;
    r.max_channel = last;
    std::snprintf(r.called_address, sizeof r.called_address, "%s", called);
    std::snprintf(r.calling_address, sizeof r.calling_address, "%s", calling);
    return r;
}

// The result is the rule's own number, not its place in the table, and the order of adding decides
// between several matches. An empty address in a rule means that address is not tested, although
// AddressMatchesPattern itself lets an empty pattern match an empty address only. So "5512" from
// "200" fails 55x by its length and falls to rule 9, whose called address is empty and whose 2xx
// takes "200".
TEST(RoutingRules, FirstRuleAddedThatMatchesBothAddresses)
{
    CRoutingTable t;
    const QZxRoutingRule rules[] = {
        rule(3, 1, 4, "55x", ""),
        rule(7, 5, 8, "55x", "100"),
        rule(9, 1, 1, "", "2xx"),  // only the calling address is tested
        rule(12, 1, 1, "", ""),    // every call
    };
    for (const QZxRoutingRule &r : rules)
        ASSERT_TRUE(t.AddRoutingRule(&r));
    EXPECT_EQ(t.GetNumRoutingRules(), 4);
    struct Case {
        const char *called, *calling;
        uint32_t rule;
    } cases[] = {
        {"551", "100", 3},  // rules 3 and 7 both match: 3 was added first
        {"551", "999", 3},
        {"5512", "200", 9},
        {"777", "250", 9},
        {"777", "", 12},
        {"", "", 12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(t.CallMatchesRoutingRule(c.called, c.calling), c.rule) << c.called << " " << c.calling;
    // 0 is the answer for no match, as with a table that holds no rules.
    CRoutingTable none;
    EXPECT_EQ(none.CallMatchesRoutingRule("551", "100"), 0u);
    // Each pattern is held against its own address: the called "500" lies outside [2-4]00, and the
    // calling "300", which would fit, does not help.
    CRoutingTable only_called;
    const QZxRoutingRule r = rule(1, 1, 1, "[2-4]00", "");
    ASSERT_TRUE(only_called.AddRoutingRule(&r));
    EXPECT_EQ(only_called.CallMatchesRoutingRule("500", "300"), 0u);
}

// The table takes 100 rules. One more is refused without disturbing those held, so the count still
// reads 100.
TEST(RoutingRules, TheHundredAndFirstIsRefused)
{
    CRoutingTable t;
    for (int n = 1; n <= 100; ++n) {
        const QZxRoutingRule r = rule(n, 1, 1, "", "");
        ASSERT_TRUE(t.AddRoutingRule(&r)) << n;
    }
    const QZxRoutingRule extra = rule(101, 1, 1, "", "");
    EXPECT_FALSE(t.AddRoutingRule(&extra));
    EXPECT_EQ(t.GetNumRoutingRules(), 100);
    EXPECT_FALSE(t.AddRoutingRule(nullptr));
}

TEST(RoutingRules, PatternsAreCutTo255Characters)
{
    CRoutingTable t;
    QZxRoutingRule r = rule(1, 1, 1, "", "");
    std::memset(r.called_address, '1', sizeof r.called_address);  // no terminating zero
    ASSERT_TRUE(t.AddRoutingRule(&r));
    // With one character matched per element, the address length that still matches gives the
    // length of the stored pattern: 255 ones fit and 256 do not. It also shows that the copy ends
    // by itself when the source field has no terminating zero.
    EXPECT_EQ(t.CallMatchesRoutingRule(std::string(255, '1').c_str(), ""), 1u);
    EXPECT_EQ(t.CallMatchesRoutingRule(std::string(256, '1').c_str(), ""), 0u);
}

// The driver's modules as a table: 2 and 3 virtual board modules of 30
// ordinals each, 4 a board of another bus, 9 a virtual one without ordinals,
// 7 a virtual one whose ordinals start far out (100000).
struct Modules {
    // Makes the query for module 40 report an error. No module is defined under that number, so
    // the failure comes from the query's status and not from a module's data.
    bool fail_at_40 = false;
    bool none = false;      // no module started yet
    bool no_module3 = false;
    int asked = 0;
};
// Stands in for the driver's module query, called by CalculateModuleOrdinals with the ctx it was
// given. An absent module is reported by leaving the record as it came, so the caller has to hand
// it over with exists cleared.
void modules(void *ctx, args_addr_info *info)
{
    auto *m = static_cast<Modules *>(ctx);
    ++m->asked;
    if (m->fail_at_40 && info->mod_num == 40) {
        info->res.status = ZQ_STATUS_ERROR;
        return;
    }
    if (m->none || (m->no_module3 && info->mod_num == 3))
        return;
    // The ordinals follow from start and count: module 2 has 1 to 30, module 3 has 31 to 60 and
    // module 7 has 100000 to 100029. Module 4 names 61 to 90, but its bus type keeps them out of
    // the table.
    switch (info->mod_num) {
    case 2: info->exists = 1, info->bus_type = 3, info->ordinal_start = 1, info->num_ordinals = 30; break;
    case 3: info->exists = 1, info->bus_type = 3, info->ordinal_start = 31, info->num_ordinals = 30; break;
    case 4: info->exists = 1, info->bus_type = 1, info->ordinal_start = 61, info->num_ordinals = 30; break;
    case 9: info->exists = 1, info->bus_type = 3, info->ordinal_start = 0, info->num_ordinals = 0; break;
    case 7: info->exists = 1, info->bus_type = 3, info->ordinal_start = 100000, info->num_ordinals = 30; break;
    default: break;
    }
}

// An ordinal maps to channel ordinal - start + 2, since a module's first ordinal sits on channel
// 2. Ordinal 30 is module 2, channel 30 - 1 + 2 = 31, and ordinal 31 is already module 3, channel
// 2.
TEST(RoutingOrdinals, OrdinalsOfTheVirtualBoardModules)
{
    CRoutingTable t;
    uint32_t m = 0, c = 0;
    EXPECT_FALSE(t.GetModuleAndChannelfromOrdinal(1, &m, &c)) << "no table yet";
    Modules driver;
    ASSERT_TRUE(t.CalculateModuleOrdinals(modules, &driver));
    struct Case {
        uint32_t ordinal;
        bool found;
        uint32_t module, channel;
    } cases[] = {
        {1, true, 2, 2}, {30, true, 2, 31}, {31, true, 3, 2}, {60, true, 3, 31},
        {61, false, 0, 0},  // module 4 is no virtual board module
        {0, false, 0, 0},   // module 9 has no ordinals
        {0xFFFFFFFFu, false, 0, 0},
    };
    for (const Case &k : cases) {
        // Cleared for each case so that a result left from the case before cannot pass for a new
        // one.
        m = c = 0;
        EXPECT_EQ(t.GetModuleAndChannelfromOrdinal(k.ordinal, &m, &c), k.found) << k.ordinal;
        if (k.found) {
            EXPECT_EQ(m, k.module) << k.ordinal;
            EXPECT_EQ(c, k.channel) << k.ordinal;
        }
    }
    // channel ranges of rules: 5 to 5 is ordinal 5 only; 28 to 33 spans both modules
    const QZxRoutingRule single = rule(4, 5, 5, "", ""), span = rule(6, 28, 33, "", "");
    ASSERT_TRUE(t.AddRoutingRule(&single));
    ASSERT_TRUE(t.AddRoutingRule(&span));
    // Channel 6 of module 2 has ordinal 1 + 6 - 2 = 5, the single one of rule 4. Its neighbours,
    // channels 7 and 5, have ordinals 6 and 4.
    EXPECT_TRUE(t.ChannelMatchesRoutingRule(2, 6, 4));
    EXPECT_FALSE(t.ChannelMatchesRoutingRule(2, 7, 4));
    EXPECT_FALSE(t.ChannelMatchesRoutingRule(2, 5, 4));
    // Rule 6 is tried at both ends: module 3, channel 4 is ordinal 31 + 4 - 2 = 33 and module 2,
    // channel 29 is ordinal 28. Channel 5 of module 3 is 34, one too far.
    EXPECT_TRUE(t.ChannelMatchesRoutingRule(3, 4, 6));
    EXPECT_TRUE(t.ChannelMatchesRoutingRule(2, 29, 6));
    EXPECT_FALSE(t.ChannelMatchesRoutingRule(3, 5, 6));
    EXPECT_FALSE(t.ChannelMatchesRoutingRule(2, 6, 99)) << "no such rule";
    // Without a rule number the call searches the rules and returns the number of the one that
    // holds the channel, or 0. Module 3, channel 20 is ordinal 49, which neither rule covers.
    EXPECT_EQ(t.ChannelMatchesRoutingRule(2, 6), 4u);
    EXPECT_EQ(t.ChannelMatchesRoutingRule(3, 2), 6u);
    EXPECT_EQ(t.ChannelMatchesRoutingRule(3, 20), 0u);
}

// There is no earlier table to fall back on here, so a failed building must leave none at all. The
// rule covers 1 to 60 and would hold module 2, channel 2 if the modules answered before the error
// had been kept.
TEST(RoutingOrdinals, AFailedQueryLeavesEveryChannelTestFailing)
{
    CRoutingTable t;
    Modules driver;
    driver.fail_at_40 = true;
    EXPECT_FALSE(t.CalculateModuleOrdinals(modules, &driver));
    const QZxRoutingRule r = rule(1, 1, 60, "", "");
    ASSERT_TRUE(t.AddRoutingRule(&r));
    EXPECT_EQ(t.ChannelMatchesRoutingRule(2, 2), 0u);
    EXPECT_EQ(t.CallMatchesRoutingRule("1", "2"), 1u) << "the address tests still work";
}

// The range ends at the largest 32-bit value, where a counter compared with <= would wrap to 0 and
// never finish. Module 5 does not exist, so its lookup has no match to stop at and must end by
// itself.
TEST(RoutingOrdinals, AHugeRangeIsWalkedWithinBounds)
{
    CRoutingTable t;
    Modules driver;
    ASSERT_TRUE(t.CalculateModuleOrdinals(modules, &driver));
    const QZxRoutingRule r = rule(1, 0, -1, "", "");  // 0 to 0xFFFFFFFF
    ASSERT_TRUE(t.AddRoutingRule(&r));
    EXPECT_TRUE(t.ChannelMatchesRoutingRule(3, 31, 1));
    EXPECT_EQ(t.ChannelMatchesRoutingRule(5, 2), 0u) << "ends, finding nothing";
}

// A channel holds a rule when its own ordinal (its module's first ordinal
// plus channel - 2) lies in the rule's range, wherever that is.
TEST(RoutingOrdinals, AChannelHoldsARuleByItsOwnOrdinal)
{
    Modules driver;
    // The expected values come from start + channel - 2: module 7, channel 12 is 100000 + 12 - 2 =
    // 100010, and channel 31 is 100029, its last. Channels 0 and 1 must be refused before that sum
    // is used, or channel 1 would pass as 99999 in the widest range.
    struct Case {
        int32_t first, last;
        uint32_t module, channel;
        bool holds;
    } cases[] = {
        {0, -1, 7, 2, true},               // 0 to 0xFFFFFFFF takes the far module
        {0, -1, 7, 31, true},              // its last channel
        {0, -1, 7, 32, false},             // past its 30 ordinals
        {0, -1, 7, 1, false},              // channel 1 has no ordinal
        {0, -1, 7, 0, false},
        {100010, 100010, 7, 12, true},     // a range of one ordinal
        {100010, 100010, 7, 11, false},
        {100010, 100010, 7, 13, false},
        {100029, 100040, 7, 31, true},     // a range running past the module
        {1, 30, 7, 2, false},
        {1, 30, 2, 31, true},
        {1, 30, 3, 2, false},
        {-2, -1, 7, 31, false},            // 0xFFFFFFFE to 0xFFFFFFFF
        {60, 1, 2, 10, false},             // an empty range
        {0, -1, 4, 2, false},              // not a virtual board module
        {0, -1, 9, 2, false},              // no ordinals
        {0, -1, 5, 2, false},              // no such module
    };
    uint32_t number = 1;
    for (const Case &k : cases) {
        // A new table for each case keeps an earlier, wider rule from answering for the one under
        // test. The rule number changes too, so the search below must return this very rule.
        CRoutingTable one;
        ASSERT_TRUE(one.CalculateModuleOrdinals(modules, &driver));
        const QZxRoutingRule r = rule(int32_t(number), k.first, k.last, "", "");
        ASSERT_TRUE(one.AddRoutingRule(&r));
        EXPECT_EQ(one.ChannelMatchesRoutingRule(k.module, k.channel, number), k.holds)
            << k.first << " to " << k.last << ": " << k.module << "/" << k.channel;
        EXPECT_EQ(one.ChannelMatchesRoutingRule(k.module, k.channel), k.holds ? number : 0u);
        ++number;
    }
}

// The boards start after the rules are added: a rule is kept, says which
// of its ordinals no board holds, and holds its channels once the table is
// built again with the board; a failed building keeps the table it had.
TEST(RoutingOrdinals, ARuleWaitsForItsBoardAndHoldsItsChannelsOnceTheBoardIsKnown)
{
    CRoutingTable t;
    Modules driver;
    driver.none = true;
    // A building that finds no modules succeeds with an empty table; only a failed query makes it
    // return false.
    ASSERT_TRUE(t.CalculateModuleOrdinals(modules, &driver));
    const QZxRoutingRule on3 = rule(1, 31, 40, "55x", ""), on2 = rule(2, 1, 5, "", "7"),
                         across = rule(3, 28, 33, "9", "");
    for (const QZxRoutingRule *r : {&on3, &on2, &across})
        ASSERT_TRUE(t.AddRoutingRule(r));
    EXPECT_EQ(t.GetNumRoutingRules(), 3) << "kept without a board";
    EXPECT_EQ(t.GetNumRulesAwaitingBoards(), 3);
    // Address matching does not depend on the boards, so a rule still waiting for its board
    // already answers for calls.
    EXPECT_EQ(t.CallMatchesRoutingRule("551", ""), 1u);
    EXPECT_FALSE(t.ChannelMatchesRoutingRule(3, 2, 1));
    EXPECT_FALSE(t.ChannelKnown(2, 2));

    // Rule 1 (31 to 40) lies wholly in module 3 and rule 3 (28 to 33) partly, so with module 2
    // alone both first miss ordinal 31. Channel 40 of module 2 stays unknown even though 1 + 40 -
    // 2 = 39 is an ordinal of module 3: a channel is judged by its own module's count.
    struct Step {
        bool none, no_module3;
        int awaiting;
        uint32_t absent1, absent3;   // first ordinal without a board (0: none)
        bool holds_3_2, holds_2_2;   // {3,2} in rule 1, {2,2} in rule 2
        bool known_2_2, known_3_2, known_4_2, known_2_40;
    } steps[] = {
        {false, true, 2, 31, 31, false, true, true, false, true, false},   // module 2 came, not 3
        {false, false, 0, 0, 0, true, true, true, true, true, false},      // then module 3
    };
    for (const Step &k : steps) {
        driver.none = k.none;
        driver.no_module3 = k.no_module3;
        // The rules are not added again: building the table anew is enough to give the rules
        // already held their channels.
        ASSERT_TRUE(t.CalculateModuleOrdinals(modules, &driver));
        SCOPED_TRACE(k.awaiting);
        EXPECT_EQ(t.GetNumRulesAwaitingBoards(), k.awaiting);
        uint32_t absent = 0;
        EXPECT_EQ(t.RuleAwaitsBoard(1, &absent), k.absent1 != 0);
        EXPECT_EQ(absent, k.absent1);
        absent = 0;
        EXPECT_EQ(t.RuleAwaitsBoard(3, &absent), k.absent3 != 0);
        EXPECT_EQ(absent, k.absent3) << "28 to 30 are module 2's";
        EXPECT_FALSE(t.RuleAwaitsBoard(2));
        EXPECT_EQ(t.ChannelMatchesRoutingRule(3, 2, 1), k.holds_3_2);
        EXPECT_EQ(t.ChannelMatchesRoutingRule(2, 2, 2), k.holds_2_2);
        EXPECT_EQ(t.ChannelKnown(2, 2), k.known_2_2);
        EXPECT_EQ(t.ChannelKnown(3, 2), k.known_3_2);
        EXPECT_EQ(t.ChannelKnown(4, 2), k.known_4_2) << "another kind of board: no ordinals to wait for";
        EXPECT_EQ(t.ChannelKnown(2, 40), k.known_2_40) << "past the module's ordinals";
    }
    uint32_t number = 0, absent = 0;
    bool on_boards = false;
    // GetRule counts places from 0 in the order of adding, unlike the calls above that take a rule
    // number. Place 2 is therefore rule 3, and 3 and -1 lie outside the table.
    ASSERT_TRUE(t.GetRule(2, &number, &on_boards, &absent));
    EXPECT_EQ(number, 3u);
    EXPECT_TRUE(on_boards);
    EXPECT_FALSE(t.GetRule(3, &number, &on_boards, &absent));
    EXPECT_FALSE(t.GetRule(-1, &number, &on_boards, &absent));
    driver.fail_at_40 = true;
    EXPECT_FALSE(t.CalculateModuleOrdinals(modules, &driver));
    EXPECT_TRUE(t.ChannelMatchesRoutingRule(3, 2, 1)) << "the table it had";
    EXPECT_EQ(t.GetNumRulesAwaitingBoards(), 0);
}

// Whether a rule waits for a board is found module by module: the widest
// ranges end at once.
TEST(RoutingOrdinals, AWideRangeIsPlacedWithinBounds)
{
    CRoutingTable t;
    Modules driver;
    ASSERT_TRUE(t.CalculateModuleOrdinals(modules, &driver));
    const QZxRoutingRule all = rule(1, 0, -1, "", ""), from1 = rule(2, 1, -1, "", ""), both = rule(3, 1, 60, "", ""),
                         far = rule(4, 100000, 100029, "", "");
    for (const QZxRoutingRule *r : {&all, &from1, &both, &far})
        ASSERT_TRUE(t.AddRoutingRule(r));
    // Rules 1 and 2 wait. Rule 3 (1 to 60) does not, as modules 2 and 3 adjoin without a gap, and
    // rule 4 is exactly the range of module 7.
    EXPECT_EQ(t.GetNumRulesAwaitingBoards(), 2);
    uint32_t absent = 0;
    // Here 0 is a real missing ordinal, since no module starts at or below it with ordinals of its
    // own. The return value, not the ordinal, tells whether a rule waits.
    EXPECT_TRUE(t.RuleAwaitsBoard(1, &absent));
    EXPECT_EQ(absent, 0u);
    EXPECT_TRUE(t.RuleAwaitsBoard(2, &absent));
    EXPECT_EQ(absent, 61u) << "module 4 is no virtual board module";
    EXPECT_FALSE(t.RuleAwaitsBoard(3));
    EXPECT_FALSE(t.RuleAwaitsBoard(4));
    EXPECT_FALSE(t.RuleAwaitsBoard(9)) << "no such rule";
}

}  // namespace
