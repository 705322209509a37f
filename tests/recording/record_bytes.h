// record_bytes.h - record-file bytes and error codes for the recording tests.
#ifndef KOBU_TESTS_RECORDING_RECORD_BYTES_H
#define KOBU_TESTS_RECORDING_RECORD_BYTES_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <initializer_list>
#include <vector>

#include "control/errors.h"
#include "protocol/byte_order.h"
#include "recording/record_file.h"

namespace kobu {
namespace record_bytes {

using Bytes = std::vector<uint8_t>;

inline void QuietAlert(const char *, const char *, void *) {}

// The codes of every reason waiting in the error queue, oldest first.
inline std::vector<uint32_t> DrainErrorCodes() {
    std::vector<uint32_t> codes;
    while (const char *text = TakeErrorMessage(kAllCategories)) {
        for (uint32_t code = 0; code < 20; ++code) {
            if (std::strcmp(text, ErrorMessage(code)) == 0) {
                codes.push_back(code);
                break;
            }
        }
    }
    return codes;
}

// A message of length bytes (its header's count) filled with fill; a count
// below 8 still gets the whole 8-byte header, so the file holds a header
// that lies.
inline Bytes Message(uint16_t length, uint16_t ProcID, uint32_t address, uint8_t fill) {
    Bytes m(length < 8 ? 8 : length, fill);
    StoreU16(m.data(), length);
    StoreU16(m.data() + 2, ProcID);
    StoreU32(m.data() + 4, address);
    return m;
}

inline const Bytes kVersionWord = {2, 0, 0, 0};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The bytes of the file at path (none when it cannot be read).
inline Bytes Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file at path hold exactly bytes.
inline void Put(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends one message to the open record file; WriteRecordFile's result.
inline int32_t Write(const Bytes &m) { return WriteRecordFile(m.data(), static_cast<uint32_t>(m.size())); }

} // namespace record_bytes
} // namespace kobu

#endif
