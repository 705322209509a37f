// Configuration: the buffering mode word (bit 0 set = memory mode, clear =
// file mode); main buffer size and count live with the message intake.
#ifndef KOBU_CONTROL_CONFIG_H
#define KOBU_CONTROL_CONFIG_H

#include <cstdint>

namespace kobu {

extern uint32_t bufferingMode;  // 0 at load

inline bool MemoryMode() { return (bufferingMode & 1u) != 0; }

}  // namespace kobu

#endif
