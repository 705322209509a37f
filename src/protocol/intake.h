// Message intake: MessageTokens lent to the driver for one message each, the
// MainBufferPool they come from, and the rewriting of each family's raw header
// into the MessageHeader before the message is handed on.
#ifndef KOBU_PROTOCOL_INTAKE_H
#define KOBU_PROTOCOL_INTAKE_H

#include <cstdint>

#include "foundation/list.h"
#include "kobu.h"

struct MessageToken {
    uint32_t capacity;  // bytes of buffer: mainBufferSize when the token was made
    uint32_t expected;  // msize, plus 4 with the Kelvo reserve
    uint32_t received;  // bytes held in buffer, the reserve included
    uint8_t *writePtr;  // where the next received bytes go
    uint8_t *buffer;    // the main buffer, owned by the token
    uint8_t lent;       // 1 from Start_Message's handing it out until it is closed or discarded
    MessageToken *nextRetired;  // next record in RetiredTokens, once destroyed
};

namespace kobu {

extern uint32_t mainBufferSize;     // 1024 at load; multiple of 4, at least 1024
extern uint32_t mainBufferCount;    // 4 at load; at least 4
extern uint8_t poolRebuildPending;  // set at load and by configuration changes
extern uint8_t intakeStarted;       // set by the first Start_Message; cleared by a target reset
extern List *MainBufferPool;        // clear tokens, FIFO; wraps set

// Token records are never freed while the library is loaded: a destroyed
// token keeps its record (lent 0, no buffer) here for the next
// CreateMessageToken, so a token the driver passes in out of turn is always a
// record the intake can read and refuse.
extern MessageToken *RetiredTokens;

bool RebuildMainBufferPool();
MessageToken *CreateMessageToken(uint32_t size);
void DestroyMessageToken(MessageToken *tok);
MessageToken *TakeMessageToken();
void ReturnMessageToken(MessageToken *tok);

}  // namespace kobu

#endif
