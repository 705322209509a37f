// mailbox_layout.h - where the delivery tests' simulated target keeps its mailbox and buffers.
#ifndef KOBU_TESTS_PROTOCOL_MAILBOX_LAYOUT_H
#define KOBU_TESTS_PROTOCOL_MAILBOX_LAYOUT_H

#include <cstdint>

namespace mailbox_layout {

constexpr uint32_t kMsgPtr = 0x40;         // the mailbox's message pointer word
constexpr uint32_t kFlag = 0x44;           // its flag word
constexpr uint32_t kChanWord = 0x48;       // its channel word
constexpr uint32_t kSlot = 0x1000;         // where the target's message lies
constexpr uint32_t kChannel = 0x100;       // the channel the tests use
constexpr uint32_t kTargetBuffer = 0x2000;  // the target's read buffer

}  // namespace mailbox_layout

#endif
