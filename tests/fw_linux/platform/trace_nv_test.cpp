// The trace configuration file and logs, and the parameter file, on fixture
// files: what each file makes of the settings, the log files it opens, the
// lines written to them and their rotation; parameter records with their
// CRC, damaged and cut files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "mm.h"
#include "qzxlog.h"
#include "vbtest_support.h"

namespace {

std::string fixture(const char *name) { return std::string(TRACE_NV_DATA_DIR) + "/" + name; }

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A firmware directory of the test's own, ending with its separator.
class TraceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vbtraceXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        qzxlog_Reset(5, 10);
    }
    void TearDown() override
    {
        qzxlog_Reset(5, 10);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(TraceFile, TwoRotatingFilesOfTheSmallestSizeWithoutTimeStamps)
{
    int rc = 0;
    std::string err = vbtest::CaptureStderr([&] { rc = qzxlog_parseConfigFile(fixture("trace_rotate.cfg").c_str(), dir_.c_str()); });
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("WARNING: Specified Maximum Logfile Size Too Small (500) - Setting to 1024\n"), std::string::npos)
        << err;
    const QzxModuleSettings *m = qzxlog_Module();
    EXPECT_EQ(m->maxSize, 1024);
    EXPECT_EQ(m->fileCount, 2u);
    EXPECT_EQ(m->timestamps, 0u);
    EXPECT_EQ(m->fileMode, 2u);
    EXPECT_EQ(qzxlog_parseConfigFile(fixture("trace_rotate.cfg").c_str(), dir_.c_str()), -1) << "read twice";

    const std::string first = dir_ + "trace_m05_0.txt", second = dir_ + "trace_m05_1.txt";
    ASSERT_TRUE(exists(first));
    EXPECT_FALSE(exists(second));
    qzxlog_trace(0x1, 5, "line %d\n", 0);
    EXPECT_EQ(slurp(first), "UDPTL_RX  [5,-1] DEBUG: line 0\n");
    qzxlog_trace(0x40, 6, "too detailed");  // TRACE above DEBUG
    qzxlog_trace(0x2, 1, "not enabled");    // UDPTL_TX is not in the mask
    qzxlog_tracechannel(3, 0x40, 2, "chan"); // ALL mode: the module-wide file
    EXPECT_EQ(slurp(first), "UDPTL_RX  [5,-1] DEBUG: line 0\nRTPD_RX   [5,3] ERROR: chan\n");

    // Past 1024 - 100 bytes the next file takes over, announced in the
    // first; after the last file the first starts again, emptied.
    for (int i = 1; i < 40; i++)
        qzxlog_trace(0x1, 4, "line %d", i);
    ASSERT_TRUE(exists(second));
    std::string a = slurp(first);
    EXPECT_LE(a.size(), 1024u);
    EXPECT_NE(a.find("*** Maximum trace file size reached, continuing trace to next file ***\n"), std::string::npos);
    EXPECT_EQ(slurp(second).rfind("UDPTL_RX  [5,-1] INFO: line ", 0), 0u);
    for (int i = 40; i < 80; i++)
        qzxlog_trace(0x1, 4, "line %d", i);
    std::string again = slurp(first);
    EXPECT_LT(again.size(), a.size());
    EXPECT_EQ(again.find("line 1\n"), std::string::npos) << "the first file was not emptied";
}

