// SRTP and SRTCP of the RTP resource: the transforms against RFC 3711 B.2
// and B.3 and RFC 2202, a known protected packet, and the check's rules
// (index, rollover, replay window, MKI, lifetimes, key sets) between a
// sender and a receiver object.
#include <gtest/gtest.h>

#include "srtp_fixture.h"
#include "srtpalg.h"
#include "vbclock.h"

using namespace srtp_test;

namespace {

TEST(SrtpAlg, HmacSha1MatchesRfc2202CaseOne)
{
    SrtpHmac h;
    std::vector<uint8_t> key(20, 0x0b);
    srtpHmac_SetKey(&h, key.data(), key.size());
    uint8_t mac[20];
    for (int round = 0; round < 2; round++) { // the pad states are reused
        srtpHmac_Begin(&h);
        srtpHmac_Update(&h, "Hi ", 3);
        srtpHmac_Update(&h, "There", 5);
        srtpHmac_End(&h, mac);
        EXPECT_EQ(std::vector<uint8_t>(mac, mac + 20), hex("b617318655057264e28bc0b6fb378c8ef146be00"));
    }
}

TEST(SrtpAlg, AesCmKeyStreamMatchesRfc3711B2)
{
    SrtpAesCm a;
    ASSERT_EQ(srtpAesCm_Create(&a), 0);
    auto key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    auto salt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
    ASSERT_EQ(srtpAesCm_SetKey(&a, key.data()), 0);
    uint8_t iv[16];
    srtpPacketIv(iv, salt.data(), 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"));
    uint8_t ks[48];
    ASSERT_EQ(srtpAesCm_Stream(&a, iv, ks, sizeof ks), 0);
    EXPECT_EQ(std::vector<uint8_t>(ks, ks + 48),
              hex("E03EAD0935C95E80E166B16DD92B4EB4 D23513162B02D0F72A43A2FE4A5F97AB "
                  "41E95B3BB0A2E8DD477901E4FCA894C0"));
    srtpAesCm_Destroy(&a);
}

TEST(SrtpAlg, KeyDerivationMatchesRfc3711B3)
{
    SrtpAesCm prf;
    ASSERT_EQ(srtpAesCm_Create(&prf), 0);
    ASSERT_EQ(srtpAesCm_SetKey(&prf, masterKey().data()), 0);
    uint8_t enc[16], salt[14], auth[20];
    ASSERT_EQ(srtpPrf(&prf, masterSalt().data(), 0, 0, enc, 16), 0);
    ASSERT_EQ(srtpPrf(&prf, masterSalt().data(), 2, 0, salt, 14), 0);
    ASSERT_EQ(srtpPrf(&prf, masterSalt().data(), 1, 0, auth, 20), 0);
    EXPECT_EQ(std::vector<uint8_t>(enc, enc + 16), hex("C61E7A93744F39EE10734AFE3FF7A087"));
    EXPECT_EQ(std::vector<uint8_t>(salt, salt + 14), hex("30CBBC08863D8C85D49DB34A9AE1"));
    EXPECT_EQ(std::vector<uint8_t>(auth, auth + 20), hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
    srtpAesCm_Destroy(&prf);
}

// libsrtp's reference packet: sequence 0x1234, SSRC 0xcafebabe, 16 bytes
// of 0xab, under suite 1 with the B.3 master key.
TEST(Srtp, ReferencePacketProtectsToTheKnownCiphertext)
{
    Pair pair(direction(1, {KeySpec{}}));
    auto plain = hex("800f1234 decafbad cafebabe abababab abababab abababab abababab");
    auto out = protect(pair.tx, plain);
    EXPECT_EQ(out, hex("800f1234 decafbad cafebabe 4e55dc4c e79978d8 8ca4d215 949d2402 b78d6acc 99ea179b 8dbb"));
    EXPECT_EQ(unprotect(pair.rx, out), plain);
}

TEST(Srtp, GrowthBySuiteAndMki)
{
    struct Case {
        uint32_t suite, mki;
        size_t growth;
    } cases[] = {{1, 0, 10}, {2, 0, 4}, {1, 4, 14}, {2, 4, 8}};
    for (const Case &c : cases) {
        KeySpec k;
        k.mkiLength = c.mki;
        k.mkiValue = 0x01020304;
        Pair pair(direction(c.suite, {k}));
        auto plain = rtp(7);
        auto out = protect(pair.tx, plain);
        EXPECT_EQ(out.size(), plain.size() + c.growth) << "suite " << c.suite << " mki " << c.mki;
        if (c.mki) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + 172, out.begin() + 176), hex("01020304"));
        }
        EXPECT_EQ(unprotect(pair.rx, out), plain);
    }
}

