// Fifo: arrival order, draining and refilling (the tail reset), the null and
// empty queue, and the link of a taken record cleared.
#include "foundation/fifo.h"

#include <gtest/gtest.h>

#include <vector>

namespace kobu {
namespace {

struct Item {
    FifoLink link;  // first, as every queued record has it
    int value;
};

int ValueOf(FifoLink *link) { return reinterpret_cast<Item *>(link)->value; }

// The values queued, oldest first, walking without taking.
std::vector<int> Walk(const Fifo *queue) {
    std::vector<int> values;
    for (FifoLink *link = FifoFirst(queue); link != nullptr; link = FifoNext(link)) values.push_back(ValueOf(link));
    return values;
}

TEST(Fifo, RecordsLeaveInArrivalOrderAndTheQueueRefillsAfterDraining) {
    Fifo *queue = FifoCreate();
    ASSERT_NE(queue, nullptr);
    Item items[4] = {{{nullptr}, 1}, {{nullptr}, 2}, {{nullptr}, 3}, {{nullptr}, 4}};
    FifoAppend(queue, &items[0].link);
    FifoAppend(queue, &items[1].link);
    FifoAppend(queue, &items[2].link);
    EXPECT_EQ(Walk(queue), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(FifoCount(queue), 3u);

    FifoLink *taken = FifoPopHead(queue);
    EXPECT_EQ(ValueOf(taken), 1);
    EXPECT_EQ(taken->next, nullptr);
    EXPECT_EQ(ValueOf(FifoFirst(queue)), 2);
    EXPECT_EQ(ValueOf(FifoPopHead(queue)), 2);
    EXPECT_EQ(ValueOf(FifoPopHead(queue)), 3);
    EXPECT_EQ(FifoCount(queue), 0u);
    EXPECT_EQ(queue->tail, nullptr);
    EXPECT_EQ(FifoPopHead(queue), nullptr);
    EXPECT_EQ(FifoFirst(queue), nullptr);

    // Drained, the queue takes records again from an empty tail.
    FifoAppend(queue, &items[3].link);
    FifoAppend(queue, &items[0].link);
    EXPECT_EQ(Walk(queue), (std::vector<int>{4, 1}));
    EXPECT_EQ(queue->tail, &items[0].link);
    FifoDestroy(queue);
}

TEST(Fifo, NullQueueHoldsNothing) {
    EXPECT_EQ(FifoCount(nullptr), 0u);
    EXPECT_EQ(FifoFirst(nullptr), nullptr);
    EXPECT_EQ(FifoPopHead(nullptr), nullptr);
    FifoDestroy(nullptr);
}

}  // namespace
}  // namespace kobu
