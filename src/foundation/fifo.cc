// Fifo: the queue headers; queueing itself is inline in fifo.h.
#include "foundation/fifo.h"

#include "platform/platform.h"

namespace kobu {

Fifo *FifoCreate() { return static_cast<Fifo *>(AllocateZero(sizeof(Fifo))); }

void FifoDestroy(Fifo *queue) { Release(queue); }

}  // namespace kobu
