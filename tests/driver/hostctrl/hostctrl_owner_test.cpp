// Ownership: name add, name delete and cancel act only on sessions and
// requests of the requesting session's own process.
#include "hostctrl_fixture.h"

namespace hostctrl_test {
namespace {

// Checks who may act on whom by running one parameterised test over a table of requester and
// target owners. The fixture installs a callback that tells the driver which process key owns a
// session, and the callback reads the map that Owned fills. Each case creates its sessions, sends
// one request under test, and compares both the answered status and the effect left behind in the
// registry or in the pending request. The callback must be in place before a request is sent,
// since ownership is looked up through it.
enum class Op { Add, Delete, Cancel, GetFirst, Watch };

struct OwnerCase {
    const char *name;
    Op op;
    uintptr_t requester;  // owning process key of the requesting session (0: the driver)
    uintptr_t target;     // of the session (or request) acted on
    // Status of the request under test. It also decides which side effect the test looks for.
    GDI_STS expect;
};

class HostCtrlOwnerTest : public HostCtrlTest, public ::testing::WithParamInterface<OwnerCase> {
protected:
    // current_ is set before the callback is installed, because OwnerOf dereferences it without a
    // check.
    void SetUp() override
    {
        HostCtrlTest::SetUp();
        current_ = this;
        fnVELR_HostControlOwnerFnSet(&HostCtrlOwnerTest::OwnerOf);
    }
    // Undoes SetUp in reverse, so the callback is out of use before current_ becomes null and the
    // base fixture is torn down.
    void TearDown() override
    {
        fnVELR_HostControlOwnerFnSet(nullptr);
        current_ = nullptr;
        HostCtrlTest::TearDown();
    }
    // Static because the driver takes a plain function pointer, which can't carry `this`; current_
    // supplies the object. A session that isn't in the map counts as the driver's, key 0.
    static uintptr_t OwnerOf(dstSession *s)
    {
        auto it = current_->owners_.find(s);
        return it == current_->owners_.end() ? 0 : it->second;
    }
    // The owner is recorded only after Session returns; until then the session reads as owned by
    // 0.
    dstSession *Owned(TOVKANOR_ADDRESS a, uintptr_t owner)
    {
        dstSession *s = Session(a);
        owners_[s] = owner;
        return s;
    }
    // Drains the queue and keeps the last packet. The session's queue is then empty, so a later
    // Receive can only return something that arrived afterwards.
    ReadCommand Ask(dstSession *from, const Bytes &cmd)
    {
        EXPECT_EQ(Send(from->mm_stMASupported, cmd), GDI_STS_OK);
        ReadPacket r;
        while (Queued(from))
            r = Receive(from);
        EXPECT_EQ(r.commands.size(), 1u);
        return r.commands.empty() ? ReadCommand{} : r.commands[0];
    }

