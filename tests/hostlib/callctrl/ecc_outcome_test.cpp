// Outcomes of a call as final call-progress codes: clearing causes (one
// table, checked against the Q.850 cause classes) and call-progress
// results of the board's detector.
#include <gtest/gtest.h>

#include "ecc_client.h"

namespace {

// The causes with an outcome of their own, then causes that map by class.
struct CauseCase {
    unsigned cause;
    int fcp;
};
const CauseCase kCauses[] = {
    {1, 329},   {2, 331},   {3, 331},  {6, 330},   {7, 308},   {16, 325},  {17, 301}, {18, 325},
    {19, 325},  {21, 327},  {22, 327}, {26, 325},  {27, 327},  {28, 329},  {29, 327}, {44, 349},
    // by class
    {0, 301},   {31, 301},  {34, 330}, {38, 330},  {47, 330},  {57, 331},  {63, 331}, {65, 329},
    {79, 329},  {81, 327},  {95, 327}, {96, 330},  {111, 330}, {127, 327}, {102, 330},
};

TEST(CauseToFcp, ListedCausesThenTheirClass)
{
    for (const CauseCase &c : kCauses)
        EXPECT_EQ(MapIsdnCauseCodeToFCPval(c.cause), c.fcp) << "cause " << c.cause;
}

// Every cause without a row of its own maps as its Q.850 class does: the
// class is the three bits above the four lowest, and the outcome of a
// class follows what the network says of it.
TEST(CauseToFcp, EveryUnlistedCauseFollowsItsQ850Class)
{
    const unsigned listed[] = {1, 2, 3, 6, 7, 16, 17, 18, 19, 21, 22, 26, 27, 28, 29, 44};
    // Q.850 §2.2.5: 000/001 normal event, 010 resource unavailable, 011
    // service not available, 100 not implemented, 101 invalid message,
    // 110 protocol error, 111 interworking.
    const int by_class[8] = {301, 301, 330, 331, 329, 327, 330, 327};
    for (unsigned cause = 0; cause < 128; ++cause) {
        bool is_listed = false;
        for (unsigned l : listed)
            is_listed = is_listed || l == cause;
        if (!is_listed) {
            EXPECT_EQ(MapIsdnCauseCodeToFCPval(cause), by_class[cause / 16]) << "cause " << cause;
        }
    }
    // The cause octet's extension bit plays no part: 0x80 + 17 is a class 0
    // event of its own value, never user busy.
    EXPECT_EQ(MapIsdnCauseCodeToFCPval(0x80 + 17), 301);
    EXPECT_EQ(MapIsdnCauseCodeToFCPval(1004), by_class[(1004 >> 4) & 7]);
}

TEST(CpResultToFcp, TableOfResults)
{
    const struct {
        int result, fcp;
    } cases[] = {{0, 328},  {30, 317}, {31, 324}, {32, 318}, {33, 325}, {34, 301}, {35, 325}, {36, 340},
                 {37, 316}, {38, 332}, {39, 339}, {40, 327}, {41, 329}, {42, 330}, {43, 331}, {44, 325},
                 {45, 302}, {46, 333}, {47, 334}, {48, 304}, {49, 305}, {50, 306}, {51, 303}, {52, 328},
                 {1, 340},  {29, 340}, {53, 340}, {76, 340}, {-1, 340}};
    for (const auto &c : cases)
        EXPECT_EQ(MapCPresultToFCPval(c.result), c.fcp) << "result " << c.result;
}

}  // namespace