TEST(Srtp, SequenceWrapMovesTheRolloverCounterBothSides)
{
    Pair pair(direction(1, {KeySpec{}}));
    for (uint32_t s = 0xFFF0; s < 0x10010; s++) {
        auto plain = rtp(uint16_t(s));
        auto out = protect(pair.tx, plain);
        ASSERT_EQ(unprotect(pair.rx, out), plain) << "sequence " << s;
    }
    EXPECT_EQ(pair.tx->srtp.seq.roc, 1u);
    EXPECT_EQ(pair.rx->srtp.seq.roc, 1u);
    // A late packet from before the wrap still checks (ROC - 1).
    Pair late(direction(1, {KeySpec{}}));
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t s = 0xFFFE; s < 0x10005; s++)
        sent.push_back(protect(late.tx, rtp(uint16_t(s))));
    for (size_t i : {0u, 2u, 3u, 4u, 6u})
        ASSERT_FALSE(unprotect(late.rx, sent[i]).empty()) << i;
    EXPECT_EQ(unprotect(late.rx, sent[1]), rtp(0xFFFF)) << "ROC - 1 for the packet before the wrap";
    EXPECT_EQ(unprotect(late.rx, sent[5]), rtp(3));
}

TEST(Srtp, ReplayAndWindowRules)
{
    Pair pair(direction(1, {KeySpec{}}));
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t s = 0; s < 300; s++)
        sent.push_back(protect(pair.tx, rtp(s)));
    ASSERT_FALSE(unprotect(pair.rx, sent[10]).empty());
    EXPECT_TRUE(unprotect(pair.rx, sent[10]).empty()) << "an exact repeat is a replay";
    EXPECT_EQ(pair.events.count(24), 1u);
    ASSERT_FALSE(unprotect(pair.rx, sent[200]).empty());
    EXPECT_FALSE(unprotect(pair.rx, sent[73]).empty()) << "127 behind the highest is inside the window";
    EXPECT_TRUE(unprotect(pair.rx, sent[72]).empty()) << "128 behind is outside";
    EXPECT_TRUE(unprotect(pair.rx, sent[73]).empty()) << "and a repeat inside it is a replay";
    EXPECT_EQ(pair.events.count(24), 2u) << "the last two are one run: one event";
    EXPECT_EQ(pair.rx->srtp.replayFailures, 3u);
}

// A window hint above the 128 flags kept: a packet further back than the
// flags reach is refused, never taken again and again as a replay.
TEST(Srtp, WindowHintAboveTheFlagsRefusesWhatNoFlagCovers)
{
    Pair pair(direction(1, {KeySpec{}}, 512));
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t s = 0; s < 300; s++)
        sent.push_back(protect(pair.tx, rtp(s)));
    ASSERT_FALSE(unprotect(pair.rx, sent[50]).empty());
    ASSERT_FALSE(unprotect(pair.rx, sent[299]).empty());
    EXPECT_FALSE(unprotect(pair.rx, sent[172]).empty()) << "127 behind is covered by a flag";
    EXPECT_TRUE(unprotect(pair.rx, sent[50]).empty()) << "249 behind: no flag, refused";
    EXPECT_TRUE(unprotect(pair.rx, sent[100]).empty()) << "199 behind, never seen: refused too";
}

TEST(Srtp, WindowHintBelowSixtyFourKeepsAWindowOf128)
{
    Pair pair(direction(1, {KeySpec{}}, 0));
    EXPECT_EQ(pair.rx->windowSize, 128u);
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t s = 0; s < 140; s++)
        sent.push_back(protect(pair.tx, rtp(s)));
    ASSERT_FALSE(unprotect(pair.rx, sent[139]).empty());
    EXPECT_FALSE(unprotect(pair.rx, sent[20]).empty()) << "reordered by 119";
}

TEST(Srtp, ForgedSequenceLeavesTheStateForTheGenuineNext)
{
    Pair pair(direction(1, {KeySpec{}}));
    for (uint16_t s = 0; s <= 100; s++)
        ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(s))).empty());
    SRTPSeqState before = pair.rx->srtp.seq;
    // A packet of sequence 60000 with a tag nobody keyed.
    auto forged = rtp(60000);
    forged.resize(forged.size() + 10, 0x55);
    EXPECT_TRUE(unprotect(pair.rx, forged).empty());
    EXPECT_EQ(pair.rx->srtp.seq.s_l, before.s_l);
    EXPECT_EQ(pair.rx->srtp.seq.roc, before.roc);
    EXPECT_EQ(pair.rx->srtp.seq.highest, before.highest);
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(101))), rtp(101));
    EXPECT_EQ(pair.rx->srtp.authFailures, 1u);
}