// A log named outside the board's folder: the files the board creates
// rotate as in its folder (the first, its own, emptied when its turn comes
// again); a file that was there before is written after its contents and,
// at the size limit, never written over.
TEST_F(TraceFile, LogsOutsideTheBoardsFolderAreEmptiedOnlyWhenTheBoardMadeThem)
{
    ASSERT_EQ(mkdir((dir_ + "logs").c_str(), 0700), 0);
    auto config = [&](const std::string &debugLine) {
        const std::string path = dir_ + "outside.cfg";
        std::ofstream(path) << debugLine << "\nDEBUG_OPTIONS 0x41 DEBUG ALL\n";
        EXPECT_EQ(chmod(path.c_str(), 0644), 0);
        return path;
    };
    int rc = 0;
    std::string err = vbtest::CaptureStderr(
        [&] { rc = qzxlog_parseConfigFile(config("DEBUG \"" + dir_ + "logs/trace.txt\" 500 2 0").c_str(), dir_.c_str()); });
    ASSERT_EQ(rc, 0) << err;
    const std::string first = dir_ + "logs/trace_m05_0.txt", second = dir_ + "logs/trace_m05_1.txt";
    for (int i = 0; i < 40; i++)
        qzxlog_trace(0x1, 4, "line %d", i);
    ASSERT_TRUE(exists(second));
    const std::string a = slurp(first);
    for (int i = 40; i < 80; i++)
        qzxlog_trace(0x1, 4, "line %d", i);
    EXPECT_LT(slurp(first).size(), a.size());
    EXPECT_EQ(slurp(first).find("line 1\n"), std::string::npos) << "the board's own first file was not emptied";

    qzxlog_Reset(5, 10);
    const std::string kept = dir_ + "logs/kept_m05.txt";
    std::ofstream(kept) << "precious\n";
    err = vbtest::CaptureStderr(
        [&] { rc = qzxlog_parseConfigFile(config("DEBUG \"" + dir_ + "logs/kept.txt\" 1024 1 0").c_str(), dir_.c_str()); });
    ASSERT_EQ(rc, 0) << err;
    for (int i = 0; i < 80; i++)
        qzxlog_trace(0x1, 4, "line %d", i);
    const std::string got = slurp(kept);
    EXPECT_EQ(got.rfind("precious\nUDPTL_RX  [5,-1] INFO: line 0\n", 0), 0u) << got;
    EXPECT_NE(got.find("*** Maximum trace file size reached, trace ends ***\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("line 79"), std::string::npos) << "written on past its limit";
}

// The configured size and count bound rotating logs outside the board's
// folder across board runs: the second run finds the first run's files,
// which are no longer its own (written after their contents, never
// emptied). No file ever grows above its limit, whatever the run, the
// line lengths or the time stamps; the second run's lines go only where
// they fit.
TEST_F(TraceFile, RotatingLogsOutsideTheBoardsFolderStayWithinTheirLimitAcrossRuns)
{
    ASSERT_EQ(mkdir((dir_ + "logs").c_str(), 0700), 0);
    const std::string cfg = dir_ + "rotate.cfg";
    const struct {
        const char *name;
        int files;
        int stamps;
        size_t text; // characters of each traced text
    } rows[] = {
        {"two files", 2, 0, 10},
        {"three files", 3, 0, 10},
        {"three files with time stamps", 3, 1, 10},
        {"two files, lines longer than a file", 2, 1, 1500},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string stem = dir_ + "logs/" + std::to_string(row.files) + "_" + std::to_string(row.stamps) + "_" +
                                 std::to_string(row.text);
        std::ofstream(cfg) << "DEBUG \"" << stem << ".txt\" 1024 " << row.files << " " << row.stamps
                           << "\nDEBUG_OPTIONS 0x41 DEBUG ALL\n";
        ASSERT_EQ(chmod(cfg.c_str(), 0644), 0);
        const std::string text(row.text, 'x');
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run == 0 ? "first run" : "second run");
            qzxlog_Reset(5, 10);
            int rc = 0;
            std::string err = vbtest::CaptureStderr([&] { rc = qzxlog_parseConfigFile(cfg.c_str(), dir_.c_str()); });
            ASSERT_EQ(rc, 0) << err;
            for (int i = 0; i < 2000; i++)
                qzxlog_trace(0x1, 4, "%s %d", text.c_str(), i);
            for (int f = 0; f < row.files; f++) {
                const std::string name = stem + "_m05_" + std::to_string(f) + ".txt";
                ASSERT_TRUE(exists(name)) << name;
                const std::string got = slurp(name);
                EXPECT_LE(got.size(), 1024u) << name;
                EXPECT_EQ(got.empty() ? '\n' : got.back(), '\n') << name << " ends inside a line";
            }
        }
    }
    qzxlog_Reset(5, 10);
}

