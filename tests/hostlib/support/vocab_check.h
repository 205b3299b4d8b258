// A facility's constants against the names the packet pretty-printer prints
// for it: every constant names its slot, and every named slot of the
// printer has its constant. Header only, for the facilities' vocabulary
// tests.
#ifndef PYRN_TESTS_VOCAB_CHECK_H
#define PYRN_TESTS_VOCAB_CHECK_H

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pyrn::testing {

// One list of a facility: our constants by number, the printer's names.
struct VocabKind {
    const char *what;
    std::map<int, std::string> ours;
    const char *const *printer;
    int slots;
    int want_slots;
};

inline void ExpectVocabularyAgrees(const VocabKind &k)
{
    ASSERT_EQ(k.slots, k.want_slots) << k.what;
    for (int i = 0; i < k.slots; ++i) {
        const char *printed = k.printer[i];
        const auto it = k.ours.find(i);
        const bool named = printed != nullptr && printed[0] != '\0';
        if (it == k.ours.end()) {
            EXPECT_FALSE(named) << k.what << " " << i << " is printed as " << printed << " but has no constant";
            continue;
        }
        ASSERT_TRUE(named) << k.what << " " << i << " (" << it->second << ") has no printed name";
        EXPECT_EQ(it->second, printed) << k.what << " " << i;
    }
}

}  // namespace pyrn::testing

#endif