TEST(Srtp, ForgedSsrcsLeaveRolloverAndWindowIntact)
{
    Pair pair(direction(1, {KeySpec{}}));
    for (uint32_t s = 0xFFF0; s < 0x10005; s++)
        ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(uint16_t(s)))).empty());
    SRTPSeqState before = pair.rx->srtp.seq;
    for (uint32_t ssrc : {0x11111111u, 0x22222222u}) {
        auto forged = rtp(5, ssrc);
        forged.resize(forged.size() + 10, 0);
        EXPECT_TRUE(unprotect(pair.rx, forged).empty());
    }
    EXPECT_EQ(pair.rx->srtp.seq.ssrc, 0xcafebabeu);
    EXPECT_EQ(pair.rx->srtp.seq.roc, before.roc);
    EXPECT_EQ(pair.rx->srtp.seq.window[0], before.window[0]);
    EXPECT_FALSE(pair.rx->spare[0].hasSsrc) << "no spare was saved for a forged source";
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(5))), rtp(5));
}

// A forged packet (any tag, MKI or index) leaves the key state as it was:
// a pending set stays pending, and the session keys stay those of the key
// and derivation period the genuine stream uses.
TEST(Srtp, ForgedPacketsLeaveTheKeyStateAlone)
{
    KeySpec a, b;
    a.mkiLength = b.mkiLength = 1;
    a.mkiValue = 1;
    b.mkiValue = 2;
    b.key = hex("00112233445566778899aabbccddeeff");
    SRTPDirection d = direction(1, {a, b});
    d.keyDerivationRate = 4; // new session keys every 16 packets
    SRTPDirection send = direction(1, {b});
    send.keyDerivationRate = 4;
    Pair pair(send, d);

    // Nothing genuine yet: forged SRTP, a forged SRTCP and one too short
    // for its header leave the set pending.
    auto forged = rtp(1);
    forged.push_back(2);
    forged.resize(forged.size() + 10, 0x55);
    EXPECT_TRUE(unprotect(pair.rx, forged).empty());
    auto rforged = rtcp();
    rforged.insert(rforged.end(), {0x80, 0, 0, 1, 2});
    rforged.resize(rforged.size() + 10, 0x55);
    EXPECT_TRUE(unprotect(pair.rx, rforged, true).empty());
    EXPECT_TRUE(unprotect(pair.rx, {0x80, 0xc9, 0}, true).empty());
    EXPECT_EQ(pair.rx->pending.count, 2);
    EXPECT_EQ(pair.rx->active.count, 0);

    ASSERT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(1))), rtp(1));
    EXPECT_EQ(pair.rx->active.count, 2);
    SRTPCryptoState before = pair.rx->srtp;
    // The other key's MKI, and an index of another derivation period.
    for (auto [mki, seq] : {std::pair<uint8_t, uint16_t>{1, 2}, {2, 900}}) {
        auto p = rtp(seq);
        p.push_back(mki);
        p.resize(p.size() + 10, 0x55);
        EXPECT_TRUE(unprotect(pair.rx, p).empty());
        EXPECT_EQ(pair.rx->srtp.currentKey, before.currentKey) << int(mki);
        EXPECT_EQ(pair.rx->srtp.derivedR, before.derivedR) << int(mki);
        EXPECT_EQ(0, memcmp(pair.rx->srtp.encKey, before.encKey, sizeof before.encKey)) << int(mki);
    }
    EXPECT_EQ(pair.rx->srtp.authFailures, 3u);
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(2))), rtp(2));
    for (uint16_t s = 3; s < 40; s++)
        ASSERT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(s))), rtp(s)) << s;
    EXPECT_EQ(pair.rx->srtp.derivedR, 39u >> 4);
}

// A derivation that fails half-way (here the packet cipher cannot be
// keyed) leaves nothing that a later derivation of another key trusts: the
// keys derived afterwards are those of a fresh object.
TEST(Srtp, AFailedDerivationLeavesNoKeyBehind)
{
    KeySpec a, b;
    a.mkiLength = b.mkiLength = 1;
    a.mkiValue = 1;
    b.mkiValue = 2;
    b.key = hex("00112233445566778899aabbccddeeff");
    Pair pair(direction(1, {a, b}));
    Pair fresh(direction(1, {a, b}));
    ASSERT_FALSE(protect(pair.tx, rtp(1)).empty());
    ASSERT_FALSE(protect(fresh.tx, rtp(1)).empty());
    int8_t first = pair.tx->active.head, second = pair.tx->keys[first].next;
    ASSERT_EQ(srtpKeyDerivation(pair.tx, &pair.tx->srtp, first, 0, 0), 0);
    EVP_CIPHER_CTX *cipher = pair.tx->srtp.cipher.ctx;
    pair.tx->srtp.cipher.ctx = nullptr;
    EXPECT_EQ(srtpKeyDerivation(pair.tx, &pair.tx->srtp, second, 0, 0), -1);
    pair.tx->srtp.cipher.ctx = cipher;
    ASSERT_EQ(srtpKeyDerivation(pair.tx, &pair.tx->srtp, first, 0, 0), 0);
    ASSERT_EQ(srtpKeyDerivation(fresh.tx, &fresh.tx->srtp, first, 0, 0), 0);
    EXPECT_EQ(0, memcmp(pair.tx->srtp.encKey, fresh.tx->srtp.encKey, 16));
    EXPECT_EQ(0, memcmp(pair.tx->srtp.authKey, fresh.tx->srtp.authKey, SRTP_AUTH_KEY));
    EXPECT_EQ(protect(pair.tx, rtp(2)), protect(fresh.tx, rtp(2)));
}

