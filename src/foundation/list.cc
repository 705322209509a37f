// List: a closed circle of nodes with head, tail and cursor. Elements are
// found again by pointer value, starting at the cursor, so that a normal
// iteration (ListFirst, then ListNext with the element just returned) costs
// constant time per step.
#include "foundation/list.h"

#include "platform/platform.h"

namespace kobu {

// Nodes given back by unlinking wait here (chained through next) for the
// next insertion, so a queue that takes and gives back elements at a steady
// pace stops going to the allocator. Bounded, so that lists shrinking after a
// burst hand their memory back; the static keeps the nodes reachable.
ListNode *gNodeCache = nullptr;
uint32_t gNodeCacheCount = 0;

// Null when memory is short.
ListNode *NewNodeAllocating(void *element) {
    ListNode *node = static_cast<ListNode *>(Allocate(sizeof(ListNode)));
    if (node) node->element = element;
    return node;
}

void ReleaseNode(ListNode *node) { Release(node); }

namespace {

// Finds the node of element, walking from the cursor for at most one full
// turn. Null when the list is empty, the cursor is unset or the element is
// not held. Changes nothing.
ListNode *FindNode(const List *list, const void *element) {
    ListNode *start = list->cursor;
    if (!start) return nullptr;
    ListNode *node = start;
    do {
        if (node->element == element) return node;
        node = node->next;
    } while (node->element != start->element);
    return nullptr;
}

}  // namespace

// The new empty list, or null when memory is short.
List *ListCreate(uint32_t wraps) {
    List *list = static_cast<List *>(AllocateZero(sizeof(List)));
    if (list) list->wraps = wraps;
    return list;
}

// Removes element, searching from the cursor; the cursor moves to its
// successor. Null (nothing changed) when the list is null or empty or the
// element is not found.
void *ListRemove(List *list, void *element) {
    if (!list || list->count == 0) return nullptr;
    ListNode *node = FindNode(list, element);
    if (!node) return nullptr;
    DetachNode(list, node);
    RecycleNode(node);
    return element;
}

// The element after element, with the cursor moved onto it. Null when the
// list is null or empty, the element is not found, or it is the tail of a
// list that does not wrap; the cursor is then left where it was.
void *ListNext(List *list, void *element) {
    if (!list || list->count == 0) return nullptr;
    ListNode *node = FindNode(list, element);
    if (!node) return nullptr;
    if (node == list->tail && !list->wraps) return nullptr;
    list->cursor = node->next;
    return node->next->element;
}

// Releases every element still held (with the general release), every node
// and the header; the nodes go back to the allocator, not to the cache, as
// the list is being torn down. A null list is ignored.
void ListDestroy(List *list) {
    if (!list) return;
    while (list->count > 0) {
        ListNode *node = list->head;
        void *element = node->element;
        DetachNode(list, node);
        Release(node);
        Release(element);
    }
    Release(list);
}

// Releases every node kept for reuse (the last teardown of the server, so
// that nothing of it stays allocated). Lists stay usable afterwards.
void ListReleaseCachedNodes() {
    while (gNodeCache) {
        ListNode *node = gNodeCache;
        gNodeCache = node->next;
        Release(node);
    }
    gNodeCacheCount = 0;
}

// The number of nodes kept for reuse.
uint32_t ListCachedNodeCount() { return gNodeCacheCount; }

}  // namespace kobu