TEST_F(TraceFile, OneFilePerListedChannelInTheBoardsOwnSection)
{
    std::string err;
    int rc = 0;
    err = vbtest::CaptureStderr([&] { rc = qzxlog_parseConfigFile(fixture("trace_channels.cfg").c_str(), dir_.c_str()); });
    ASSERT_EQ(rc, 0) << err;
    const QzxModuleSettings *m = qzxlog_Module();
    EXPECT_EQ(m->fileMode, 1u);
    EXPECT_LT(m->maxSize, 0);
    // Channels 2 to 4 and 7 of a 10-channel board; 1 and 12 are outside
    // 2 to 11 and get no record.
    for (int c : {2, 3, 4, 7}) {
        QzxChannelSettings *r = qzxlog_ChannelRecord(c);
        ASSERT_NE(r, nullptr) << c;
        EXPECT_EQ(r->mask, 0x41u);
        EXPECT_EQ(r->level[0], 5u);
        EXPECT_EQ(r->level[6], 5u);
        char name[64];
        snprintf(name, sizeof name, "chan_m05c%03d.log", c);
        EXPECT_TRUE(exists(dir_ + name)) << name;
    }
    for (int c : {1, 5, 6, 8, 11, 12})
        EXPECT_EQ(qzxlog_ChannelRecord(c), nullptr) << c;
    EXPECT_FALSE(exists(dir_ + "other_m03.log"));
    EXPECT_FALSE(exists(dir_ + "never_m06.log"));

    // With time stamps, on the channel's own file only.
    qzxlog_tracechannel(3, 0x40, 3, "jitter %u ms\n", 40u);
    qzxlog_tracechannel(5, 0x40, 3, "no record");
    std::string line = slurp(dir_ + "chan_m05c003.log");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d\d RTPD_RX   \[5,3\] WARN: jitter 40 ms\n)")))
        << line;
    EXPECT_EQ(slurp(dir_ + "chan_m05c002.log"), "");
}