// Packets of sources met earlier under the same keys keep their windows:
// after a third source, a recorded packet of the first is still a replay.
TEST(Srtp, OldPacketsOfEarlierSourcesStillReplay)
{
    Pair pair(direction(1, {KeySpec{}}));
    std::vector<std::vector<uint8_t>> recorded;
    const uint32_t sources[] = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000, 0x8000};
    for (uint32_t ssrc : sources) {
        auto p = protect(pair.tx, rtp(7, ssrc));
        recorded.push_back(p);
        ASSERT_EQ(unprotect(pair.rx, p), rtp(7, ssrc)) << std::hex << ssrc;
    }
    for (size_t i = 0; i < recorded.size(); i++)
        EXPECT_TRUE(unprotect(pair.rx, recorded[i]).empty()) << "source " << i;
    EXPECT_EQ(pair.rx->srtp.replayFailures, recorded.size());
    // Beyond the sources a key set keeps, a new one whose tag verifies is
    // taken (RFC 3711 3.3.2 keeps no limit): the source heard least
    // recently, the first, gives up its place; those still kept go on
    // refusing their old packets.
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(7, 0x9000))), rtp(7, 0x9000));
    for (size_t i = 1; i < recorded.size(); i++)
        EXPECT_TRUE(unprotect(pair.rx, recorded[i]).empty()) << "source " << i;
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(8, 0x1000))), rtp(8, 0x1000));
}

// Every new source is taken for as long as the call lasts; the place a new
// one needs is that of the source heard least recently, so a source that
// keeps sending keeps its window.
TEST(Srtp, ANewSourceTakesThePlaceOfTheOneHeardLeastRecently)
{
    Pair pair(direction(1, {KeySpec{}}));
    auto kept = protect(pair.tx, rtp(7, 0x1000));
    ASSERT_EQ(unprotect(pair.rx, kept), rtp(7, 0x1000));
    for (uint32_t n = 1; n <= 40; n++) {
        uint32_t ssrc = 0x10000 + n;
        ASSERT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(uint16_t(n), ssrc))), rtp(uint16_t(n), ssrc))
            << "source " << n;
        // The first source speaks every fourth packet.
        if (n % 4 == 0) {
            ASSERT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(uint16_t(100 + n), 0x1000))),
                      rtp(uint16_t(100 + n), 0x1000));
        }
    }
    EXPECT_TRUE(unprotect(pair.rx, kept).empty()) << "the first source's window was kept";
    EXPECT_EQ(pair.rx->srtp.replayFailures, 1u);
}

// A profile given again with the keys in use (only bytes outside an MKI's
// length differ) leaves both directions' states running; other keys, or a
// key set given after the connection's close, start afresh.
TEST(Srtp, AProfileRepeatingTheKeysLeavesTheStateRunning)
{
    KeySpec k;
    k.mkiLength = 1;
    k.mkiValue = 0x0A;
    Pair pair(direction(1, {k}));
    for (uint32_t s = 0xFFF0; s < 0x10010; s++)
        ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(uint16_t(s)))).empty()) << s;
    auto recorded = protect(pair.tx, rtp(0x10));
    ASSERT_FALSE(unprotect(pair.rx, recorded).empty());
    ASSERT_EQ(pair.tx->srtp.seq.roc, 1u);
    KeySpec same = k;
    same.mkiValue = 0x7700000A;
    SRTPProfile again = profile(direction(1, {same}), direction(1, {same}));
    ASSERT_EQ(SRTPd_Tx_Ioctl(pair.tx, SRTP_PROFILE_CODE, &again), 0);
    ASSERT_EQ(SRTPd_Rx_Ioctl(pair.rx, SRTP_PROFILE_CODE, &again), 0);
    EXPECT_EQ(pair.tx->srtp.seq.roc, 1u);
    EXPECT_EQ(pair.rx->srtp.seq.roc, 1u);
    EXPECT_TRUE(unprotect(pair.rx, recorded).empty()) << "still a replay";
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(0x11))), rtp(0x11));

    KeySpec other = k;
    other.key = hex("00112233445566778899aabbccddeeff");
    SRTPProfile fresh = profile(direction(1, {other}), direction(1, {other}));
    ASSERT_EQ(SRTPd_Tx_Ioctl(pair.tx, SRTP_PROFILE_CODE, &fresh), 0);
    EXPECT_EQ(pair.tx->srtp.seq.roc, 0u) << "new keys, a new state";
    SRTPObjectFree(pair.tx);
    ASSERT_EQ(SRTPd_Tx_Ioctl(pair.tx, SRTP_PROFILE_CODE, &fresh), 0);
    EXPECT_FALSE(protect(pair.tx, rtp(1)).empty()) << "after the close the same keys are taken afresh";
}

