// SRTP and SRTCP against libsrtp2 both ways: what our sender protects
// libsrtp2 unprotects, and what libsrtp2 protects our receiver checks, for
// suites 1 and 2 with no MKI and a 4-byte MKI, across the sequence wrap,
// with replays, the SRTCP E bit and index, and the switch to a second
// master key after the first one's lifetime.
#include <gtest/gtest.h>

#include "peer_required.h"
#include "srtp_fixture.h"

#if PYRN_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

using namespace srtp_test;

namespace {

// mki is the length of the MKI in bytes, not its value. Suite 1 is matched with an 80-bit tag and
// suite 2 with a 32-bit one.
struct Case {
    uint32_t suite;
    uint32_t mki;
};
const Case kCases[] = {{1, 0}, {2, 0}, {1, 4}, {2, 4}};

std::string name(const Case &c) { return "suite " + std::to_string(c.suite) + " mki " + std::to_string(c.mki); }

#if PYRN_HAVE_LIBSRTP2

// A libsrtp2 session of one direction with our keys.
struct Oracle {
    srtp_t session = nullptr;
    std::vector<std::vector<uint8_t>> material; // key || salt
    std::vector<std::vector<uint8_t>> mkiIds;
    // These entries point into material and mkiIds, and masterPtrs points into this vector, so
    // each must be complete before the next one takes addresses from it.
    std::vector<srtp_master_key_t> masters;
    std::vector<srtp_master_key_t *> masterPtrs;
    bool mki = false;

    // One session serves one direction: outbound for protect, inbound for unprotect. keys must not
    // be empty, since the case without an MKI reads the first entry.
    Oracle(uint32_t suite, const std::vector<KeySpec> &keys, bool outbound)
    {
        // The library is initialised once per process, and the static keeps the result so that
        // every later Oracle still checks it.
        static bool once = [] { return srtp_init() == srtp_err_status_ok; }();
        EXPECT_TRUE(once);
        srtp_policy_t p;
        memset(&p, 0, sizeof p);
        if (suite == 1) {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        } else {
            // Our objects keep one tag length for SRTP and SRTCP.
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtcp);
        }
        // The wildcard lets libsrtp2 start a stream for each new SSRC it meets, so no test has to
        // announce its sources.
        p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        // The same size as the default window of direction(), so both sides judge late packets
        // alike.
        p.window_size = 128;
        for (const KeySpec &k : keys) {
            std::vector<uint8_t> m = k.key;
            m.insert(m.end(), k.salt.begin(), k.salt.end());
            material.push_back(m);
            std::vector<uint8_t> id;
            // The MKI is written most significant byte first: 0x0A0B0C0D with length 4 becomes 0A
            // 0B 0C 0D. Length 0 leaves the id empty.
            for (uint32_t b = 0; b < k.mkiLength; b++)
                id.push_back(uint8_t(k.mkiValue >> (8 * (k.mkiLength - 1 - b))));
            mkiIds.push_back(id);
            // The last key decides for the whole session, so all keys given must agree on having
            // an MKI or not.
            mki = k.mkiLength > 0;
        }
        if (mki) {
            for (size_t i = 0; i < keys.size(); i++)
                masters.push_back({material[i].data(), mkiIds[i].data(), unsigned(mkiIds[i].size())});
            // A separate loop, because push_back may move the elements of masters and would leave
            // pointers taken earlier dangling.
            for (auto &m : masters)
                masterPtrs.push_back(&m);
            // p.key stays null from the memset here, which makes libsrtp2 read the list instead of
            // a single key.
            p.keys = masterPtrs.data();
            p.num_master_keys = masterPtrs.size();
        } else {
            // Without an MKI only the first key is loaded; any further ones are ignored.
            p.key = material[0].data();
        }
        EXPECT_EQ(srtp_create(&session, &p), srtp_err_status_ok);
    }
    ~Oracle()
    {
        if (session)
            srtp_dealloc(session);
    }
    Oracle(const Oracle &) = delete;
    Oracle &operator=(const Oracle &) = delete;

