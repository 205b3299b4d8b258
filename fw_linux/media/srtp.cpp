// SRTP and SRTCP of one direction (RFC 3711): key sets and their slots,
// session-key derivation, protection of sent packets and the check of
// received ones. The check estimates the index (RFC 3711 Appendix A), tries
// an SSRC change and judges replay on a candidate state, looks the key up
// among those a pending set would leave, derives keys other than the
// state's own into a trial state, and commits all of it only after the tag
// verified and the replay check passed: a forged packet changes nothing
// but the failure counters.
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "rtp_util.h"
#include "srtp.h"
#include "vbclock.h"

namespace {

constexpr uint32_t kSuiteTag80 = 1, kSuiteTag32 = 2;
constexpr uint32_t kWindowMax = 128;
constexpr uint64_t kGraceMs = 500;
constexpr uint32_t kMasterKeyBits = 128; // AES_CM_128 of suites 1 and 2

constexpr uint8_t kSrtpFailBits = 0x01 | 0x04 | 0x10;  // events 22, 24, 26
constexpr uint8_t kSrtcpFailBits = 0x02 | 0x08 | 0x20; // events 23, 25, 27

void post(SRTPCryptoContext *c, uint32_t code, uint32_t bit)
{
    if ((c->notify & bit) && c->post)
        c->post(c->resource, code);
}

// A failure event (22 to 27, by its notify bit) once per run: further
// failures of the kind are only counted until a packet of the protocol is
// accepted, so that a flood of forged or replayed packets cannot crowd the
// events of other channels out of the shared pool and the host's queue.
void post_once(SRTPCryptoContext *c, uint32_t code, uint8_t bit)
{
    if ((c->failReported & bit) || !(c->notify & bit) || !c->post)
        return;
    c->failReported |= bit;
    c->post(c->resource, code);
}

// ---- the slot lists --------------------------------------------------------------

int8_t list_pop(SRTPCryptoContext *c, SRTPList &l)
{
    int8_t s = l.head;
    if (s < 0)
        return -1;
    l.head = c->keys[s].next;
    l.count--;
    c->keys[s].next = -1;
    return s;
}

void list_append(SRTPCryptoContext *c, SRTPList &l, int8_t s)
{
    c->keys[s].next = -1;
    if (l.head < 0) {
        l.head = s;
    } else {
        int8_t t = l.head;
        while (c->keys[t].next >= 0)
            t = c->keys[t].next;
        c->keys[t].next = s;
    }
    l.count++;
}

// A slot back to the free list, its secrets wiped.
void slot_free(SRTPCryptoContext *c, int8_t s)
{
    OPENSSL_cleanse(&c->keys[s], sizeof c->keys[s]);
    c->keys[s].state = SRTP_SLOT_FREE;
    list_append(c, c->free, s);
}

void list_free_all(SRTPCryptoContext *c, SRTPList &l)
{
    int8_t s;
    while ((s = list_pop(c, l)) >= 0)
        slot_free(c, s);
}

void forget_keys(SRTPCryptoState &s)
{
    s.derived = 0;
    s.currentKey = -1;
}

void forget_all_keys(SRTPCryptoContext *c)
{
    forget_keys(c->srtp);
    forget_keys(c->srtcp);
    forget_keys(c->trial);
}

// The derivation period of index: index DIV 2^rate (0 with no rate).
uint64_t key_period(const SRTPCryptoContext *c, uint64_t index)
{
    uint32_t n = c->keyDerivationRate;
    return n == 0 || n >= 48 ? 0 : index >> n;
}

void wipe_state(SRTPCryptoState &s)
{
    s.seq = SRTPSeqState{};
    s.srtcpIndex = 0;
    forget_keys(s);
    s.derivedR = 0;
    OPENSSL_cleanse(s.sessionSalt, sizeof s.sessionSalt);
    OPENSSL_cleanse(s.encKey, sizeof s.encKey);
    OPENSSL_cleanse(s.authKey, sizeof s.authKey);
    s.authFailures = s.replayFailures = s.mkiFailures = 0;
    s.cipher.keyed = 0;
    s.prf.keyed = 0;
    s.mac.keyed = 0;
}

uint8_t suite_tag(uint32_t suite) { return suite == kSuiteTag80 ? 10 : suite == kSuiteTag32 ? 4 : 0; }

// ---- the replay window -------------------------------------------------------------

// Whether index may be accepted against the window (nothing changes).
bool replay_ok(const SRTPSeqState &s, uint64_t index, uint32_t w)
{
    if (!s.established)
        return true;
    if (index > s.highest)
        return true;
    uint64_t back = s.highest - index;
    if (back >= w)
        return false;
    if (back >= kWindowMax)
        return false; // no flag is kept that far back: it could be a replay
    return !((s.window[back / 64] >> (back % 64)) & 1u);
}

// Records index in the window (after replay_ok accepted it).
void replay_commit(SRTPSeqState &s, uint64_t index, uint32_t w)
{
    if (!s.established) {
        s.highest = index;
        s.window[0] = 1;
        s.window[1] = 0;
        return;
    }
    if (index > s.highest) {
        uint64_t d = index - s.highest;
        if (d >= w || d >= kWindowMax) {
            s.window[0] = 1;
            s.window[1] = 0;
        } else if (d >= 64) {
            s.window[1] = s.window[0] << (d - 64);
            s.window[0] = 1;
        } else {
            s.window[1] = (s.window[1] << d) | (s.window[0] >> (64 - d));
            s.window[0] = (s.window[0] << d) | 1u;
        }
        s.highest = index;
        return;
    }
    uint64_t back = s.highest - index;
    if (back < kWindowMax)
        s.window[back / 64] |= uint64_t(1) << (back % 64);
}

// RFC 3711 Appendix A on a copy: the index of seq and the state it leaves.
uint64_t estimate_index(SRTPSeqState &s, uint16_t seq)
{
    if (!s.established) {
        s.s_l = seq;
        return uint64_t(s.roc) << 16 | seq;
    }
    uint32_t v = s.roc;
    if (s.s_l >= 32768) {
        if (seq < s.s_l - 32768) {
            v = s.roc + 1;
            s.roc = v;
            s.s_l = seq;
        } else if (seq > s.s_l) {
            s.s_l = seq;
        }
    } else if (seq > s.s_l && seq - s.s_l > 32768 && s.roc > 0) {
        v = s.roc - 1; // a packet from before the last wrap
    } else if (seq > s.s_l) {
        s.s_l = seq;
    }
    return uint64_t(v) << 16 | seq;
}

// The key of the list from head whose MKI the packet carries at mki, or -1.
int8_t find_mki(SRTPCryptoContext *c, int8_t head, const uint8_t *mki, uint32_t length)
{
    for (int8_t s = head; s >= 0; s = c->keys[s].next) {
        if (c->keys[s].mkiLength == length && CRYPTO_memcmp(c->keys[s].mki, mki, length) == 0)
            return s;
    }
    return -1;
}

// ---- what a received packet is judged against ---------------------------------

// A pending set applies with the next packet that verifies; it replaces
// the active keys in mode 1 or when none is active.
bool pending_applies(const SRTPCryptoContext *c) { return c->updateMode != 0 && c->pending.head >= 0; }
bool pending_replaces(const SRTPCryptoContext *c)
{
    return pending_applies(c) && (c->updateMode == 1 || c->active.head < 0);
}

// The first key of the active list as it will be once the packet verified.
int8_t rx_first(const SRTPCryptoContext *c) { return pending_replaces(c) ? c->pending.head : c->active.head; }

// The key with the packet's MKI among the same keys, or -1.
int8_t rx_find_mki(SRTPCryptoContext *c, const uint8_t *mki, uint32_t length)
{
    int8_t s = -1;
    if (!pending_replaces(c))
        s = find_mki(c, c->active.head, mki, length);
    if (s < 0 && pending_applies(c))
        s = find_mki(c, c->pending.head, mki, length);
    return s;
}

// The session keys a received packet is checked with: its state's own when
// they are those of slot for the packet's period, else the trial state's,
// derived there (and kept for the next packet that needs them) so that a
// forged MKI or index leaves the state's keys alone. nullptr: no keys.
SRTPCryptoState *rx_keys(SRTPCryptoContext *c, SRTPCryptoState &own, int8_t slot, uint8_t label, uint64_t index)
{
    if (own.derived && own.currentKey == slot && own.derivedR == key_period(c, index))
        return &own;
    if (c->trialLabel != label) {
        c->trial.derived = 0;
        c->trialLabel = label;
    }
    if (srtpKeyDerivation(c, &c->trial, slot, label, index) != 0)
        return nullptr;
    return &c->trial;
}

// A verified packet's commit of its keys: a pending set applies, and keys
// derived in the trial state become the state's own (its old ones stay in
// the trial state).
void rx_commit_keys(SRTPCryptoContext *c, SRTPCryptoState &own, const SRTPCryptoState *used)
{
    if (pending_applies(c))
        SRTPUpdateKeys(c);
    if (used != &c->trial)
        return;
    SRTPCryptoState &t = c->trial;
    std::swap(own.derived, t.derived);
    std::swap(own.currentKey, t.currentKey);
    std::swap(own.derivedR, t.derivedR);
    std::swap(own.sessionSalt, t.sessionSalt);
    std::swap(own.encKey, t.encKey);
    std::swap(own.authKey, t.authKey);
    std::swap(own.prf, t.prf);
    std::swap(own.cipher, t.cipher);
    std::swap(own.mac, t.mac);
}

// A tag that did not verify: counted, and reported (after the grace that
// follows keying) once per run of failures of the protocol.
void auth_failed(SRTPCryptoContext *c, SRTPCryptoState &st, uint32_t &count, uint32_t code, uint8_t bit)
{
    st.authFailures++;
    count++;
    if (vbclock_now_ms() - c->keyingTime < kGraceMs)
        return;
    post_once(c, code, bit);
}

// The bytes of an RTP packet's header with its CSRCs and extension, and
// with encrypted set 4 more for payload type 30 (whose payload is encrypted
// from 4 bytes later); 0 when the packet cannot hold them.
uint32_t rtp_head(const uint8_t *p, uint32_t length, bool encrypted)
{
    RtpHeader h;
    if (rtpu_parseHeader(p, length, &h) != 0)
        return 0;
    uint32_t n = h.headerLength + (encrypted && h.payloadType == 30 ? 4u : 0u);
    return n <= length ? n : 0;
}

void encrypt(SRTPCryptoState &st, uint32_t ssrc, uint64_t index, uint8_t *data, uint32_t length)
{
    uint8_t iv[16];
    srtpPacketIv(iv, st.sessionSalt + 2, ssrc, index);
    srtpAesCm_Apply(&st.cipher, iv, data, length);
}

// Sending: the lifetime check of the first active key and the warning of
// event 28. false: no key can protect the packet.
bool check_lifetime(SRTPCryptoContext *c)
{
    int8_t s = c->active.head;
    if (s < 0)
        return false;
    SRTPSecurityKey *k = &c->keys[s];
    if (k->srtpCount > k->srtpLifetime || k->srtcpCount > k->srtcpLifetime) {
        int8_t n = k->next;
        if (n < 0)
            return false;
        list_pop(c, c->active);
        slot_free(c, s);
        s = n;
        k = &c->keys[s];
        k->srtpCount = 1;
        k->srtcpCount = 0;
        forget_all_keys(c);
    }
    if (c->lifetimeWarned)
        return true;
    uint32_t frameMs = c->sendFrameMs ? c->sendFrameMs : 20;
    uint64_t w = uint64_t(1000 / frameMs) * c->lifetimeThreshold / 10;
    uint64_t srtpLeft = k->srtpLifetime >= k->srtpCount ? k->srtpLifetime - k->srtpCount : 0;
    uint64_t srtcpLeft = k->srtcpLifetime >= k->srtcpCount ? k->srtcpLifetime - k->srtcpCount : 0;
    if ((srtpLeft < srtcpLeft ? srtpLeft : srtcpLeft) >= w)
        return true;
    for (int8_t t = k->next; t >= 0; t = c->keys[t].next) {
        srtpLeft += c->keys[t].srtpLifetime;
        srtcpLeft += c->keys[t].srtcpLifetime;
        if ((srtpLeft < srtcpLeft ? srtpLeft : srtcpLeft) > w)
            return true;
    }
    post(c, SRTP_EV_LIFETIME, 0x40);
    c->lifetimeWarned = 1;
    return true;
}

// The earlier source ssrc's place among the spares, or -1.
int spare_find(const SRTPSeqState *spare, uint32_t ssrc)
{
    for (int i = 0; i < SRTP_SPARE_SOURCES; i++) {
        if (spare[i].hasSsrc && spare[i].ssrc == ssrc)
            return i;
    }
    return -1;
}

// The state a packet of ssrc is judged on: the current one, an earlier
// source's (its place in *from) or a new one (*from -1).
SRTPSeqState source_candidate(const SRTPSeqState &current, const SRTPSeqState *spare, uint32_t ssrc,
                              bool *changed, int *from)
{
    *changed = false;
    *from = -1;
    if (current.hasSsrc && current.ssrc == ssrc)
        return current;
    SRTPSeqState cand{};
    if (current.hasSsrc) {
        *changed = true;
        *from = spare_find(spare, ssrc);
        if (*from >= 0)
            return spare[*from];
    }
    cand.hasSsrc = 1;
    cand.ssrc = ssrc;
    return cand;
}

// Commits a checked state: the candidate becomes the current one; when the
// SSRC changed the old state goes first among the spares, and the
// candidate's own spare (from) leaves them; a new source (from -1) pushes
// out the one heard least recently when every place is taken.
void commit_source(SRTPSeqState &current, SRTPSeqState *spare, const SRTPSeqState &candidate, bool ssrcChanged,
                   int from)
{
    if (ssrcChanged && current.hasSsrc) {
        for (int i = from >= 0 ? from : SRTP_SPARE_SOURCES - 1; i > 0; i--)
            spare[i] = spare[i - 1];
        spare[0] = current;
    }
    current = candidate;
}

// Whether a key set repeats the keys of the last one taken: the same
// number of keys, each with the same master key, salt and MKI.
bool same_keys(const SRTPCryptoContext *c, const SRTPDirection &set)
{
    if (c->setKeyCount == 0 || set.numKeys != c->setKeyCount)
        return false;
    for (uint32_t i = 0; i < set.numKeys; i++) {
        const SRTPKeyEntry &a = c->setKeys[i], &b = set.keys[i];
        uint32_t mkiMask = a.mkiLength >= 4 ? 0xFFFFFFFFu : (uint32_t(1) << (8 * a.mkiLength)) - 1;
        if (a.masterKeyLength != b.masterKeyLength || a.masterSaltLength != b.masterSaltLength ||
            a.mkiLength != b.mkiLength || ((a.mkiValue ^ b.mkiValue) & mkiMask) != 0 ||
            CRYPTO_memcmp(a.masterKey, b.masterKey, (a.masterKeyLength + 7) / 8) != 0 ||
            CRYPTO_memcmp(a.masterSalt, b.masterSalt, (a.masterSaltLength + 7) / 8) != 0)
            return false;
    }
    return true;
}

// A set of the keys already in use: its parameters are taken, and the
// direction's crypto state (rollover counters, highest sequence numbers,
// replay windows, earlier sources, the SRTCP index, the keys' counts and
// any switch to a later key) stays, so that no index is used twice with
// one key (RFC 3711 9.1). false: the set would be refused.
bool retune(SRTPCryptoContext *c, const SRTPDirection &set)
{
    uint8_t tag = suite_tag(set.cryptoSuite);
    if (tag == 0)
        return false;
    if (set.keyDerivationRate != c->keyDerivationRate)
        forget_all_keys(c);
    c->suite = set.cryptoSuite;
    c->tagLength = tag;
    c->keyDerivationRate = set.keyDerivationRate;
    c->windowSize = set.windowSizeHint < 64 ? kWindowMax : set.windowSizeHint;
    c->clearFlags = (set.srtpUnencrypted & 1u) | (set.srtcpUnencrypted & 1u) << 1 |
                    (set.srtpUnauthenticated & 1u) << 2;
    c->lifetimeThreshold = set.lifetimeThreshold;
    return true;
}

} // namespace