TEST(Srtp, ASecondSourceAndBackUseTheSpareState)
{
    Pair pair(direction(1, {KeySpec{}}));
    SRTPCryptoContext *tx2 = nullptr;
    ASSERT_EQ(SRTPd_Init(&tx2, nullptr, 0), 0);
    SRTPProfile p = profile(direction(1, {KeySpec{}}), direction(1, {KeySpec{}}));
    SRTPd_Tx_Ioctl(tx2, SRTP_PROFILE_CODE, &p);
    for (uint16_t s = 0; s < 5; s++)
        ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(s))).empty());
    auto other = protect(tx2, rtp(40000, 0x12345678));
    EXPECT_EQ(unprotect(pair.rx, other), rtp(40000, 0x12345678));
    EXPECT_EQ(pair.rx->spare[0].ssrc, 0xcafebabeu);
    auto back = protect(pair.tx, rtp(5));
    EXPECT_EQ(unprotect(pair.rx, back), rtp(5));
    EXPECT_TRUE(unprotect(pair.rx, back).empty()) << "the first source's window came back with it";
    SRTPd_Destroy(tx2);
}

TEST(Srtp, EveryTruncationIsDropped)
{
    for (uint32_t mki : {0u, 4u}) {
        KeySpec k;
        k.mkiLength = mki;
        k.mkiValue = 9;
        Pair pair(direction(1, {k}));
        auto rtpOut = protect(pair.tx, rtp(1));
        auto rtcpOut = protect(pair.tx, rtcp(), true);
        ASSERT_FALSE(rtcpOut.empty());
        for (size_t n = 0; n < rtpOut.size(); n++) {
            std::vector<uint8_t> cut(rtpOut.begin(), rtpOut.begin() + long(n));
            EXPECT_TRUE(unprotect(pair.rx, cut).empty()) << n;
        }
        for (size_t n = 0; n < rtcpOut.size(); n++) {
            std::vector<uint8_t> cut(rtcpOut.begin(), rtcpOut.begin() + long(n));
            EXPECT_TRUE(unprotect(pair.rx, cut, true).empty()) << n;
        }
        EXPECT_FALSE(pair.rx->srtp.seq.established) << "no truncation reached the state";
        EXPECT_EQ(unprotect(pair.rx, rtpOut), rtp(1));
        EXPECT_EQ(unprotect(pair.rx, rtcpOut, true), rtcp());
    }
}

TEST(Srtp, HeaderFieldsBeyondThePacketAreDropped)
{
    Pair pair(direction(1, {KeySpec{}}));
    auto p = protect(pair.tx, rtp(1, 0xcafebabe, 4));
    std::vector<uint8_t> bad = p;
    bad[0] = 0x8F; // 15 CSRCs in a 26-byte packet
    EXPECT_TRUE(unprotect(pair.rx, bad).empty());
    bad = p;
    bad[0] = 0x90; // an extension whose length runs past the end
    bad[14] = 0xFF;
    bad[15] = 0xFF;
    EXPECT_TRUE(unprotect(pair.rx, bad).empty());
}