    // Works in place on p, and leaves it empty on failure. key is the position in the list of
    // master keys, used only when the session has an MKI.
    srtp_err_status_t protect(std::vector<uint8_t> &p, bool rtcpPacket, unsigned key = 0)
    {
        int len = int(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        srtp_err_status_t s = rtcpPacket ? srtp_protect_rtcp_mki(session, p.data(), &len, mki, key)
                                         : srtp_protect_mki(session, p.data(), &len, mki, key);
        p.resize(s == srtp_err_status_ok ? size_t(len) : 0);
        return s;
    }
    // On failure p keeps its length, unlike in protect, so callers must go by the status and not
    // by an empty vector.
    srtp_err_status_t unprotect(std::vector<uint8_t> &p, bool rtcpPacket)
    {
        int len = int(p.size());
        srtp_err_status_t s = rtcpPacket ? srtp_unprotect_rtcp_mki(session, p.data(), &len, mki)
                                         : srtp_unprotect_mki(session, p.data(), &len, mki);
        if (s == srtp_err_status_ok)
            p.resize(size_t(len));
        return s;
    }
};

KeySpec key(const Case &c, uint32_t mkiValue = 0x0A0B0C0D)
{
    KeySpec k;
    k.mkiLength = c.mki;
    k.mkiValue = mkiValue;
    return k;
}

#endif

// SetUp makes the peer check before each test. In a build without libsrtp2 the one empty test
// remains so that the check still runs.
class SrtpLibsrtp : public ::testing::Test {
protected:
    void SetUp() override { PYRN_REQUIRE_PEER(PYRN_HAVE_LIBSRTP2, "libsrtp2", "libsrtp2-dev"); }
};

#if PYRN_HAVE_LIBSRTP2

TEST_F(SrtpLibsrtp, OurSrtpAcrossTheWrapUnprotectsInLibsrtp)
{
    for (const Case &c : kCases) {
        Pair ours(direction(c.suite, {key(c)}));
        Oracle peer(c.suite, {key(c)}, false);
        // 32 packets on each side of the wrap. s runs on to 0x1001F while the packet carries only
        // its low 16 bits, so 0x10000 goes out as sequence 0. The rollover counter is covered by
        // the tag, so the two sides must both step to 1 or authentication fails.
        for (uint32_t s = 0xFFE0; s < 0x10020; s++) {
            auto plain = rtp(uint16_t(s));
            auto wire = protect(ours.tx, plain);
            ASSERT_FALSE(wire.empty());
            ASSERT_EQ(peer.unprotect(wire, false), srtp_err_status_ok) << name(c) << " seq " << s;
            ASSERT_EQ(wire, plain) << name(c);
        }
        auto again = protect(ours.tx, rtp(0x20));
        // unprotect decrypts in place, so the replay needs a copy made while the packet is still
        // protected.
        auto copy = again;
        ASSERT_EQ(peer.unprotect(again, false), srtp_err_status_ok) << name(c);
        EXPECT_EQ(peer.unprotect(copy, false), srtp_err_status_replay_fail) << name(c);
    }
}

TEST_F(SrtpLibsrtp, LibsrtpSrtpAcrossTheWrapChecksInOurs)
{
    for (const Case &c : kCases) {
        Pair ours(direction(c.suite, {key(c)}));
        Oracle peer(c.suite, {key(c)}, true);
        for (uint32_t s = 0xFFE0; s < 0x10020; s++) {
            auto plain = rtp(uint16_t(s), 0x01020304);
            auto wire = plain;
            ASSERT_EQ(peer.protect(wire, false), srtp_err_status_ok);
            ASSERT_EQ(unprotect(ours.rx, wire), plain) << name(c) << " seq " << s;
        }
        // The counter is not sent in the packet; the receiver must have worked it out from the
        // sequence falling from 0xFFFF to 0.
        EXPECT_EQ(ours.rx->srtp.seq.roc, 1u) << name(c);
        auto wire = rtp(0x20, 0x01020304);
        ASSERT_EQ(peer.protect(wire, false), srtp_err_status_ok);
        EXPECT_FALSE(unprotect(ours.rx, wire).empty()) << name(c);
        EXPECT_TRUE(unprotect(ours.rx, wire).empty()) << name(c) << ": a replay";
        // Exactly one: none of the 65 packets taken before it may have been counted as a replay.
        EXPECT_EQ(ours.rx->srtp.replayFailures, 1u) << name(c);
    }
}

TEST_F(SrtpLibsrtp, SrtcpBothWaysWithTheEBitAndIndex)
{
    for (const Case &c : kCases) {
        Pair ours(direction(c.suite, {key(c)}));
        // Two sessions, because an Oracle's SSRC wildcard fits one direction only.
        Oracle in(c.suite, {key(c)}, false), out(c.suite, {key(c)}, true);
        ASSERT_FALSE(protect(ours.tx, rtp(1)).empty()); // activates the key set
        for (uint32_t i = 0; i < 5; i++) {
            auto plain = rtcp();
            auto wire = protect(ours.tx, plain, true);
            ASSERT_FALSE(wire.empty());
            // The word with the E bit and the 31-bit index follows the encrypted report, which is
            // as long as the plain one. For the 24-byte report it is bytes 24 to 27, and the
            // fourth report, i = 3, must show 0x80000003.
            size_t at = plain.size();
            uint32_t word = uint32_t(wire[at]) << 24 | uint32_t(wire[at + 1]) << 16 | uint32_t(wire[at + 2]) << 8 |
                            wire[at + 3];
            EXPECT_EQ(word, 0x80000000u | i) << name(c);
            ASSERT_EQ(in.unprotect(wire, true), srtp_err_status_ok) << name(c) << " index " << i;
            EXPECT_EQ(wire, plain);

            auto theirs = rtcp(0x01020304);
            auto sealed = theirs;
            ASSERT_EQ(out.protect(sealed, true), srtp_err_status_ok);
            EXPECT_EQ(sealed[theirs.size()] & 0x80, 0x80) << "libsrtp2 encrypts SRTCP";
            auto copy = sealed;
            EXPECT_EQ(unprotect(ours.rx, sealed, true), theirs) << name(c);
            EXPECT_TRUE(unprotect(ours.rx, copy, true).empty()) << name(c) << ": a replay";
        }
    }
}

TEST_F(SrtpLibsrtp, SecondMasterKeyAfterTheLifetimeOfTheFirst)
{
    for (const Case &c : kCases) {
        // Without an MKI nothing in the packet names its key, and the Oracle would load only the
        // first one.
        if (!c.mki)
            continue;
        KeySpec a = key(c, 0x11), b = key(c, 0x22);
        // Both lifetimes are 100 packets, and the loop sends 120: packets 1 to 100 use the first
        // key and the last 20 the second, well inside its own lifetime.
        a.lifetime = b.lifetime = 100;
        b.key = hex("00112233445566778899aabbccddeeff");
        b.salt = hex("0102030405060708090a0b0c0d0e");
        Pair ours(direction(c.suite, {a, b}));
        Oracle peer(c.suite, {a, b}, false);
        for (uint16_t s = 1; s <= 120; s++) {
            auto plain = rtp(s);
            auto wire = protect(ours.tx, plain);
            ASSERT_FALSE(wire.empty());
            size_t tag = c.suite == 1 ? 10 : 4;
            // The MKI lies just before the tag, so this is its low byte. In suite 1 the wire is
            // 172 + 4 + 10 = 186 bytes and the byte read is 175, the last of the MKI at 172 to
            // 175.
            EXPECT_EQ(wire[wire.size() - tag - 1], s <= 100 ? 0x11 : 0x22) << name(c) << " packet " << s;
            // The peer holds both keys from the start and picks one by the MKI, so the change of
            // key needs no step on its side.
            ASSERT_EQ(peer.unprotect(wire, false), srtp_err_status_ok) << name(c) << " packet " << s;
            EXPECT_EQ(wire, plain);
        }
    }
}

// The profile the call switch gives again when a live connection changes
// (a re-INVITE, hold, resume, a session refresh): the same keys, so the
// same objects carry on, their indexes running on past both wraps.
void repeatProfile(Pair &ours, const SRTPDirection &d)
{
    SRTPProfile p = profile(d, d);
    ASSERT_EQ(SRTPd_Tx_Ioctl(ours.tx, SRTP_PROFILE_CODE, &p), 0);
    ASSERT_EQ(SRTPd_Rx_Ioctl(ours.rx, SRTP_PROFILE_CODE, &p), 0);
}

// Reads the four bytes after the encrypted report and masks off the E bit: 80 00 00 05 gives 5.
// wire must hold at least plainLength + 4 bytes, so a dropped, empty report must not be passed.
uint32_t srtcpIndex(const std::vector<uint8_t> &wire, size_t plainLength)
{
    const uint8_t *w = wire.data() + plainLength;
    return (uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3]) & 0x7FFFFFFFu;
}

