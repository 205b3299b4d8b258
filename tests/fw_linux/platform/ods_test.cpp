// The object directory: return codes, names cut to 12 characters, order
// after a delete, pointer-sized values, purge on re-attach, listings.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

#include "fwutil.h"
#include "ods.h"
#include "vbtest_support.h"

namespace {

// Drives the object directory through its path calls and judges it by return codes, by the value a
// lookup hands back and by the text of its listings. SetUp runs ODS_Init before each test, and
// each test then makes the directories it needs, since an entry can only be created below an
// existing one. Each entry has a type, which lookup, store and delete must name correctly;
// ODS_symtab is the type of a directory.
class Ods : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ODS_Init(-100), 0); }
};

// Its address is stored as a value and later called, so the result 42 shows that the pointer came
// back intact.
int answer() { return 42; }

TEST_F(Ods, ReturnCodes)
{
    ASSERT_EQ(ODS_Mkdir("/ADMIN", 8), 0);
    ASSERT_EQ(ODS_Mkdir("/VCD", 16), 0);
    ASSERT_EQ(ODS_Create("/VCD/DevDriver", ODS_int, 1), 0);
    ASSERT_EQ(ODS_Create("/ADMIN/MsgQ", ODS_queue, 0x80000003u), 0);
    uintptr_t v = 0;
    // A null path or one without a leading slash is a bad path, and one that ends in a slash has
    // an empty name. A missing last name is NOTFOUND, while a parent that is missing or is no
    // directory is NODIR.
    struct Case {
        const char *path;
        int type;
        int want;
    } lookups[] = {
        {"ADMIN/MsgQ", ODS_queue, ODS_BADPATH},
        {nullptr, ODS_queue, ODS_BADPATH},
        {"/ADMIN/Nothing", ODS_queue, ODS_NOTFOUND},
        {"/NOPE/Anything", ODS_queue, ODS_NODIR},
        {"/VCD/DevDriver/x", ODS_int, ODS_NODIR},
        {"/VCD/DevDriver", ODS_function, ODS_WRONGTYPE},
        {"/", ODS_int, ODS_EMPTYPATH},
        {"/VCD/", ODS_int, ODS_EMPTYPATH},
        {"/VCD/DevDriver", ODS_int, 0},
    };
    for (const Case &c : lookups)
        EXPECT_EQ(ODS_Lookup(c.path, c.type, &v), c.want) << (c.path ? c.path : "(null)");
    // The successful row is the last one, so v holds the value it delivered.
    EXPECT_EQ(v, 1u);

    EXPECT_EQ(ODS_Mkdir("/ADMIN", 8), 0);            // exists: nothing changes
    EXPECT_EQ(ODS_Mkdir("/ADMIN/MsgQ", 4), ODS_WRONGTYPE);
    EXPECT_EQ(ODS_Mkdir("/NOPE/dir", 4), ODS_NODIR);
    // Create never replaces an existing entry. Changing the value takes ODS_Store with the
    // matching type, as below.
    EXPECT_EQ(ODS_Create("/VCD/DevDriver", ODS_int, 2), ODS_EXISTS);
    EXPECT_EQ(ODS_Create("/NOPE/x", ODS_int, 2), ODS_NODIR);
    EXPECT_EQ(ODS_Create("/", ODS_int, 2), ODS_EMPTYPATH);
    EXPECT_EQ(ODS_Store("/VCD/DevDriver", ODS_queue, 2), ODS_WRONGTYPE);
    EXPECT_EQ(ODS_Store("/VCD/DevDriver", ODS_int, 2), 0);
    EXPECT_EQ(ODS_Lookup("/VCD/DevDriver", ODS_int, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(ODS_Delete("/VCD/DevDriver", ODS_queue), ODS_WRONGTYPE);
    EXPECT_EQ(ODS_Delete("ADMIN", ODS_symtab), ODS_BADPATH);
    EXPECT_EQ(ODS_Delete("/VCD/None", ODS_int), ODS_NOTFOUND);
}

TEST_F(Ods, FullDirectory)
{
    ASSERT_EQ(ODS_Mkdir("/FOUR", 4), 0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(ODS_Create(("/FOUR/e" + std::to_string(i)).c_str(), ODS_int, i), 0);
    EXPECT_EQ(ODS_Create("/FOUR/e4", ODS_int, 4), ODS_FULL);
    // A subdirectory takes a slot in its parent just as a value does, so a full directory refuses
    // both.
    EXPECT_EQ(ODS_Mkdir("/FOUR/sub", 4), ODS_FULL);
}

TEST_F(Ods, LongNamesAreCutToTwelveCharacters)
{
    ASSERT_EQ(ODS_Mkdir("/D", 4), 0);
    // The name is kept as ABCDEFGHIJKL. Paths given to later calls are cut the same way, so longer
    // names that share these 12 characters mean the same entry.
    ASSERT_EQ(ODS_Create("/D/ABCDEFGHIJKLMNO", ODS_int, 15), 0); // 15 characters
    uintptr_t v = 0;
    EXPECT_EQ(ODS_Lookup("/D/ABCDEFGHIJKLMNO", ODS_int, &v), 0);
    EXPECT_EQ(v, 15u);
    v = 0;
    EXPECT_EQ(ODS_Lookup("/D/ABCDEFGHIJKL", ODS_int, &v), 0);
    EXPECT_EQ(v, 15u);
    EXPECT_EQ(ODS_Lookup("/D/ABCDEFGHIJKLxyz", ODS_int, &v), 0); // the same 12
    // Eleven characters do not match: the cut names are compared whole, not as prefixes.
    EXPECT_EQ(ODS_Lookup("/D/ABCDEFGHIJK", ODS_int, &v), ODS_NOTFOUND);
    EXPECT_EQ(ODS_Create("/D/ABCDEFGHIJKLMNOP", ODS_int, 16), ODS_EXISTS);
}

TEST_F(Ods, DeleteKeepsTheOthersInOrder)
{
    ASSERT_EQ(ODS_Mkdir("/D", 4), 0);
    // Created as c, a, b but listed by name, so the entry deleted below is the middle one and its
    // neighbours must close up.
    ASSERT_EQ(ODS_Create("/D/c", ODS_int, 3), 0);
    ASSERT_EQ(ODS_Create("/D/a", ODS_int, 1), 0);
    ASSERT_EQ(ODS_Create("/D/b", ODS_int, 2), 0);
    ASSERT_EQ(ODS_Delete("/D/b", ODS_int), 0);
    uintptr_t v = 0;
    EXPECT_EQ(ODS_Lookup("/D/a", ODS_int, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(ODS_Lookup("/D/c", ODS_int, &v), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(ODS_Lookup("/D/b", ODS_int, &v), ODS_NOTFOUND);
    // The listing shows a, then c, and nothing else.
    std::string out = vbtest::CaptureStderr([] { ODS_Anal(); });
    // The blanks around the letter keep the search from hitting an "a" inside some other word of
    // the listing.
    size_t a = out.find("  a            "), c = out.find("  c            "); // padded to 12
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(c, std::string::npos);
    EXPECT_LT(a, c);
    EXPECT_EQ(out.find("  b "), std::string::npos);
    // A directory goes with everything below it.
    ASSERT_EQ(ODS_Mkdir("/D/sub", 4), 0);
    ASSERT_EQ(ODS_Create("/D/sub/x", ODS_int, 9), 0);
    EXPECT_EQ(ODS_Delete("/D/sub", ODS_symtab), 0);
    // The answer is NODIR and not NOTFOUND, because the parent itself has gone.
    EXPECT_EQ(ODS_Lookup("/D/sub/x", ODS_int, &v), ODS_NODIR);
}

TEST_F(Ods, PointersAbove4GiBComeBackWhole)
{
    void *high = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    // A precondition of the test: an address that fits in 32 bits would survive being cut and
    // prove nothing.
    ASSERT_GT(reinterpret_cast<uintptr_t>(high), 0xFFFFFFFFull);
    // This holds for a position-independent executable; one linked at a fixed low address would
    // stop here.
    ASSERT_GT(reinterpret_cast<uintptr_t>(&answer), 0xFFFFFFFFull);
    ASSERT_EQ(ODS_Mkdir("/P", 4), 0);
    ASSERT_EQ(ODS_Create("/P/Heap", ODS_pointer, reinterpret_cast<uintptr_t>(high)), 0);
    ASSERT_EQ(ODS_Create("/P/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&answer)), 0);
    uintptr_t v = 0;
    ASSERT_EQ(ODS_Lookup("/P/Heap", ODS_pointer, &v), 0);
    EXPECT_EQ(reinterpret_cast<void *>(v), high);
    ASSERT_EQ(ODS_Lookup("/P/InitFunc", ODS_function, &v), 0);
    EXPECT_EQ(reinterpret_cast<int (*)()>(v)(), 42);
    // The listing prints the whole address.
    char want[32];
    snprintf(want, sizeof want, "%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(high))); // the board writes hexadecimal in upper case
    std::string out = vbtest::CaptureStderr([] { ODS_Anal(); });
    EXPECT_NE(out.find(want), std::string::npos) << out;
    munmap(high, 4096);
}

TEST_F(Ods, ReattachPurgesAllButPermanentDirectories)
{
    ASSERT_EQ(ODS_Mkdir("/KEEP", -4), 0); // negative size: permanent
    // An entry made in the ordinary way, which survives only because its directory is permanent.
    ASSERT_EQ(ODS_Create("/KEEP/x", ODS_int, 1), 0);
    ASSERT_EQ(ODS_Mkdir("/GONE", 4), 0);
    ASSERT_EQ(ODS_Create("/loose", ODS_int, 2), 0);
    ASSERT_EQ(ODS_Init(100), 0); // a purgeable root is purged
    uintptr_t v = 0;
    EXPECT_EQ(ODS_Lookup("/KEEP/x", ODS_int, &v), 0);
    // Asks for the directory itself, hence the directory type.
    EXPECT_EQ(ODS_Lookup("/GONE", ODS_symtab, &v), ODS_NOTFOUND);
    EXPECT_EQ(ODS_Lookup("/loose", ODS_int, &v), ODS_NOTFOUND);
    // The root is permanent now: a further re-attach keeps everything.
    ASSERT_EQ(ODS_Create("/again", ODS_int, 3), 0);
    ASSERT_EQ(ODS_Init(100), 0);
    EXPECT_EQ(ODS_Lookup("/again", ODS_int, &v), 0);
    EXPECT_TRUE(ODS_AnchorValid());
}

TEST_F(Ods, StaticTablesRunOut)
{
    // While the mode is negative, directories come from a table of 64.
    int made = 0, rc = 0;
    // The limit of 80 lies above the table size, so the loop is meant to end at the break. made is
    // not raised for the failed call and so counts successes: 64 - 1 = 63.
    for (; made < 80; made++) {
        char path[16];
        snprintf(path, sizeof path, "/d%02d", made);
        rc = ODS_Mkdir(path, 1);
        if (rc != 0)
            break;
    }
    EXPECT_EQ(rc, ODS_NOMEM);
    EXPECT_EQ(made, 63); // the root took one
    ODS_Mode(1); // from the heap from now on
    // The same kind of call that just failed now works, with only the mode changed; the loop never
    // reaches this name.
    EXPECT_EQ(ODS_Mkdir("/d99", 1), 0);
}

std::string g_shown;
// Appends, so a message that arrives in several pieces is still compared whole; each case clears
// the text first.
void show(const char *text) { g_shown += text; }

TEST_F(Ods, ShowCommand)
{
    ASSERT_EQ(ODS_Mkdir("/VCD", 4), 0);
    ASSERT_EQ(ODS_Create("/VCD/DevDriver", ODS_int, 1), 0);
    // Sends the command's output to the string until the null at the end of the test takes the
    // function away again.
    dbg_setShow(show);
    struct Case {
        int argc;
        const char *arg;
        const char *want;
    } cases[] = {
        {2, nullptr, "Need to specify tag or 'all'\n"},
        {3, "VCD", "Invalid ODS path for 'VCD'\n"},
        {3, "/VCD/None", "Cannot find ODS entry for '/VCD/None'\n"},
        {3, "/VCD/DevDriver", "Entry for '/VCD/DevDriver' is 00000001 ODS_int\n"},
    };
    for (const Case &c : cases) {
        g_shown.clear();
        // The casts only satisfy the parameter type. These are string literals, so the command
        // must not write to its arguments.
        char *argv[] = {const_cast<char *>("ods"), const_cast<char *>("show"), const_cast<char *>(c.arg)};
        ODS_Show(c.argc, argv);
        EXPECT_EQ(g_shown, c.want);
    }
    dbg_setShow(nullptr);
}

} // namespace
