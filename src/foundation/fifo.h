// Fifo: a first-in first-out queue of records that carry their own link, so
// that queueing takes no node and cannot fail. It holds the queues that every
// host-to-target transfer passes through (an OutputChannel's pending read
// requests, a processor's SendQueue). The queue owns its header only, never
// the records; a record is in at most one queue at a time.
#ifndef KOBU_FOUNDATION_FIFO_H
#define KOBU_FOUNDATION_FIFO_H

#include <cstdint>

namespace kobu {

// The first field of every record kept in a Fifo.
struct FifoLink {
    FifoLink *next;  // the record queued after this one, or null
};

struct Fifo {
    FifoLink *head;  // oldest record, or null
    FifoLink *tail;  // newest record, or null
    uint32_t count;  // records queued
};

Fifo *FifoCreate();            // an empty queue; null when memory is short
void FifoDestroy(Fifo *queue);  // the header only; null is ignored

// The number of records; 0 for a null queue.
inline uint32_t FifoCount(const Fifo *queue) { return queue != nullptr ? queue->count : 0; }

// The oldest record, left queued; null for a null or empty queue.
inline FifoLink *FifoFirst(const Fifo *queue) { return queue != nullptr ? queue->head : nullptr; }

// The record queued after link, or null after the newest.
inline FifoLink *FifoNext(const FifoLink *link) { return link->next; }

// Queues link as the newest record. The queue must not be null.
inline void FifoAppend(Fifo *queue, FifoLink *link) {
    link->next = nullptr;
    if (queue->tail != nullptr) {
        queue->tail->next = link;
    } else {
        queue->head = link;
    }
    queue->tail = link;
    queue->count++;
}

// Takes the oldest record off the queue; null (nothing changed) for a null
// or empty queue.
inline FifoLink *FifoPopHead(Fifo *queue) {
    if (queue == nullptr || queue->head == nullptr) return nullptr;
    FifoLink *link = queue->head;
    queue->head = link->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->count--;
    link->next = nullptr;
    return link;
}

}  // namespace kobu

#endif