TEST(Srtp, EmptyOrRefusedKeySetDropsBothWays)
{
    struct Case {
        const char *name;
        SRTPDirection set;
    };
    KeySpec longKey, longSalt, longMki, key256, key192, key120, noKey;
    longKey.key.assign(33, 1);
    // Suites 1 and 2 are AES_CM_128: a master key of any other length would
    // be cut to 16 bytes or run short.
    key256.key.assign(32, 1);
    key192.key.assign(24, 1);
    key120.key.assign(15, 1);
    noKey.key.clear();
    longSalt.salt.assign(15, 1);
    longMki.mkiLength = 5;
    std::vector<Case> cases = {
        {"no keys", direction(1, {})},
        {"suite 3", direction(3, {KeySpec{}})},
        {"suite 4", direction(4, {KeySpec{}})},
        {"suite 9", direction(9, {KeySpec{}})},
        {"key of 264 bits", direction(1, {longKey})},
        {"key of 256 bits", direction(1, {key256})},
        {"key of 192 bits", direction(1, {key192})},
        {"key of 120 bits", direction(1, {key120})},
        {"key of 0 bits", direction(1, {noKey})},
        {"a good key, then one of 256 bits", direction(1, {KeySpec{}, key256})},
        {"salt of 120 bits", direction(1, {longSalt})},
        {"MKI of 5 bytes", direction(1, {longMki})},
    };
    Case eleven{"11 keys", direction(1, {KeySpec{}})};
    eleven.set.numKeys = 11;
    cases.push_back(eleven);
    for (const Case &c : cases) {
        Pair pair(c.set);
        EXPECT_EQ(pair.tx->enabled, 1) << c.name;
        EXPECT_TRUE(protect(pair.tx, rtp(1)).empty()) << c.name;
        EXPECT_TRUE(protect(pair.tx, rtcp(), true).empty()) << c.name;
        EXPECT_TRUE(unprotect(pair.rx, rtp(1)).empty()) << c.name;
        EXPECT_TRUE(unprotect(pair.rx, rtcp(), true).empty()) << c.name;
        EXPECT_EQ(pair.rx->active.count + pair.rx->pending.count, 0) << c.name;
        EXPECT_EQ(pair.rx->free.count, SRTP_KEY_SLOTS) << c.name;
    }
}

TEST(Srtp, MkiSelectsTheKeyAndAnUnknownOneIsCounted)
{
    KeySpec a, b;
    a.mkiLength = b.mkiLength = 4;
    a.mkiValue = 1;
    b.mkiValue = 2;
    b.key = hex("00112233445566778899aabbccddeeff");
    // The sender knows only b; the receiver both.
    Pair pair(direction(1, {b}), direction(1, {a, b}));
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtp(1))), rtp(1));
    auto p = protect(pair.tx, rtp(2));
    p[p.size() - 11] = 7; // MKI 2 -> 7
    EXPECT_TRUE(unprotect(pair.rx, p).empty());
    EXPECT_EQ(pair.rx->srtp.mkiFailures, 1u);
    EXPECT_EQ(pair.events.count(26), 1u);
}

TEST(Srtp, SecondKeyTakesOverAfterTheFirstLifetime)
{
    KeySpec a, b;
    a.mkiLength = b.mkiLength = 2;
    a.mkiValue = 0xA;
    b.mkiValue = 0xB;
    a.lifetime = b.lifetime = 100;
    b.key = hex("00112233445566778899aabbccddeeff");
    Pair pair(direction(1, {a, b}));
    for (uint16_t s = 1; s <= 160; s++) {
        auto p = protect(pair.tx, rtp(s));
        ASSERT_FALSE(p.empty());
        uint16_t mki = uint16_t(p[p.size() - 12] << 8 | p[p.size() - 11]);
        ASSERT_EQ(mki, s <= 100 ? 0xA : 0xB) << "packet " << s;
        ASSERT_EQ(unprotect(pair.rx, p), rtp(s)) << "packet " << s;
        // 20-ms frames and a threshold of 1 s: the warning comes when
        // fewer than 50 packets are left of all keys.
        ASSERT_EQ(pair.events.count(28), s < 151 ? 0u : 1u) << "packet " << s;
    }
    EXPECT_EQ(pair.tx->active.count, 1);
}

TEST(Srtp, LastKeyExhaustedDropsAndKeepsCounting)
{
    KeySpec a;
    a.lifetime = 3;
    Pair pair(direction(1, {a}));
    for (uint16_t s = 1; s <= 3; s++)
        EXPECT_FALSE(protect(pair.tx, rtp(s)).empty());
    EXPECT_TRUE(protect(pair.tx, rtp(4)).empty());
    EXPECT_EQ(pair.tx->keys[pair.tx->active.head].srtpCount, 3u);
}

TEST(Srtcp, ProtectsWithEBitAndIndexAndChecksReplays)
{
    Pair pair(direction(2, {KeySpec{}}));
    ASSERT_FALSE(protect(pair.tx, rtp(1)).empty()); // the key set becomes active
    auto plain = rtcp();
    auto first = protect(pair.tx, plain, true);
    ASSERT_EQ(first.size(), plain.size() + 4 + 4);
    EXPECT_EQ(std::vector<uint8_t>(first.end() - 8, first.end() - 4), hex("80000000"));
    EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.begin() + 20),
              std::vector<uint8_t>(plain.begin() + 8, plain.begin() + 20));
    auto second = protect(pair.tx, plain, true);
    EXPECT_EQ(std::vector<uint8_t>(second.end() - 8, second.end() - 4), hex("80000001"));
    EXPECT_EQ(unprotect(pair.rx, second, true), plain);
    EXPECT_EQ(unprotect(pair.rx, first, true), plain);
    EXPECT_TRUE(unprotect(pair.rx, first, true).empty());
    EXPECT_EQ(pair.events.count(25), 1u);
}