// Both ways past the sequence wrap, then a change that keeps the keys:
// every later packet and report is taken both ways, and a recorded packet
// from before the change is still a replay. A change to new keys starts a
// new state, which fresh libsrtp2 sessions of those keys take.
TEST_F(SrtpLibsrtp, AChangeKeepingTheKeysCarriesTheStateOn)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(name(c));
        SRTPDirection d = direction(c.suite, {key(c)});
        Pair ours(d);
        Oracle in(c.suite, {key(c)}, false), out(c.suite, {key(c)}, true);
        std::vector<uint8_t> recorded;
        // Sends one packet each way with the same sequence. The sessions are parameters so that
        // the same steps serve the old and the new keys. A failed ASSERT leaves only the lambda,
        // which is why the loops and the code after them test HasFatalFailure().
        auto both = [&](uint32_t s, Oracle &inbound, Oracle &outbound) {
            auto plain = rtp(uint16_t(s));
            auto wire = protect(ours.tx, plain);
            ASSERT_FALSE(wire.empty());
            ASSERT_EQ(inbound.unprotect(wire, false), srtp_err_status_ok) << "our packet " << std::hex << s;
            ASSERT_EQ(wire, plain);
            auto theirs = rtp(uint16_t(s), 0x01020304);
            auto sealed = theirs;
            ASSERT_EQ(outbound.protect(sealed, false), srtp_err_status_ok);
            // Kept in its protected form, from just after the wrap, to be replayed once the
            // profile has been given again.
            if (s == 0x10010)
                recorded = sealed;
            ASSERT_EQ(unprotect(ours.rx, sealed), theirs) << "their packet " << std::hex << s;
        };
        auto reports = [&](Oracle &inbound, Oracle &outbound) {
            for (int i = 0; i < 3; i++) {
                auto plain = rtcp();
                auto wire = protect(ours.tx, plain, true);
                ASSERT_FALSE(wire.empty());
                ASSERT_EQ(inbound.unprotect(wire, true), srtp_err_status_ok) << "our report " << i;
                auto theirs = rtcp(0x01020304);
                auto sealed = theirs;
                ASSERT_EQ(outbound.protect(sealed, true), srtp_err_status_ok);
                ASSERT_EQ(unprotect(ours.rx, sealed, true), theirs) << "their report " << i;
            }
        };
        // 128 packets before the wrap and 64 after it, which brings both rollover counters to 1
        // before the profile is repeated.
        for (uint32_t s = 0xFF80; s < 0x10040 && !HasFatalFailure(); s++)
            both(s, in, out);
        reports(in, out);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(ours.tx->srtp.seq.roc, 1u);
        ASSERT_EQ(ours.rx->srtp.seq.roc, 1u);
        repeatProfile(ours, d);
        // The libsrtp2 sessions are not restarted and stay at rollover 1. Had the repeated profile
        // set ours back to 0, the tags would no longer match from the first packet on.
        for (uint32_t s = 0x10040; s < 0x10080 && !HasFatalFailure(); s++)
            both(s, in, out);
        reports(in, out);
        if (HasFatalFailure())
            return;
        // The highest sequence taken is now 0x1007F and the recorded packet is 0x10010, 111
        // behind. That is still inside the window of 128, so it is refused because the window
        // remembers it and not for being too old.
        EXPECT_TRUE(unprotect(ours.rx, recorded).empty()) << "a packet from before the change is a replay";
        EXPECT_EQ(ours.tx->srtp.seq.roc, 1u);
        // Three reports before the change used indexes 0 to 2 and three after it 3 to 5, so the
        // next is 6. A restart at the change would leave 3 here.
        EXPECT_EQ(ours.tx->srtcp.srtcpIndex, 6u);

        // New keys: a new state.
        KeySpec fresh = key(c);
        // Only the key and salt differ; the MKI value stays the same, so the change has to be
        // noticed from the key material itself.
        fresh.key = hex("00112233445566778899aabbccddeeff");
        fresh.salt = hex("0102030405060708090a0b0c0d0e");
        SRTPDirection nd = direction(c.suite, {fresh});
        repeatProfile(ours, nd);
        // Fresh sessions start at rollover 0, as our objects must do under the new keys.
        Oracle in2(c.suite, {fresh}, false), out2(c.suite, {fresh}, true);
        // The sequence runs straight on from 0x7F, so nothing in the packets hints at a restart. A
        // rollover counter left at 1 would fail authentication at the new sessions.
        for (uint32_t s = 0x80; s < 0xA0 && !HasFatalFailure(); s++)
            both(s, in2, out2);
        EXPECT_EQ(ours.tx->srtp.seq.roc, 0u);
        EXPECT_EQ(ours.rx->srtp.seq.roc, 0u);
        // Sent after the packets above, so the index of 0 shows that the report counter restarted
        // with the keys and did not run on from 6.
        auto report = protect(ours.tx, rtcp(), true);
        EXPECT_EQ(srtcpIndex(report, rtcp().size()), 0u) << "the new keys' first report";
        EXPECT_EQ(in2.unprotect(report, true), srtp_err_status_ok);
    }
}

