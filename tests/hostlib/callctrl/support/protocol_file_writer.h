// Protocol parameter files for tests: the 12-byte header (signature
// 0x3C4D, header size 12, data size, kind, checksum) and the data block.
// Kinds 0 and 7 (CAS, analog) hold 164 bytes, kind 5 (R2) 168.
#ifndef PYRN_TESTS_PROTOCOL_FILE_WRITER_H
#define PYRN_TESTS_PROTOCOL_FILE_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pyrn::testing {

// The checksum as the format defines it, worked out independently of the
// reader: the sum of the bytes taken as signed 8-bit values, modulo 2^16.
inline uint16_t ProtocolSum(const std::vector<uint8_t> &data)
{
    long sum = 0;
    for (uint8_t b : data)
        sum += b >= 0x80 ? int(b) - 256 : int(b);
    return uint16_t(((sum % 65536) + 65536) % 65536);
}

// Writes the file; checksum -1 = the right one.
inline bool WriteProtocolFile(const std::string &path, uint16_t kind, const std::vector<uint8_t> &data,
                              int checksum = -1)
{
    const uint16_t cs = checksum >= 0 ? uint16_t(checksum) : ProtocolSum(data);
    std::vector<uint8_t> f = {0x4D, 0x3C, 12, 0, 0, 0, uint8_t(data.size()), uint8_t(data.size() >> 8),
                              uint8_t(kind), uint8_t(kind >> 8), uint8_t(cs), uint8_t(cs >> 8)};
    f.insert(f.end(), data.begin(), data.end());
    FILE *o = std::fopen(path.c_str(), "wb");
    if (o == nullptr)
        return false;
    const bool ok = std::fwrite(f.data(), 1, f.size(), o) == f.size();
    return std::fclose(o) == 0 && ok;
}

// A CAS block (kind 0 or 7): 164 bytes of `fill` with the signalling type
// at offset 72.
inline std::vector<uint8_t> CasBlock(uint8_t signalling_type, uint8_t fill = 0x11)
{
    std::vector<uint8_t> b(164, fill);
    b[72] = signalling_type;
    return b;
}

}  // namespace pyrn::testing

#endif
