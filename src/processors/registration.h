// Emulator driver registration: the RegistrationRecord forms, CpuId decoding,
// the byte-order rule, the per-family parameter table with the Wendra
// override, and KOBU_Register / KOBU_Unregister.
#ifndef KOBU_PROCESSORS_REGISTRATION_H
#define KOBU_PROCESSORS_REGISTRATION_H

#include <cstdint>

#include "kobu.h"

namespace kobu {

constexpr uint32_t kFamilyCount = 5;
constexpr uint32_t kDriverTypeCount = 3;

const char *FamilyName(uint32_t ProcType);    // "Unknown" outside 0..4
const char *DriverTypeName(uint32_t DvrType); // "Unknown" outside 0..2
const char *EndianName(uint32_t Endian);      // "Little", "Big", else "Unknown"

// Stores the parameters of inst->ProcType (words 13..26), forcing Endian for
// Kelvo and Tuvik, then applies the Wendra override when DvrType is 1.
void ApplyFamilyParameters(ProcInstance *inst);

}  // namespace kobu

#endif
