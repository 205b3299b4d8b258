// The name registry: unique and shared support, lookups of the earliest
// supporter, signed-byte ordering, withdrawal by request and by session
// destruction.
#include "hostctrl_fixture.h"

namespace hostctrl_test {
namespace {

// Drives a driver's name registry from two sides, through HOST_CTRL requests that sessions send
// and receive answers to, and through direct fnGenericVELR calls. The fixture's helpers build a
// request, send it with the asking session's address as the reply address, and hand back either
// the bare status or the whole answer. Tests then check the registry itself by name lookup, by
// listing and by object counters. Steps inside a test share one registry, so the order of adds and
// deletes decides the expected results.
class HostCtrlNamesTest : public HostCtrlTest {
protected:
    // Sends one HOST_CTRL request from `from` and returns its answer.
    ReadCommand Ask(dstSession *from, const Bytes &cmd)
    {
        EXPECT_EQ(Send(from->mm_stMASupported, cmd), GDI_STS_OK);
        ReadPacket r = Receive(from);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.commands.size(), 1u);
        return r.commands.empty() ? ReadCommand{} : r.commands[0];
    }
    // `from` asks and `target` becomes the supporter, so the two may differ. The tags go in the
    // order context id, address, mode, name, because the handler reads them by position.
    uint32_t Add(dstSession *from, dstSession *target, uint32_t mode, const std::string &name)
    {
        return Ask(from, Request(HOST_CTRL_NAME_ADD_REQUEST,
                                 {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 1), TagAddr(target->mm_stMASupported),
                                  TagLong(HOST_CTRL_NAME_MODE_PAR, mode), TagText(HOST_CTRL_NAME_PAR, name)}))
            .Status()[HOST_CTRL_STATUS_PAR];
    }
    // Uses the tag order of Add without the mode. Context ids 1, 2 and 3 tell the three kinds of
    // request apart in their answers.
    uint32_t Delete(dstSession *from, dstSession *target, const std::string &name)
    {
        return Ask(from, Request(HOST_CTRL_NAME_DELETE_REQUEST,
                                 {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 2), TagAddr(target->mm_stMASupported),
                                  TagText(HOST_CTRL_NAME_PAR, name)}))
            .Status()[HOST_CTRL_STATUS_PAR];
    }
    // Returns the whole command, since a hit and a miss differ in event code as well as in status.
    ReadCommand GetFirst(dstSession *from, const std::string &name)
    {
        return Ask(from, Request(HOST_CTRL_NAME_GET_FIRST_REQUEST,
                                 {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 3), TagText(HOST_CTRL_NAME_PAR, name)}));
    }
    // A null address lists the names of all sessions. Every status other than GDI_STS_OK becomes
    // an empty vector, so a test that needs the exact status calls the function itself.
    std::vector<std::string> Names(const TOVKANOR_ADDRESS *a = nullptr)
    {
        char **names = nullptr;
        std::vector<std::string> out;
        if (fnGenericVELR_SessionSupportedNamesStatus(a, &names) != GDI_STS_OK)
            return out;
        // The array ends with a null pointer. The strings are copied out before the array is
        // freed.
        for (char **p = names; *p; p++)
            out.emplace_back(*p);
        DRO_VAK_MemFree(names);
        return out;
    }
};