// Each sender's reports have their own SRTCP index (RFC 3711 3.4): a far
// end that takes a new SSRC under the same key starts again from 0, and
// its reports are no replays of the first SSRC's; replays of either stay
// refused.
TEST(Srtcp, EachSendersReportsHaveTheirOwnReplayWindow)
{
    Pair pair(direction(1, {KeySpec{}}));
    SRTPCryptoContext *tx2 = nullptr;
    ASSERT_EQ(SRTPd_Init(&tx2, nullptr, 0), 0);
    SRTPProfile p = profile(direction(1, {KeySpec{}}), direction(1, {KeySpec{}}));
    SRTPd_Tx_Ioctl(tx2, SRTP_PROFILE_CODE, &p);
    ASSERT_FALSE(protect(pair.tx, rtp(1)).empty());
    ASSERT_FALSE(protect(tx2, rtp(1, 0x2000)).empty());
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 3; i++) {
        sent.push_back(protect(pair.tx, rtcp(0x1000), true));
        EXPECT_EQ(unprotect(pair.rx, sent.back(), true), rtcp(0x1000)) << "first sender, report " << i;
    }
    for (int i = 0; i < 3; i++) {
        sent.push_back(protect(tx2, rtcp(0x2000), true));
        EXPECT_EQ(unprotect(pair.rx, sent.back(), true), rtcp(0x2000)) << "second sender, report " << i;
    }
    EXPECT_EQ(unprotect(pair.rx, protect(pair.tx, rtcp(0x1000), true), true), rtcp(0x1000));
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_TRUE(unprotect(pair.rx, sent[i], true).empty()) << "replay " << i;
    EXPECT_EQ(pair.rx->srtcp.replayFailures, sent.size());
    SRTPd_Destroy(tx2);
}

TEST(Srtcp, ClearPayloadLeavesTheEBitOff)
{
    SRTPDirection d = direction(1, {KeySpec{}});
    d.srtcpUnencrypted = 1;
    Pair pair(d);
    ASSERT_FALSE(protect(pair.tx, rtp(1)).empty());
    auto plain = rtcp();
    auto out = protect(pair.tx, plain, true);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(plain.size())), plain);
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 14, out.end() - 10), hex("00000000"));
    EXPECT_EQ(unprotect(pair.rx, out, true), plain);
}

TEST(Srtcp, ReplacementPendingDropsTheSend)
{
    Pair pair(direction(1, {KeySpec{}}));
    EXPECT_TRUE(protect(pair.tx, rtcp(), true).empty()) << "the set is still pending before any SRTP packet";
    EXPECT_FALSE(protect(pair.tx, rtp(1)).empty());
    EXPECT_FALSE(protect(pair.tx, rtcp(), true).empty());
}

// The manual clock: failures within 500 ms of keying are counted, later
// ones reported.
class SrtpGrace : public ::testing::Test {
protected:
    void SetUp() override { vbclock_manual_install(1000000); }
    void TearDown() override { vbclock_install(nullptr); }
};

TEST_F(SrtpGrace, AuthenticationFailuresReportedOnlyAfterTheGrace)
{
    Pair pair(direction(1, {KeySpec{}}));
    ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(1))).empty());
    auto flipped = protect(pair.tx, rtp(2));
    flipped[20] ^= 1;
    auto rflipped = protect(pair.tx, rtcp(), true);
    rflipped[9] ^= 1;
    EXPECT_TRUE(unprotect(pair.rx, flipped).empty());
    EXPECT_TRUE(unprotect(pair.rx, rflipped, true).empty());
    EXPECT_EQ(pair.rx->srtp.authFailures, 1u);
    EXPECT_EQ(pair.rx->srtcp.authFailures, 1u);
    EXPECT_EQ(pair.events.count(22) + pair.events.count(23), 0u);
    vbclock_manual_advance(500);
    EXPECT_TRUE(unprotect(pair.rx, flipped).empty());
    EXPECT_TRUE(unprotect(pair.rx, rflipped, true).empty());
    EXPECT_EQ(pair.events.count(22), 1u);
    EXPECT_EQ(pair.events.count(23), 1u);
}

