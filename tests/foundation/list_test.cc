// List: insertion at both ends, the cursor-based search, removal under the
// cursor, wrap-around iteration and allocation failure.
#include "foundation/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"

namespace kobu {
namespace {

// The tests compare only the addresses of these, and the ints are never read. They are static, so
// none may still be in a list when ListDestroy runs.
int a, b, c, d;  // element identities

// Empties a list of static elements, then destroys it (ListDestroy would release them).
void Dispose(List *list) {
    while (ListPopHead(list)) {
    }
    ListDestroy(list);
}

// Use this only on a list created with wraps 0: with wraps 1, ListNext on the tail gives the head
// again and the loop would not end. ListNext also moves the cursor, so check the cursor before
// calling this.
std::vector<void *> Collect(List *list) {
    std::vector<void *> seen;
    for (void *e = ListFirst(list); e; e = ListNext(list, e)) seen.push_back(e);
    return seen;
}

// Checks the closed circle in both directions against the expected order.
void ExpectCircle(const List *list, const std::vector<void *> &order) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(list->count, order.size());
    if (order.empty()) {
        EXPECT_EQ(list->head, nullptr);
        EXPECT_EQ(list->tail, nullptr);
        EXPECT_EQ(list->cursor, nullptr);
        return;
    }
    // Walking the nodes directly leaves the cursor alone and works whatever the list's wraps
    // setting.
    ListNode *node = list->head;
    for (void *e : order) {
        EXPECT_EQ(node->element, e);
        // Checked at each node, this covers every back link, including the one from the head to
        // the tail.
        EXPECT_EQ(node->next->prev, node);
        node = node->next;
    }
    // As many steps as there are elements must lead back to the start: for b, c the walk goes b,
    // c, b.
    EXPECT_EQ(node, list->head);
    EXPECT_EQ(list->head->prev, list->tail);
    EXPECT_EQ(list->tail->element, order.back());
}

TEST(List, AppendAndPushFrontKeepTheCircleAndCursor) {
    List *list = ListCreate(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListAppend(list, &b), &b);
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(list->head->next, list->head);
    EXPECT_EQ(list->head->prev, list->head);
    EXPECT_EQ(ListAppend(list, &c), &c);
    // Each insertion puts the cursor on the new node, at whichever end it went in.
    EXPECT_EQ(list->cursor->element, &c);
    EXPECT_EQ(ListPushFront(list, &a), &a);
    EXPECT_EQ(list->cursor->element, &a);
    ExpectCircle(list, {&a, &b, &c});
    EXPECT_EQ(Collect(list), (std::vector<void *>{&a, &b, &c}));
    Dispose(list);
}

TEST(List, NullArgumentsInsertNothing) {
    List *list = ListCreate(0);
    EXPECT_EQ(ListAppend(list, nullptr), nullptr);
    EXPECT_EQ(ListPushFront(list, nullptr), nullptr);
    EXPECT_EQ(ListAppend(nullptr, &a), nullptr);
    ExpectCircle(list, {});
    EXPECT_EQ(ListPopHead(list), nullptr);
    // An empty list has a null cursor, so the search has no node to start from and must give null.
    EXPECT_EQ(ListRemove(list, &a), nullptr);
    EXPECT_EQ(ListFirst(list), nullptr);
    EXPECT_EQ(ListNext(list, &a), nullptr);
    EXPECT_EQ(ListCount(nullptr), 0u);
    EXPECT_EQ(ListPopHead(nullptr), nullptr);
    ListDestroy(nullptr);
    Dispose(list);
}

TEST(List, PoppingOrRemovingTheOnlyElementEmptiesTheList) {
    List *list = ListCreate(0);
    ListAppend(list, &a);
    EXPECT_EQ(ListPopHead(list), &a);
    ExpectCircle(list, {});
    // Refilling shows that no stale end or cursor survived the pop; the new node has to form a
    // circle of its own.
    ListAppend(list, &b);
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(list->cursor, list->head);
    EXPECT_EQ(ListRemove(list, &b), &b);
    ExpectCircle(list, {});
    ListAppend(list, &c);
    ExpectCircle(list, {&c});
    EXPECT_EQ(list->cursor, list->head);
    Dispose(list);
}

TEST(List, PopHeadMovesHeadAndCursorToTheSuccessor) {
    List *list = ListCreate(1);
    ListAppend(list, &a);
    ListAppend(list, &b);
    ListAppend(list, &c);
    EXPECT_EQ(ListPopHead(list), &a);
    // The last append left the cursor on c, so finding it on b shows that the pop moved it.
    EXPECT_EQ(list->cursor->element, &b);
    ExpectCircle(list, {&b, &c});
    Dispose(list);
}

TEST(List, RemoveFindsElementsFromTheCursorAndFixesTheEnds) {
    List *list = ListCreate(0);
    for (int *e : {&a, &b, &c, &d}) ListAppend(list, e);
    // Cursor is on d: the search wraps round to reach a, the head.
    EXPECT_EQ(ListRemove(list, &a), &a);
    EXPECT_EQ(list->cursor->element, &b);
    ExpectCircle(list, {&b, &c, &d});
    EXPECT_EQ(ListRemove(list, &d), &d);  // the tail: its successor is the head
    EXPECT_EQ(list->cursor->element, &b);
    ExpectCircle(list, {&b, &c});
    Dispose(list);
}

TEST(List, RemoveOfAnAbsentElementStopsAfterOneTurn) {
    List *list = ListCreate(1);
    ListAppend(list, &a);
    ListAppend(list, &b);
    // Both failed searches below must leave the cursor on this very node. The list wraps, yet
    // ListNext still gives null for an element it does not hold.
    ListNode *cursor = list->cursor;
    EXPECT_EQ(ListRemove(list, &c), nullptr);
    EXPECT_EQ(ListNext(list, &c), nullptr);
    EXPECT_EQ(list->cursor, cursor);
    ExpectCircle(list, {&a, &b});
    Dispose(list);
}

TEST(List, RemovalUnderTheCursorDuringIteration) {
    List *list = ListCreate(0);
    for (int *e : {&a, &b, &c}) ListAppend(list, e);
    EXPECT_EQ(ListFirst(list), &a);
    EXPECT_EQ(ListNext(list, &a), &b);
    EXPECT_EQ(ListRemove(list, &b), &b);
    EXPECT_EQ(list->cursor->element, &c);  // the successor of the removed node
    EXPECT_EQ(ListNext(list, &b), nullptr);  // no longer held: one turn, then failure
    // The cursor is on c, so the search passes the tail to find a, then steps to c. The wraps
    // setting of 0 limits the step off the tail, not the search.
    EXPECT_EQ(ListNext(list, &a), &c);
    EXPECT_EQ(ListNext(list, &c), nullptr);
    ExpectCircle(list, {&a, &c});
    Dispose(list);
}

TEST(List, NextOnTheTailDependsOnWraps) {
    for (uint32_t wraps : {0u, 1u}) {
        List *list = ListCreate(wraps);
        ListAppend(list, &a);
        ListAppend(list, &b);
        EXPECT_EQ(ListNext(list, &b), wraps ? &a : nullptr) << "wraps " << wraps;
        if (wraps) {
            EXPECT_EQ(list->cursor->element, &a);
        }
        Dispose(list);
    }
}

int gAllocationsLeft = -1;  // -1: unlimited
void *LimitedAllocate(size_t n) {
    // Zero fails without counting down, so failure lasts until the count is set again. Starting
    // from 2, two calls succeed and the third gets null.
    if (gAllocationsLeft == 0) return nullptr;
    if (gAllocationsLeft > 0) gAllocationsLeft--;
    return kDefaultPlatform.allocate(n);
}

TEST(List, FailedNodeAllocationLeavesTheListIntact) {
    gPlatform.allocate = LimitedAllocate;
    List *list = ListCreate(0);
    ListAppend(list, &a);
    ListAppend(list, &b);
    ListNode *cursor = list->cursor;
    // The appends below fail only if no cached node is left, since a cached node would serve an
    // insertion without an allocation.
    gAllocationsLeft = 0;
    EXPECT_EQ(ListAppend(list, &c), nullptr);
    EXPECT_EQ(ListPushFront(list, &c), nullptr);
    EXPECT_EQ(ListCreate(0), nullptr);
    // LimitedAllocate stays installed after this test, and -1 makes it pass every request on.
    gAllocationsLeft = -1;
    EXPECT_EQ(list->cursor, cursor);
    ExpectCircle(list, {&a, &b});
    Dispose(list);
}

int gReleased = 0;
void CountingRelease(void *p) {
    gReleased++;
    kDefaultPlatform.release(p);
}

TEST(List, DestroyReleasesHeldElementsNodesAndHeader) {
    List *list = ListCreate(0);
    // ListDestroy releases the elements it still holds, so they must come from Allocate here,
    // unlike the static ones elsewhere.
    ListAppend(list, Allocate(4));
    ListAppend(list, Allocate(4));
    gPlatform.release = CountingRelease;
    ListDestroy(list);
    EXPECT_EQ(gReleased, 5);  // two elements, two nodes, the header
}


int gNodeAllocations = 0;
void *CountingAllocate(size_t n) {
    gNodeAllocations++;
    return kDefaultPlatform.allocate(n);
}

// Removed nodes serve later insertions, even while memory is short; beyond
// the bound they go back to the allocator, and the whole cache can be given
// back.
TEST(List, RemovedNodesAreReusedWithinABoundAndCanBeGivenBack) {
    const int total = static_cast<int>(kNodeCacheLimit) + 36;
    std::vector<int> elements(static_cast<size_t>(total));
    // The header is allocated before the counting starts, so the count covers nodes only. It
    // equals total only if the node cache is empty at this point.
    List *list = ListCreate(0);
    gPlatform.allocate = CountingAllocate;
    for (int &e : elements) ASSERT_EQ(ListAppend(list, &e), &e);
    EXPECT_EQ(gNodeAllocations, total);
    gReleased = 0;
    gPlatform.release = CountingRelease;
    while (ListPopHead(list)) {
    }
    uint32_t cached = ListCachedNodeCount();
    EXPECT_GT(cached, 0u);
    EXPECT_LT(cached, static_cast<uint32_t>(total));
    // Each popped node is either cached or released, never both or neither. If the cache fills to
    // kNodeCacheLimit, 36 are released.
    EXPECT_EQ(gReleased, total - static_cast<int>(cached));

    // With no allocations allowed, only cached nodes can serve the insertions that follow.
    gAllocationsLeft = 0;
    gPlatform.allocate = LimitedAllocate;
    for (uint32_t i = 0; i < cached; i++) ASSERT_EQ(ListPushFront(list, &elements[i]), &elements[i]) << i;
    EXPECT_EQ(ListCachedNodeCount(), 0u);
    // The cache is used up, so this append needs the allocator and fails.
    EXPECT_EQ(ListAppend(list, &a), nullptr);
    gAllocationsLeft = -1;
    EXPECT_EQ(Collect(list).size(), cached);
    // Pushing at the front reverses the order: with 3 cached nodes the list reads 2, 1, 0, so the
    // last index pushed is the head.
    EXPECT_EQ(ListFirst(list), &elements[cached - 1]);

    // On the emptied list ListFirst gives null, and ListRemove then gives null and ends the loop.
    // Emptying by ListRemove shows that it fills the cache just as ListPopHead does.
    while (ListRemove(list, ListFirst(list))) {
    }
    // Reset only after the loop, so that the count covers just what ListReleaseCachedNodes gives
    // back.
    gReleased = 0;
    ListReleaseCachedNodes();
    EXPECT_EQ(gReleased, static_cast<int>(cached));
    EXPECT_EQ(ListCachedNodeCount(), 0u);
    EXPECT_EQ(ListAppend(list, &a), &a);
    ExpectCircle(list, {&a});
    Dispose(list);
}

}  // namespace
}  // namespace kobu