TEST_F(HostCtrlNamesTest, SharedThenUniqueSupportersAndTheRefusals)
{
    // Slot 0 stays null so that the session numbers in the rows can serve directly as indexes 1 to
    // 4.
    dstSession *s[5] = {nullptr, Session(Addr(20, 1, 5)), Session(Addr(20, 2, 5)), Session(Addr(20, 3, 5)),
                        Session(Addr(20, 4, 5))};
    struct Row {
        int session;
        uint32_t mode;
        GDI_STS expect;
    } rows[] = {
        {1, HOST_CTRL_NAME_SHARED_DEF, GDI_STS_OK},
        {2, HOST_CTRL_NAME_SHARED_DEF, GDI_STS_OK},
        // Only the modes of existing entries decide: a unique one still joins.
        {3, HOST_CTRL_NAME_UNIQUE_DEF, GDI_STS_OK},
        {4, HOST_CTRL_NAME_SHARED_DEF, GDI_STS_BLOCKED},
        {1, HOST_CTRL_NAME_SHARED_DEF, GDI_STS_BLOCKED},
        {3, HOST_CTRL_NAME_UNIQUE_DEF, GDI_STS_BLOCKED},
    };
    // The rows build on each other. Once S3 holds the name as unique, even a repeat by S1 is
    // BLOCKED and not ALREADY_DONE, which shows that the unique check comes before the duplicate
    // check.
    for (const Row &r : rows)
        EXPECT_EQ(Add(s[r.session], s[r.session], r.mode, "fax.server"), r.expect) << "S" << r.session;

    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_NameListGet(l, "fax.server"), GDI_STS_OK);
    std::vector<uint32_t> got;
    PLNODE cur = nullptr;
    void *item = nullptr;
    // The walk ends when the call fails or when the cursor comes back null. Each item is no
    // pointer to memory but an address packed into the pointer value.
    while (DRO_VAK_ListItemFirstNext(l, &cur, &item) == GDI_STS_OK && cur)
        got.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item)));
    DRO_VAK_ListDestroy(l);
    // Supporters come out in the order they joined, and the refused S4 is absent. The bytes are
    // packed lowest first: address 20, 1, 5, 0 gives 0x14, 0x01, 0x05, 0x00 and so 0x00050114.
    EXPECT_EQ(got, (std::vector<uint32_t>{0x00050114, 0x00050214, 0x00050314}));
}

// The counterpart of the refusals above: with shared supporters only, a repeated add is reported
// as done already.
TEST_F(HostCtrlNamesTest, AlreadySupportedWhenNoUniqueHolder)
{
    dstSession *a = Session(Addr(20, 1, 5));
    EXPECT_EQ(Add(a, a, HOST_CTRL_NAME_SHARED_DEF, "n"), GDI_STS_OK);
    EXPECT_EQ(Add(a, a, HOST_CTRL_NAME_SHARED_DEF, "n"), GDI_STS_ALREADY_DONE);
}

TEST_F(HostCtrlNamesTest, LookupAnswersNameFoundWithTheEarliestSupporterStillPresent)
{
    // q supports nothing itself, so the lookups show that asking needs no registration.
    dstSession *a = Session(Addr(20, 1, 5)), *b = Session(Addr(20, 2, 5)), *q = Session(Addr(20, 9, 5));
    ASSERT_EQ(Add(a, a, HOST_CTRL_NAME_SHARED_DEF, "voice"), GDI_STS_OK);
    ASSERT_EQ(Add(b, b, HOST_CTRL_NAME_SHARED_DEF, "voice"), GDI_STS_OK);
    ReadCommand c = GetFirst(q, "voice");
    EXPECT_EQ(c.verb, GDI_TOVK_VERB_EVENT);
    EXPECT_EQ(c.code, HOST_CTRL_NAME_FOUND_EVENT);
    // Context id 3 is the one GetFirst sends, and the command index counts from 1.
    EXPECT_EQ(c.Status(), (std::map<uint32_t, uint32_t>{
                              {HOST_CTRL_STATUS_PAR, 0}, {HOST_CTRL_CONTEXT_ID_PAR, 3}, {HOST_CTRL_INDEX_CMD_PAR, 1}}));
    const ReadTag *name = c.Find(HOST_CTRL_NAME_PAR);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->type, 0x10u);
    // The name travels with its terminating zero, so five letters take six bytes.
    EXPECT_EQ(name->data, (Bytes{'v', 'o', 'i', 'c', 'e', 0}));
    const ReadTag *addr = c.Find(HOST_CTRL_SESSION_ADDRESS_PAR);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->type, 0u);
    EXPECT_EQ(addr->data, (Bytes{20, 1, 5, 0}));

    EXPECT_EQ(Delete(a, a, "voice"), GDI_STS_OK);
    // With a gone, b is now the earliest supporter and moves up.
    EXPECT_EQ(GetFirst(q, "voice").Find(HOST_CTRL_SESSION_ADDRESS_PAR)->data, (Bytes{20, 2, 5, 0}));
    EXPECT_EQ(Delete(b, b, "voice"), GDI_STS_OK);
    // The name went with its last supporter.
    ReadCommand gone = GetFirst(q, "voice");
    // A miss is answered with the general status event instead of the name-found event.
    EXPECT_EQ(gone.code, HOST_CTRL_RETURN_STATUS_EVENT);
    EXPECT_EQ(gone.Status()[HOST_CTRL_STATUS_PAR], GDI_STS_NODATA);
    EXPECT_TRUE(Names().empty());
}