// A far end that takes new SSRCs under one key: libsrtp2 protects each
// source's packets and reports with that source's own index, and every
// one of them is taken, however many sources came before.
TEST_F(SrtpLibsrtp, EveryNewSourceAndItsReportsAreTaken)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(name(c));
        Pair ours(direction(c.suite, {key(c)}));
        Oracle out(c.suite, {key(c)}, true);
        std::vector<std::vector<uint8_t>> recorded;
        uint32_t firstIndexes[3] = {};
        for (uint32_t n = 0; n < 12; n++) {
            uint32_t ssrc = 0x01020300 + n;
            for (uint16_t s = 0; s < 3; s++) {
                // Each source starts 1000 further on, source 1 at 1000 and source 11 at 11000, so
                // the numbers differ between sources and none of them wraps.
                auto theirs = rtp(uint16_t(1000 * n + s), ssrc);
                auto sealed = theirs;
                ASSERT_EQ(out.protect(sealed, false), srtp_err_status_ok);
                ASSERT_EQ(unprotect(ours.rx, sealed), theirs) << "source " << n << " packet " << s;
                auto report = rtcp(ssrc);
                auto sealedReport = report;
                ASSERT_EQ(out.protect(sealedReport, true), srtp_err_status_ok);
                if (n == 0)
                    firstIndexes[s] = srtcpIndex(sealedReport, report.size());
                // Every source repeats the three indexes of the first. A receiver with one replay
                // list per key would therefore refuse the first report of source 1, so the check
                // below needs a list per source.
                ASSERT_EQ(srtcpIndex(sealedReport, report.size()), firstIndexes[s]) << "libsrtp2 counts per source";
                recorded.push_back(sealedReport);
                ASSERT_EQ(unprotect(ours.rx, sealedReport, true), report) << "source " << n << " report " << s;
            }
        }
        // The last sources' reports replayed are refused.
        for (size_t i = recorded.size() - 6; i < recorded.size(); i++)
            EXPECT_TRUE(unprotect(ours.rx, recorded[i], true).empty()) << "replay " << i;
    }
}

#else

TEST_F(SrtpLibsrtp, OurSrtpAcrossTheWrapUnprotectsInLibsrtp) {}

#endif

} // namespace