TEST_F(TraceFile, AModuleAtWarnKeepsErrorsAndDropsDebugLines)
{
    ASSERT_EQ(qzxlog_parseConfigFile(fixture("trace_levels.cfg").c_str(), dir_.c_str()), 0);
    qzxlog_trace(0x800, 5, "debug line");
    qzxlog_trace(0x800, 2, "error line");
    qzxlog_trace(0x800, 7, "no such level");
    qzxlog_trace(0x1000, 1, "no such module");
    std::string text = slurp(dir_ + "levels_m05.log");
    EXPECT_EQ(text.find("debug line"), std::string::npos);
    EXPECT_NE(text.find(" IPUTIL    [5,-1] ERROR: error line\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(TraceFile, ABadLevelLeavesTheFileUnreadForAnother)
{
    int rc = 0;
    std::string err = vbtest::CaptureStderr([&] { rc = qzxlog_parseConfigFile(fixture("trace_bad_level.cfg").c_str(), dir_.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("ERROR: Invalid syntax for 'debug_options' keyword - Invalid <debug_level> setting: \"LOUD\"\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(qzxlog_Initialized(), 0);
    EXPECT_FALSE(exists(dir_ + "bad_m05.log"));
    EXPECT_EQ(qzxlog_parseConfigFile(fixture("trace_levels.cfg").c_str(), dir_.c_str()), 0);
    EXPECT_EQ(qzxlog_Initialized(), 1);
}

// ---- parameter file ----

class ParameterFile : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (file_)
            fclose(file_);
        NV_SetFile(nullptr);
    }
    // A copy of a fixture (or empty) opened for reading and writing.
    FILE *open_copy(const std::string &bytes)
    {
        file_ = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), file_);
        rewind(file_);
        NV_SetFile(file_);
        return file_;
    }
    FILE *file_ = nullptr;
};

TEST_F(ParameterFile, WithoutAFileEveryCallAnswersOneAndTheRecordStays)
{
    NV_SetFile(nullptr);
    uint8_t rec[NV_NETWORK_RECORD_SIZE];
    memset(rec, 0x5A, sizeof rec);
    EXPECT_EQ(NV_Read(0, NV_KEY_NETWORK, rec, sizeof rec, 1), 1);
    EXPECT_EQ(NV_Write(0, NV_KEY_NETWORK, rec, sizeof rec, 1), 1);
    for (uint8_t b : rec)
        ASSERT_EQ(b, 0x5A);
}

TEST_F(ParameterFile, TheNetworkRecordFixtureReadsBackWithItsCrc)
{
    open_copy(slurp(fixture("nvram_network.dat")));
    uint8_t rec[NV_NETWORK_RECORD_SIZE] = {};
    ASSERT_EQ(NV_Read(0, NV_KEY_NETWORK, rec, sizeof rec, 1), 0);
    uint32_t local, mask;
    memcpy(&local, rec + 4, 4);
    memcpy(&mask, rec + 8, 4);
    EXPECT_EQ(local, 0x0A00000Au);
    EXPECT_EQ(mask, 0x00FFFFFFu);
    EXPECT_EQ(rec[4 + 16], 2); // family
}

TEST_F(ParameterFile, AWrittenRecordCarriesTheHdlcCrcAndADamagedOneIsRefused)
{
    uint8_t rec[NV_NETWORK_RECORD_SIZE];
    for (size_t i = 0; i < sizeof rec; i++)
        rec[i] = uint8_t(i * 7);
    open_copy("");
    ASSERT_EQ(NV_Write(0, NV_KEY_NETWORK, rec, sizeof rec, 1), 0);
    std::string written(sizeof rec, '\0');
    rewind(file_);
    ASSERT_EQ(fread(&written[0], 1, written.size(), file_), written.size());
    uint32_t word;
    memcpy(&word, written.data(), 4);
    EXPECT_EQ(word, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(written.data()) + 4, 80)));
    fclose(file_);
    file_ = nullptr;

    for (size_t at : {size_t(4), size_t(40), size_t(83)}) {
        std::string damaged = written;
        damaged[at] = char(damaged[at] ^ 0x01);
        open_copy(damaged);
        uint8_t back[NV_NETWORK_RECORD_SIZE];
        EXPECT_EQ(NV_Read(0, NV_KEY_NETWORK, back, sizeof back, 1), 1) << "byte " << at;
        rewind(file_);
        EXPECT_EQ(NV_Read(0, NV_KEY_NETWORK, back, sizeof back, 0), 0) << "without the CRC check";
        fclose(file_);
        file_ = nullptr;
    }
    open_copy(written.substr(0, 50));
    uint8_t back[NV_NETWORK_RECORD_SIZE];
    EXPECT_EQ(NV_Read(0, NV_KEY_NETWORK, back, sizeof back, 1), 1) << "a file shorter than the record";
}

// The debug sink on its error-stream and trace-log targets.
TEST_F(TraceFile, DebugOutputByTarget)
{
    uint32_t saved = Util_DebugTarget();
    Util_DebugTargetSet(1);
    std::string err = vbtest::CaptureStderr([] {
        Util_DebugOutput("socket %d bound", 7);
        Util_DebugOutput("socket %d closed\n", 7);
    });
    EXPECT_EQ(err, "socket 7 bound\nsocket 7 closed\n");

    // Target 4: a trace line of IPUTIL at IP_DebugLevel, newline removed.
    ASSERT_EQ(qzxlog_parseConfigFile(fixture("trace_levels.cfg").c_str(), dir_.c_str()), 0);
    Util_DebugTargetSet(4);
    IP_DebugLevel = 2;
    Util_DebugOutput("arp %s\n", "timeout");
    IP_DebugLevel = 5; // DEBUG is above the module's WARN: not written
    Util_DebugOutput("arp %s\n", "retry");
    std::string text = slurp(dir_ + "levels_m05.log");
    EXPECT_NE(text.find(" IPUTIL    [5,-1] ERROR: arp timeout\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("retry"), std::string::npos);
    Util_DebugTargetSet(saved);
}

// ---- memory pools ----

TEST(MemoryPools, SizesFixedPoolsAndAlignment)
{
    EXPECT_EQ(MM_GetSize(1), 0xE00000u);
    EXPECT_EQ(MM_GetSize(3), 0xE00000u);
    EXPECT_EQ(MM_GetSize(9), 0x80u);
    EXPECT_EQ(MM_GetSize(7), 0u);
    EXPECT_EQ(MM_GetChunk(8, 100, 16), nullptr) << "a fixed pool hands out no chunk";
    EXPECT_EQ(MM_GetChunk(7, 100, 16), nullptr) << "no pool 7";
    for (uint32_t align : {1u, 32u, 256u, 8192u}) {
        void *p = MM_GetChunk(4, 1000, align);
        ASSERT_NE(p, nullptr) << align;
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        EXPECT_EQ(a % (align > 4096 ? align : 4096), 0u) << align;
        memset(p, 0xA5, 1000); // the whole length is usable
    }
    EXPECT_EQ(MM_WhereIsChunk(3), 0u) << "not a fixed pool";
    EXPECT_EQ(MM_WhereIsChunk(7), 0u);
}

} // namespace