// The refusals leave the walk at three different points: at "m" without a matching supporter, past
// the end for "z", and at "m" when looking for "a". They share one status, so a caller can't tell
// them apart.
TEST_F(HostCtrlNamesTest, DeleteRefusalsFailWithFailed)
{
    dstSession *a = Session(Addr(20, 1, 5)), *b = Session(Addr(20, 2, 5));
    ASSERT_EQ(Add(a, a, HOST_CTRL_NAME_SHARED_DEF, "m"), GDI_STS_OK);
    EXPECT_EQ(Delete(b, b, "m"), GDI_STS_FAILED);  // b does not support it
    EXPECT_EQ(Delete(a, a, "z"), GDI_STS_FAILED);  // no such name
    EXPECT_EQ(Delete(a, a, "a"), GDI_STS_FAILED);  // the walk stops at a larger name
    TOVKANOR_ADDRESS found{};
    // The refused deletes must have left a's own support in place.
    EXPECT_EQ(fnGenericVELR_NameFirstGet("m", &found), GDI_STS_OK);
    EXPECT_TRUE(Same(found, a->mm_stMASupported));
}

// Byte 0xE9 is -23 as a signed char and sorts before 'A' (65). The standard strcmp compares
// unsigned bytes and would put it last, so replacing the registry's comparison with it would
// change this order.
TEST_F(HostCtrlNamesTest, OrderIsStrcmpOnSignedBytes)
{
    dstSession *a = Session(Addr(20, 1, 5));
    for (const char *n : {"ab", "Ab", "B", "\xE9t\xE9", "A", "a"})
        ASSERT_EQ(fnGenericVELR_NameAdd(n, a->mm_stMASupported, HOST_CTRL_NAME_SHARED_DEF), GDI_STS_OK) << n;
    EXPECT_EQ(Names(), (std::vector<std::string>{"\xE9t\xE9", "A", "Ab", "B", "a", "ab"}));
    EXPECT_EQ(Names(&a->mm_stMASupported).size(), 6u);
}

TEST_F(HostCtrlNamesTest, SupportedNamesOfOneSessionOrOfAll)
{
    dstSession *a = Session(Addr(20, 1, 5)), *b = Session(Addr(20, 2, 5));
    ASSERT_EQ(fnGenericVELR_NameAdd("y", a->mm_stMASupported, 2), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_NameAdd("x", b->mm_stMASupported, 2), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_NameAdd("y", b->mm_stMASupported, 2), GDI_STS_OK);
    EXPECT_EQ(Names(&a->mm_stMASupported), (std::vector<std::string>{"y"}));
    EXPECT_EQ(Names(&b->mm_stMASupported), (std::vector<std::string>{"x", "y"}));
    // "y" has two supporters but is listed once.
    EXPECT_EQ(Names(), (std::vector<std::string>{"x", "y"}));
    dstSession *c = Session(Addr(20, 3, 5));
    char **none = nullptr;
    // A session without names yields NODATA and a null array, so there is nothing to free.
    EXPECT_EQ(fnGenericVELR_SessionSupportedNamesStatus(&c->mm_stMASupported, &none), GDI_STS_NODATA);
    EXPECT_EQ(none, nullptr);
}