    static HostCtrlOwnerTest *current_;
    std::map<dstSession *, uintptr_t> owners_;
};

HostCtrlOwnerTest *HostCtrlOwnerTest::current_ = nullptr;

TEST_P(HostCtrlOwnerTest, ActsOnlyForTheOwningProcess)
{
    const OwnerCase &k = GetParam();
    dstSession *req = Owned(Addr(20, 1, 5), k.requester);
    dstSession *tgt = Owned(Addr(21, 1, 5), k.target);
    // Key 77 occurs in no table row. Only the cancel case uses this session, as the one being
    // watched.
    dstSession *other = Owned(Addr(22, 1, 5), 77);
    const Bytes ctx = TagLong(HOST_CTRL_CONTEXT_ID_PAR, 1);
    ReadCommand c;
    TOVKANOR_ADDRESS found{};
    switch (k.op) {
    case Op::Add:
        c = Ask(req, Request(HOST_CTRL_NAME_ADD_REQUEST, {ctx, TagAddr(tgt->mm_stMASupported),
                                                          TagLong(HOST_CTRL_NAME_MODE_PAR, 2),
                                                          TagText(HOST_CTRL_NAME_PAR, "svc")}));
        // The registry must agree with the answer: a refused add may not leave the name behind.
        EXPECT_EQ(fnGenericVELR_NameFirstGet("svc", &found), k.expect == GDI_STS_OK ? GDI_STS_OK : GDI_STS_NODATA);
        if (k.expect != GDI_STS_OK) {  // the refusal points at the address tag
            // Two length bytes, verb, code and the seven-byte context id tag fill positions 1 to
            // 11, so the address tag starts at 12.
            EXPECT_EQ(c.Status()[HOST_CTRL_INDEX_PARM_PAR], 12u);
        }
        break;
    case Op::Delete:
        // Registered by a direct call, so the setup also succeeds for a target that the requester
        // doesn't own.
        ASSERT_EQ(fnGenericVELR_NameAdd("svc", tgt->mm_stMASupported, 2), GDI_STS_OK);
        c = Ask(req, Request(HOST_CTRL_NAME_DELETE_REQUEST,
                             {ctx, TagAddr(tgt->mm_stMASupported), TagText(HOST_CTRL_NAME_PAR, "svc")}));
        // The reverse of the add case: success means the name is gone, refusal means it is still
        // found.
        EXPECT_EQ(fnGenericVELR_NameFirstGet("svc", &found), k.expect == GDI_STS_OK ? GDI_STS_NODATA : GDI_STS_OK);
        break;
    case Op::Cancel: {
        // The target session's process asks to watch another session.
        ReadCommand w = Ask(tgt, Request(HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST,
                                         {ctx, TagAddr(other->mm_stMASupported)}));
        // The pending answer carries the token that names this request in a later cancel.
        uint32_t token = w.Status()[HOST_CTRL_CONTEXT_ID_PENDING_PAR];
        // A foreign token is refused with GDI_STS_SIGNATURE, the status an unknown token gets too.
        c = Ask(req, Request(HOST_CTRL_CANCEL_REQUEST, {ctx, TagLong(HOST_CTRL_CONTEXT_ID_PENDING_PAR, token)}));
        // A refused cancel leaves the request alive: its owner is still told.
        ASSERT_EQ(GDI_APL_VELR_SessionDestroy(other), GDI_STS_OK);
        // Ask has already taken the pending answer off tgt's queue, so this is the notice that
        // followed it: the cancellation, queued before `other` was destroyed, or else the
        // termination event.
        ReadPacket notice = Receive(tgt);
        if (k.expect == GDI_STS_OK) {
            // The owner got the cancellation instead.
            EXPECT_EQ(notice.commands.at(0).code, HOST_CTRL_RETURN_STATUS_EVENT);
            EXPECT_EQ(notice.commands.at(0).Status()[HOST_CTRL_STATUS_PAR], GDI_STS_CANCELLED);
        } else {
            EXPECT_EQ(notice.commands.at(0).code, HOST_CTRL_SESSION_TERM_EVENT);
        }
        break;
    }
    case Op::GetFirst:
        ASSERT_EQ(fnGenericVELR_NameAdd("svc", tgt->mm_stMASupported, 2), GDI_STS_OK);
        c = Ask(req, Request(HOST_CTRL_NAME_GET_FIRST_REQUEST, {ctx, TagText(HOST_CTRL_NAME_PAR, "svc")}));
        break;
    case Op::Watch:
        c = Ask(req, Request(HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST, {ctx, TagAddr(tgt->mm_stMASupported)}));
        break;
    }
    // For the cancel case this is the answer to the cancel, not to the watch request before it.
    EXPECT_EQ(c.Status()[HOST_CTRL_STATUS_PAR], k.expect);
}

// Key 0 is no wildcard: the driver's sessions may act on each other (0, 0), but a mix of 0 and 5
// is refused in both directions. A foreign delete fails with the same status as a name that isn't
// supported.
INSTANTIATE_TEST_SUITE_P(
    HostCtrl, HostCtrlOwnerTest,
    ::testing::Values(OwnerCase{"add_own_session", Op::Add, 5, 5, GDI_STS_OK},
                      OwnerCase{"add_foreign_session", Op::Add, 5, 6, GDI_STS_REQUEST},
                      OwnerCase{"add_driver_session", Op::Add, 5, 0, GDI_STS_REQUEST},
                      OwnerCase{"add_from_driver_session", Op::Add, 0, 5, GDI_STS_REQUEST},
                      OwnerCase{"add_between_driver_sessions", Op::Add, 0, 0, GDI_STS_OK},
                      OwnerCase{"delete_own_session", Op::Delete, 5, 5, GDI_STS_OK},
                      OwnerCase{"delete_foreign_session", Op::Delete, 5, 6, GDI_STS_FAILED},
                      OwnerCase{"cancel_own_request", Op::Cancel, 5, 5, GDI_STS_OK},
                      OwnerCase{"cancel_foreign_request", Op::Cancel, 5, 6, GDI_STS_SIGNATURE},
                      // Lookups and watching are open to every process.
                      OwnerCase{"get_first_foreign_name", Op::GetFirst, 5, 6, GDI_STS_OK},
                      OwnerCase{"watch_foreign_session", Op::Watch, 5, 6, GDI_STS_PENDING}),
    [](const ::testing::TestParamInfo<OwnerCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hostctrl_test