extern "C" {

int srtpKeyDerivation(SRTPCryptoContext *c, SRTPCryptoState *st, int slot, uint8_t label, uint64_t index)
{
    if (slot < 0 || slot >= SRTP_KEY_SLOTS)
        return -1;
    const SRTPSecurityKey &k = c->keys[slot];
    if (k.masterKeyLength != kMasterKeyBits)
        return -1;
    uint64_t r = key_period(c, index);
    if (st->derived && st->currentKey == slot && st->derivedR == r)
        return 0;
    // Until the derivation completes the state holds no key: a failure
    // half-way (the PRF keyed with this slot's master key, the session
    // keys not) leaves nothing a later derivation would take as derived or
    // as the PRF of another slot.
    int8_t prfSlot = st->currentKey;
    st->derived = 0;
    st->currentKey = -1;
    if (prfSlot != slot || !st->prf.keyed) {
        if (srtpAesCm_SetKey(&st->prf, k.masterKey) != 0)
            return -1;
    }
    const uint8_t *salt = k.masterSalt + 2;
    size_t encBytes = kMasterKeyBits / 8;
    memset(st->sessionSalt, 0, sizeof st->sessionSalt);
    if (srtpPrf(&st->prf, salt, label, r, st->encKey, encBytes) != 0 ||
        srtpPrf(&st->prf, salt, uint8_t(label + 1), r, st->authKey, SRTP_AUTH_KEY) != 0 ||
        srtpPrf(&st->prf, salt, uint8_t(label + 2), r, st->sessionSalt + 2, SRTP_SALT) != 0)
        return -1;
    if (srtpAesCm_SetKey(&st->cipher, st->encKey) != 0)
        return -1;
    srtpHmac_SetKey(&st->mac, st->authKey, SRTP_AUTH_KEY);
    st->currentKey = int8_t(slot);
    st->derivedR = r;
    st->derived = 1;
    return 0;
}

int SRTPd_Init(SRTPCryptoContext **slot, void *resource, int channel)
{
    if (!slot)
        return -1;
    *slot = nullptr;
    SRTPCryptoContext *c = static_cast<SRTPCryptoContext *>(calloc(1, sizeof(SRTPCryptoContext)));
    if (!c)
        return -1;
    if (srtpAesCm_Create(&c->srtp.prf) || srtpAesCm_Create(&c->srtp.cipher) || srtpAesCm_Create(&c->srtcp.prf) ||
        srtpAesCm_Create(&c->srtcp.cipher) || srtpAesCm_Create(&c->trial.prf) || srtpAesCm_Create(&c->trial.cipher)) {
        SRTPd_Destroy(c);
        return -1;
    }
    c->active = c->pending = c->free = SRTPList{-1, 0};
    for (int8_t s = 0; s < SRTP_KEY_SLOTS; s++)
        slot_free(c, s);
    SRTPObjectReinit(c);
    c->channel = channel;
    c->resource = resource;
    *slot = c;
    return 0;
}

void SRTPd_Destroy(SRTPCryptoContext *c)
{
    if (!c)
        return;
    srtpAesCm_Destroy(&c->srtp.prf);
    srtpAesCm_Destroy(&c->srtp.cipher);
    srtpAesCm_Destroy(&c->srtcp.prf);
    srtpAesCm_Destroy(&c->srtcp.cipher);
    srtpAesCm_Destroy(&c->trial.prf);
    srtpAesCm_Destroy(&c->trial.cipher);
    OPENSSL_cleanse(c, sizeof *c);
    free(c);
}

void SRTPObjectReinit(SRTPCryptoContext *c)
{
    c->enabled = 0;
    c->lifetimeThreshold = 10;
    wipe_state(c->srtp);
    wipe_state(c->srtcp);
    wipe_state(c->trial);
    c->trialLabel = 0;
    for (SRTPSeqState &s : c->spare)
        s = SRTPSeqState{};
    for (SRTPSeqState &s : c->srtcpSpare)
        s = SRTPSeqState{};
    c->setKeyCount = 0;
    OPENSSL_cleanse(c->setKeys, sizeof c->setKeys);
    c->suite = c->keyDerivationRate = c->windowSize = c->clearFlags = 0;
    c->replayProtection = 0;
    list_free_all(c, c->active);
    list_free_all(c, c->pending);
    c->updateMode = c->tagLength = c->direction = c->lifetimeWarned = c->hasKeys = 0;
    c->keyingTime = vbclock_now_ms();
    c->srtpAuthFailCount = c->srtcpAuthFailCount = 0;
    c->failReported = 0;
}

void SRTPObjectFree(SRTPCryptoContext *c)
{
    if (!c)
        return;
    c->enabled = 0;
    list_free_all(c, c->active);
    list_free_all(c, c->pending);
    c->updateMode = 0;
    forget_all_keys(c);
    // No key is left to continue with: the next set starts afresh.
    c->setKeyCount = 0;
    OPENSSL_cleanse(c->setKeys, sizeof c->setKeys);
}

int SrtpInfoProcess(SRTPCryptoContext *c, const SRTPDirection *set, uint8_t direction)
{
    if (!set)
        return -1;
    c->srtp.seq.established = 0;
    c->srtcp.seq.established = 0;
    c->direction = direction;
    uint8_t tag = suite_tag(set->cryptoSuite);
    bool ok = set->numKeys <= SRTP_KEY_SLOTS && tag != 0;
    for (uint32_t i = 0; ok && i < set->numKeys; i++) {
        const SRTPKeyEntry &e = set->keys[i];
        // Both suites are AES_CM_128 (RFC 3711 4.1.1): a master key of any
        // other length is refused, never cut to 16 bytes. A salt of more
        // than 112 bits does not fit a slot; more than 4 MKI bytes is no MKI.
        if (e.mkiLength > SRTP_MAX_MKI || e.masterKeyLength != kMasterKeyBits || e.masterSaltLength > 112) {
            ok = false;
            break;
        }
        int8_t s = list_pop(c, c->free);
        if (s < 0) {
            ok = false;
            break;
        }
        SRTPSecurityKey &k = c->keys[s];
        memset(&k, 0, sizeof k);
        k.srtpLifetime = uint64_t(e.lifeTimeHigh & 0x1FFFFu) << 32 | e.lifeTimeLow;
        k.srtcpLifetime = e.srtcpLifeTime;
        k.mkiLength = e.mkiLength;
        for (uint32_t b = 0; b < e.mkiLength; b++)
            k.mki[b] = uint8_t(e.mkiValue >> (8 * (e.mkiLength - 1 - b)));
        k.masterKeyLength = e.masterKeyLength;
        memcpy(k.masterKey, e.masterKey, (e.masterKeyLength + 7) / 8);
        k.masterSaltLength = e.masterSaltLength;
        memcpy(k.masterSalt + 2, e.masterSalt, (e.masterSaltLength + 7) / 8);
        k.state = SRTP_SLOT_PENDING;
        list_append(c, c->pending, s);
    }
    if (!ok) {
        // Nothing of a refused set is used; the direction drops its
        // packets until a valid set arrives.
        list_free_all(c, c->pending);
        c->hasKeys = 0;
        c->updateMode = 0;
        return -1;
    }
    c->setKeyCount = set->numKeys;
    memcpy(c->setKeys, set->keys, sizeof c->setKeys);
    c->hasKeys = set->numKeys > 0;
    c->suite = set->cryptoSuite;
    c->tagLength = tag;
    c->keyDerivationRate = set->keyDerivationRate;
    // A hint below 64 gets the full window of flags.
    c->windowSize = set->windowSizeHint < 64 ? kWindowMax : set->windowSizeHint;
    c->clearFlags = (set->srtpUnencrypted & 1u) | (set->srtcpUnencrypted & 1u) << 1 |
                    (set->srtpUnauthenticated & 1u) << 2;
    c->replayProtection = 1;
    c->updateMode = uint8_t(set->mode == 2 ? 2 : 1);
    c->lifetimeThreshold = set->lifetimeThreshold;
    return 0;
}

void SRTPUpdateKeys(SRTPCryptoContext *c)
{
    if (c->pending.head < 0 || c->updateMode == 0) {
        c->updateMode = 0;
        return;
    }
    if (c->updateMode == 1 || c->active.head < 0) {
        // Trial keys of a pending key (a verified packet's) stay.
        if (c->trial.currentKey >= 0 && c->keys[c->trial.currentKey].state != SRTP_SLOT_PENDING)
            forget_keys(c->trial);
        list_free_all(c, c->active);
        forget_keys(c->srtp);
        forget_keys(c->srtcp);
    }
    int8_t s;
    while ((s = list_pop(c, c->pending)) >= 0) {
        c->keys[s].state = SRTP_SLOT_ACTIVE;
        list_append(c, c->active, s);
    }
    c->lifetimeWarned = 0;
    c->updateMode = 0;
}

static int ioctl_common(SRTPCryptoContext *c, uint32_t code, void *record, uint8_t direction)
{
    if (!c)
        return -1;
    if (code == SRTP_PROFILE_CODE) {
        if (!record)
            return -1;
        const SRTPProfile *p = static_cast<const SRTPProfile *>(record);
        const SRTPDirection &set = direction == SRTP_DIR_SEND ? p->tx : p->rx;
        // A profile repeated on a live connection (a re-INVITE, hold,
        // resume, a session refresh) with the keys in use carries on with
        // them; only new keys start a new state.
        if (!(same_keys(c, set) && retune(c, set))) {
            SRTPObjectReinit(c);
            SrtpInfoProcess(c, &set, direction);
        }
        c->enabled = p->enable == 1;
        return 0;
    }
    uint32_t bit;
    if (direction == SRTP_DIR_SEND && code == SRTP_EV_LIFETIME)
        bit = 0x40;
    else if (direction == SRTP_DIR_RECEIVE && code >= SRTP_EV_AUTH && code <= SRTCP_EV_MKI)
        bit = 1u << (code - SRTP_EV_AUTH);
    else
        return -1;
    if (!record)
        return -1;
    uint32_t on;
    memcpy(&on, record, sizeof on);
    if (on == 1)
        c->notify |= bit;
    else if (on == 0)
        c->notify &= ~bit;
    else
        return -1;
    return 0;
}

int SRTPd_Tx_Ioctl(SRTPCryptoContext *c, uint32_t code, void *record)
{
    return ioctl_common(c, code, record, SRTP_DIR_SEND);
}

int SRTPd_Rx_Ioctl(SRTPCryptoContext *c, uint32_t code, void *record)
{
    return ioctl_common(c, code, record, SRTP_DIR_RECEIVE);
}

// ---- SRTP ------------------------------------------------------------------------------

void srtpFromRtp(SRTPCryptoContext *c, uint8_t *p, uint32_t *length, uint32_t room)
{
    uint32_t len = *length;
    *length = 0;
    if (!c || !p || !c->hasKeys)
        return;
    SRTPUpdateKeys(c);
    int8_t s = c->active.head;
    if (s < 0)
        return;
    uint32_t head = rtp_head(p, len, true);
    if (!head)
        return;
    bool auth = !(c->clearFlags & SRTP_NO_AUTH);
    uint32_t tag = auth ? c->tagLength : 0;
    if (len + c->keys[s].mkiLength + tag > room)
        return;
    uint16_t seq = rtpu_rd16(p + 2);
    uint32_t roc = c->srtp.seq.roc;
    uint64_t index = uint64_t(roc) << 16 | seq;
    c->keys[s].srtpCount++;
    if (!check_lifetime(c)) {
        c->keys[c->active.head].srtpCount--;
        return;
    }
    s = c->active.head;
    SRTPSecurityKey &k = c->keys[s];
    if (srtpKeyDerivation(c, &c->srtp, s, 0, index) != 0)
        return;
    if (seq == 0xFFFF)
        c->srtp.seq.roc++;
    if (!(c->clearFlags & SRTP_CLEAR_SRTP))
        encrypt(c->srtp, rtpu_rd32(p + 8), index, p + head, len - head);
    memcpy(p + len, k.mki, k.mkiLength);
    if (auth) {
        uint8_t rocBytes[4], mac[SRTP_SHA1_LEN];
        rtpu_wr32(rocBytes, roc);
        srtpHmac_Begin(&c->srtp.mac);
        srtpHmac_Update(&c->srtp.mac, p, len);
        srtpHmac_Update(&c->srtp.mac, rocBytes, 4);
        srtpHmac_End(&c->srtp.mac, mac);
        memcpy(p + len + k.mkiLength, mac, tag);
    }
    *length = len + k.mkiLength + tag;
}

void srtpToRtp(SRTPCryptoContext *c, uint8_t *p, uint32_t *length)
{
    uint32_t len = *length;
    *length = 0;
    if (!c || !p || !c->hasKeys)
        return;
    // The floor before any state is read: the header, then MKI and tag.
    uint32_t head = rtp_head(p, len, false);
    if (!head)
        return;
    int8_t first = rx_first(c);
    if (first < 0)
        return;
    bool auth = !(c->clearFlags & SRTP_NO_AUTH);
    uint32_t tag = auth ? c->tagLength : 0;
    uint32_t mkiLen = c->keys[first].mkiLength;
    if (len < head + mkiLen + tag)
        return;
    uint32_t body = len - mkiLen - tag; // header and payload
    uint32_t cryptHead = rtp_head(p, body, true);
    if (!cryptHead)
        return;

    // The SSRC on a candidate: the state's, an earlier source's, or new.
    uint32_t ssrc = rtpu_rd32(p + 8);
    bool changed = false;
    int from = -1;
    SRTPSeqState cand = source_candidate(c->srtp.seq, c->spare, ssrc, &changed, &from);
    uint16_t seq = rtpu_rd16(p + 2);
    uint64_t index = estimate_index(cand, seq);

    int8_t s = first;
    if (mkiLen) {
        s = rx_find_mki(c, p + body, mkiLen);
        if (s < 0) {
            c->srtp.mkiFailures++;
            post_once(c, SRTP_EV_MKI, 0x10);
            return;
        }
    }
    SRTPCryptoState *keys = rx_keys(c, c->srtp, s, 0, index);
    if (!keys)
        return;
    if (auth) {
        uint8_t rocBytes[4], mac[SRTP_SHA1_LEN];
        rtpu_wr32(rocBytes, uint32_t(index >> 16));
        srtpHmac_Begin(&keys->mac);
        srtpHmac_Update(&keys->mac, p, body);
        srtpHmac_Update(&keys->mac, rocBytes, 4);
        srtpHmac_End(&keys->mac, mac);
        if (CRYPTO_memcmp(mac, p + body + mkiLen, tag) != 0) {
            auth_failed(c, c->srtp, c->srtpAuthFailCount, SRTP_EV_AUTH, 0x01);
            return;
        }
    }
    if (!replay_ok(cand, index, c->windowSize)) {
        c->srtp.replayFailures++;
        post_once(c, SRTP_EV_REPLAY, 0x04);
        return;
    }
    replay_commit(cand, index, c->windowSize);
    cand.established = 1;
    commit_source(c->srtp.seq, c->spare, cand, changed, from);
    rx_commit_keys(c, c->srtp, keys);
    c->failReported &= uint8_t(~kSrtpFailBits);
    if (!(c->clearFlags & SRTP_CLEAR_SRTP))
        encrypt(c->srtp, ssrc, index, p + cryptHead, body - cryptHead);
    *length = body;
}

// ---- SRTCP -------------------------------------------------------------------------------

void srtcpFromRtcp(SRTPCryptoContext *c, uint8_t *p, uint32_t *length, uint32_t room)
{
    uint32_t len = *length;
    *length = 0;
    if (!c || !p || !c->hasKeys || len < 8)
        return;
    // A replacement set still pending waits for the next SRTP packet.
    if (c->pending.head >= 0 && c->updateMode == 1)
        return;
    int8_t s = c->active.head;
    if (s < 0)
        return;
    SRTPSecurityKey &k = c->keys[s];
    uint32_t tag = c->tagLength;
    if (len + 4 + k.mkiLength + tag > room)
        return;
    if (!(k.srtpCount <= k.srtpLifetime && k.srtcpCount < k.srtcpLifetime))
        return;
    uint32_t index = c->srtcp.srtcpIndex;
    if (srtpKeyDerivation(c, &c->srtcp, s, 3, index) != 0)
        return;
    c->srtcp.srtcpIndex = (index + 1) & 0x7FFFFFFFu;
    k.srtcpCount++;
    uint32_t word = index;
    if (!(c->clearFlags & SRTP_CLEAR_SRTCP)) {
        if (len >= 9)
            encrypt(c->srtcp, rtpu_rd32(p + 4), index, p + 8, len - 8);
        word |= 0x80000000u;
    }
    rtpu_wr32(p + len, word);
    memcpy(p + len + 4, k.mki, k.mkiLength);
    uint8_t mac[SRTP_SHA1_LEN];
    srtpHmac_Begin(&c->srtcp.mac);
    srtpHmac_Update(&c->srtcp.mac, p, len + 4);
    srtpHmac_End(&c->srtcp.mac, mac);
    memcpy(p + len + 4 + k.mkiLength, mac, tag);
    *length = len + 4 + k.mkiLength + tag;
}

void srtcpToRtcp(SRTPCryptoContext *c, uint8_t *p, uint32_t *length)
{
    uint32_t len = *length;
    *length = 0;
    if (!c || !p || !c->hasKeys)
        return;
    int8_t first = rx_first(c);
    if (first < 0)
        return;
    uint32_t tag = c->tagLength;
    uint32_t mkiLen = c->keys[first].mkiLength;
    if (len < 8 + 4 + mkiLen + tag)
        return;
    uint32_t signedLen = len - mkiLen - tag; // through the E-bit-and-index word
    uint32_t word = rtpu_rd32(p + signedLen - 4);
    uint32_t index = word & 0x7FFFFFFFu;
    int8_t s = first;
    if (mkiLen) {
        s = rx_find_mki(c, p + signedLen, mkiLen);
        if (s < 0) {
            c->srtcp.mkiFailures++;
            post_once(c, SRTCP_EV_MKI, 0x20);
            return;
        }
    }
    SRTPCryptoState *keys = rx_keys(c, c->srtcp, s, 3, index);
    if (!keys)
        return;
    uint8_t mac[SRTP_SHA1_LEN];
    srtpHmac_Begin(&keys->mac);
    srtpHmac_Update(&keys->mac, p, signedLen);
    srtpHmac_End(&keys->mac, mac);
    if (CRYPTO_memcmp(mac, p + signedLen + mkiLen, tag) != 0) {
        auth_failed(c, c->srtcp, c->srtcpAuthFailCount, SRTCP_EV_AUTH, 0x02);
        return;
    }
    // The SRTCP index runs per sender (RFC 3711 3.4): the replay state is
    // that of the report's SSRC.
    bool changed = false;
    int from = -1;
    SRTPSeqState cand = source_candidate(c->srtcp.seq, c->srtcpSpare, rtpu_rd32(p + 4), &changed, &from);
    if (!replay_ok(cand, index, c->windowSize)) {
        c->srtcp.replayFailures++;
        post_once(c, SRTCP_EV_REPLAY, 0x08);
        return;
    }
    replay_commit(cand, index, c->windowSize);
    cand.established = 1;
    commit_source(c->srtcp.seq, c->srtcpSpare, cand, changed, from);
    rx_commit_keys(c, c->srtcp, keys);
    c->failReported &= uint8_t(~kSrtcpFailBits);
    uint32_t plain = signedLen - 4;
    if ((word & 0x80000000u) && plain >= 9)
        encrypt(c->srtcp, rtpu_rd32(p + 4), index, p + 8, plain - 8);
    *length = plain;
}

} // extern "C"
