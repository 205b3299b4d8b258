// A board started in this process with its 30 channels: every channel has
// a software DSP resource behind the media interface, and the board's two
// data-mover threads run their pollers, the first half of the channels on
// one thread and the rest on the other.
#include <atomic>
#include <cstring>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "gni.h"
#include "hsp_req.h"
#include "nhsp.h"
#include "resreg.h"
#include "vbclock.h"
#include "vbtest_support.h"

namespace {

constexpr int kChannels = 30;

// A transport per channel: silence in, and a note of the sounding frames
// that come out and of the thread that sent them.
struct Transport {
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    std::atomic<int> sounded{0};
    std::atomic<pthread_t> thread{};
};
Transport g_tl[kChannels];

int tl_in(void *) { return 0; }
int tl_out(void *t)
{
    Transport *x = static_cast<Transport *>(t);
    if (x->outControl[0] == HSP_OB_SOUND) {
        x->thread = pthread_self();
        x->sounded++;
    }
    return 1;
}
int tl_ctl(void *, uint32_t, void *) { return 0; }

TEST(NhspBoard, EveryChannelOfAStartedBoardHasItsDspOnTheDataMovers)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5; // channels 0: the board's 30
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        std::set<void *> resources;
        for (int c = 2; c < 2 + kChannels; c++) {
            GniHandle h = {};
            ASSERT_EQ(GNI_Fetch(c, &h), 0) << c;
            EXPECT_EQ(h.iface, &dsp_interface) << c;
            EXPECT_EQ(h.resource, ResReg_GetResource(DEV_DSP, uint32_t(c))) << c;
            resources.insert(h.resource);
        }
        EXPECT_EQ(resources.size(), size_t(kChannels));
        EXPECT_EQ(resources.count(nullptr), 0u);
        GniHandle past = {};
        ASSERT_EQ(GNI_Fetch(2 + kChannels, &past), 0);
        EXPECT_EQ(past.iface, &nullMediaInterface);

        // A tone on every channel, through the transport each is linked to.
        for (int i = 0; i < kChannels; i++) {
            GniHandle h = {};
            ASSERT_EQ(GNI_Fetch(i + 2, &h), 0);
            Transport &t = g_tl[i];
            GniTransportLink in = {&t.inBuffer, t.inControl, tl_in, tl_ctl, &t};
            t.outCell = t.outBuffer;
            GniTransportLink out = {&t.outCell, t.outControl, tl_out, tl_ctl, &t};
            GniMediaParams mp = {nullptr, 10, 0};
            ASSERT_EQ(GNI_Config(&h, 23, &mp), 0);
            ASSERT_EQ(GNI_Config(&h, 20, &in), 0);
            ASSERT_EQ(GNI_Config(&h, 19, &out), 0);
            HspRequest tone;
            memset(&tone, 0, sizeof tone);
            tone.mode = 3;
            tone.tone = HspToneValues{3000, 0, uint16_t(400 + 20 * i), 0, 5000, 0};
            ASSERT_EQ(GNI_Start(&h, &tone), 0);
        }
        EXPECT_TRUE(vbtest::WaitFor([] {
            vbclock_manual_advance(10);
            for (const Transport &t : g_tl)
                if (t.sounded < 5)
                    return false;
            return true;
        })) << "not every channel sounded";
        // Channels 2 to 16 on one data mover, 17 to 31 on the other.
        std::set<pthread_t> first, second;
        for (int i = 0; i < kChannels; i++)
            (i < kChannels / 2 ? first : second).insert(g_tl[i].thread.load());
        EXPECT_EQ(first.size(), 1u);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_NE(*first.begin(), *second.begin());

        // Capture of both directions on channel 2 (unit 0), in a directory
        // of our own: the board's stop closes the files with every frame
        // written in them.
        char dir[] = "/tmp/nhsp_capture_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        GniHandle h = {};
        ASSERT_EQ(GNI_Fetch(2, &h), 0);
        HspRequest debug;
        memset(&debug, 0, sizeof debug);
        debug.words[0] = 3;
        ASSERT_EQ(GNI_Config(&h, 24, &debug), 0);
        int before = g_tl[0].sounded;
        EXPECT_TRUE(vbtest::WaitFor([&] {
            vbclock_manual_advance(10);
            return g_tl[0].sounded >= before + 20;
        }));
        VirtBoardStop(&p);
        int frames = g_tl[0].sounded - before;
        struct stat in = {}, out = {};
        ASSERT_EQ(stat("Incoming000.pcm", &in), 0);
        ASSERT_EQ(stat("Outgoing000.pcm", &out), 0);
        // 80 samples of 16 bits a frame; the frame the command arrived in
        // may or may not be in the file.
        EXPECT_GE(out.st_size, (frames - 1) * 160);
        EXPECT_EQ(out.st_size % 160, 0);
        EXPECT_GE(in.st_size, (frames - 1) * 160);
        EXPECT_EQ(in.st_size % 160, 0);
        // Nothing of this process holds them open any longer.
        char link[4096];
        std::vector<std::string> open;
        for (int fd = 0; fd < 1024; fd++) {
            std::string path = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, size_t(n)).find(dir) != std::string::npos)
                open.push_back(std::string(link, size_t(n)));
        }
        EXPECT_TRUE(open.empty()) << open.front();
        unlink("Incoming000.pcm");
        unlink("Outgoing000.pcm");
        EXPECT_EQ(chdir("/"), 0);
        rmdir(dir);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
