// The input of a fuzz target read as a stream of steps: single bytes,
// little-endian words, runs of bytes and texts over an alphabet; past the
// end every byte reads as 0 and every run is empty.
#ifndef PYRN_FUZZ_INPUT_H
#define PYRN_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace pyrn::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool more() const { return at_ < n_; }
    uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
    uint16_t word()
    {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    // Up to `max` of the next `count` bytes into out; the number taken.
    size_t bytes(uint8_t *out, size_t max, size_t count)
    {
        size_t n = count < max ? count : max;
        if (n > n_ - at_)
            n = n_ - at_;
        if (n > 0)
            std::memcpy(out, d_ + at_, n);
        at_ += n;
        return n;
    }
    // Up to `count` characters, each byte choosing one of the alphabet's.
    std::string text(size_t count, const char *alphabet)
    {
        const size_t k = std::strlen(alphabet);
        std::string s;
        for (size_t i = 0; i < count && more(); ++i)
            s.push_back(alphabet[byte() % k]);
        return s;
    }

private:
    const uint8_t *d_;
    size_t n_;
    size_t at_ = 0;
};

}  // namespace pyrn::fuzz

#endif