// A flood of forged packets is one event per protocol; the next failure
// after an accepted packet is reported again.
TEST_F(SrtpGrace, ARunOfAuthenticationFailuresIsOneEvent)
{
    Pair pair(direction(1, {KeySpec{}}));
    ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(1))).empty());
    ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtcp(), true), true).empty());
    vbclock_manual_advance(600);
    for (int round = 1; round <= 2; round++) {
        for (uint16_t s = 0; s < 20; s++) {
            auto p = protect(pair.tx, rtp(uint16_t(100 * round + s)));
            p[20] ^= 1;
            EXPECT_TRUE(unprotect(pair.rx, p).empty());
            auto r = protect(pair.tx, rtcp(), true);
            r[9] ^= 1;
            EXPECT_TRUE(unprotect(pair.rx, r, true).empty());
        }
        EXPECT_EQ(pair.events.count(22), size_t(round));
        EXPECT_EQ(pair.events.count(23), size_t(round));
        ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtp(uint16_t(100 * round + 50)))).empty());
        ASSERT_FALSE(unprotect(pair.rx, protect(pair.tx, rtcp(), true), true).empty());
    }
    EXPECT_EQ(pair.rx->srtp.authFailures, 40u);
    EXPECT_EQ(pair.rx->srtcp.authFailures, 40u);
}

// A flood of replayed packets or of unknown MKIs (which need no key to
// forge) is one event per kind and protocol; a packet of the protocol that
// verifies ends the run, and the next failure is reported again. Every
// failure is counted.
TEST(SrtpEvents, ARunOfReplaysOrUnknownMkisIsOneEvent)
{
    enum Fault { Replay, UnknownMki };
    struct Case {
        const char *name;
        bool rtcpPacket;
        Fault fault;
        uint32_t code;
    } cases[] = {
        {"SRTP replay", false, Replay, 24},
        {"SRTCP replay", true, Replay, 25},
        {"SRTP unknown MKI", false, UnknownMki, 26},
        {"SRTCP unknown MKI", true, UnknownMki, 27},
    };
    for (const Case &c : cases) {
        KeySpec k;
        k.mkiLength = 4;
        k.mkiValue = 0x01020304;
        Pair pair(direction(1, {k}));
        uint16_t seq = 1;
        auto genuine = [&] { return protect(pair.tx, c.rtcpPacket ? rtcp() : rtp(seq++), c.rtcpPacket); };
        ASSERT_FALSE(protect(pair.tx, rtp(seq++)).empty()); // the send keys become active
        for (int round = 1; round <= 2; round++) {
            auto bad = genuine();
            ASSERT_FALSE(unprotect(pair.rx, bad, c.rtcpPacket).empty()) << c.name;
            if (c.fault == UnknownMki)
                bad[bad.size() - 11] ^= 0x40; // the MKI's last byte
            for (int n = 0; n < 20; n++)
                EXPECT_TRUE(unprotect(pair.rx, bad, c.rtcpPacket).empty()) << c.name;
            EXPECT_EQ(pair.events.count(c.code), size_t(round)) << c.name << " round " << round;
            ASSERT_FALSE(unprotect(pair.rx, genuine(), c.rtcpPacket).empty()) << c.name;
        }
        const SRTPCryptoState &st = c.rtcpPacket ? pair.rx->srtcp : pair.rx->srtp;
        EXPECT_EQ(c.fault == Replay ? st.replayFailures : st.mkiFailures, 40u) << c.name;
        EXPECT_EQ(pair.events.codes.size(), 2u) << c.name << ": no other event";
    }
}

TEST(SrtpIoctl, NotificationCodesByDirection)
{
    SRTPCryptoContext *c = nullptr;
    ASSERT_EQ(SRTPd_Init(&c, nullptr, 3), 0);
    uint32_t on = 1, off = 0, bad = 2;
    EXPECT_EQ(SRTPd_Rx_Ioctl(c, 22, &on), 0);
    EXPECT_EQ(SRTPd_Rx_Ioctl(c, 27, &on), 0);
    EXPECT_EQ(c->notify, 0x21u);
    EXPECT_EQ(SRTPd_Rx_Ioctl(c, 27, &off), 0);
    EXPECT_EQ(SRTPd_Rx_Ioctl(c, 22, &bad), -1);
    EXPECT_EQ(SRTPd_Rx_Ioctl(c, 28, &on), -1);
    EXPECT_EQ(SRTPd_Tx_Ioctl(c, 28, &on), 0);
    EXPECT_EQ(SRTPd_Tx_Ioctl(c, 22, &on), -1);
    EXPECT_EQ(c->notify, 0x41u);
    EXPECT_EQ(SRTPd_Tx_Ioctl(c, SRTP_PROFILE_CODE, nullptr), -1);
    EXPECT_EQ(SRTPd_Tx_Ioctl(c, 0x10018, &on), -1);
    SRTPd_Destroy(c);
}

TEST(SrtpIoctl, CloseFreesEveryKey)
{
    Pair pair(direction(1, {KeySpec{}, KeySpec{}}));
    ASSERT_FALSE(protect(pair.tx, rtp(1)).empty());
    EXPECT_EQ(pair.tx->active.count, 2);
    SRTPObjectFree(pair.tx);
    EXPECT_EQ(pair.tx->free.count, SRTP_KEY_SLOTS);
    EXPECT_EQ(pair.tx->enabled, 0);
}

} // namespace