TEST_F(HostCtrlNamesTest, DestroyedSessionTakesItsSupportWith)
{
    dstSession *a = Session(Addr(20, 1, 5)), *b = Session(Addr(20, 2, 5));
    ASSERT_EQ(fnGenericVELR_NameAdd("only.a", a->mm_stMASupported, 1), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_NameAdd("both", a->mm_stMASupported, 2), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_NameAdd("both", b->mm_stMASupported, 2), GDI_STS_OK);
    // Taken after the adds, so the later check sees just the effect of the destruction.
    uint32_t names = gobName.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent;
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(a), GDI_STS_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"both"}));
    TOVKANOR_ADDRESS found{};
    EXPECT_EQ(fnGenericVELR_NameFirstGet("both", &found), GDI_STS_OK);
    EXPECT_TRUE(Same(found, b->mm_stMASupported));
    EXPECT_EQ(fnGenericVELR_NameFirstGet("only.a", &found), GDI_STS_NODATA);
    // One name object disappears with "only.a", while "both" survives through b.
    EXPECT_EQ(gobName.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, names - 1);
    // Of three support entries only b's entry for "both" is left.
    EXPECT_EQ(gobNameSupportEntry.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 1u);
}

// `session` chooses between an address that has a session and one that has none; `add` is the
// status expected from the add.
struct ApiCase {
    const char *name;
    const char *text;
    bool session;
    GDI_STS add;
};

class HostCtrlNameApiTest : public HostCtrlNamesTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(HostCtrlNameApiTest, AddValidatesItsArguments)
{
    dstSession *a = Session(Addr(20, 1, 5));
    // No session is created at 40, 1, 5, so this address leads nowhere.
    TOVKANOR_ADDRESS where = GetParam().session ? a->mm_stMASupported : Addr(40, 1, 5);
    EXPECT_EQ(fnGenericVELR_NameAdd(GetParam().text, where, 2), GetParam().add);
}

// One character over the limit, while kMax sits exactly on it; the pair shows that the limit
// leaves out the terminating zero. ApiCase keeps bare pointers into both strings, so they need
// static lifetime.
const std::string kLong(VELR_HOST_CTRL_NAME_MAX + 1, 'q');
const std::string kMax(VELR_HOST_CTRL_NAME_MAX, 'q');

// The last argument turns each case name into a test name suffix, so the names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(HostCtrl, HostCtrlNameApiTest,
                         ::testing::Values(ApiCase{"empty", "", true, GDI_STS_INVALID_VALUE},
                                           ApiCase{"null", nullptr, true, GDI_STS_INVALID_VALUE},
                                           ApiCase{"no_session", "n", false, GDI_STS_INVALID_VALUE},
                                           ApiCase{"longest", kMax.c_str(), true, GDI_STS_OK},
                                           ApiCase{"too_long", kLong.c_str(), true, GDI_STS_NAME_TOO_LONG}),
                         [](const ::testing::TestParamInfo<ApiCase> &i) { return std::string(i.param.name); });

TEST_F(HostCtrlNamesTest, LookupOfEmptyOrAbsentNames)
{
    // Starts out non-zero so that the next check proves a refused lookup clears the output
    // address.
    TOVKANOR_ADDRESS found = Addr(1, 2, 3, 4);
    EXPECT_EQ(fnGenericVELR_NameFirstGet("", &found), GDI_STS_INVALID_VALUE);
    EXPECT_TRUE(Same(found, Addr(0, 0, 0, 0)));
    EXPECT_EQ(fnGenericVELR_NameFirstGet("absent", &found), GDI_STS_NODATA);
    // A null list is accepted, which turns the call into a plain check for whether the name
    // exists.
    EXPECT_EQ(fnGenericVELR_NameListGet(nullptr, "absent"), GDI_STS_NODATA);
    dstSession *a = Session(Addr(20, 1, 5));
    ASSERT_EQ(fnGenericVELR_NameAdd("here", a->mm_stMASupported, 2), GDI_STS_OK);
    EXPECT_EQ(fnGenericVELR_NameListGet(nullptr, "here"), GDI_STS_OK);
    // A null name withdraws the session's support without saying which name; the second call finds
    // nothing left.
    EXPECT_EQ(fnGenericVELR_NameDelete(nullptr, a->mm_stMASupported), GDI_STS_OK);
    EXPECT_EQ(fnGenericVELR_NameDelete(nullptr, a->mm_stMASupported), GDI_STS_NODATA);
}

}  // namespace
}  // namespace hostctrl_test
