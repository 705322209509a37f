// List: a closed circle of nodes with head, tail and cursor. Elements are
// found again by pointer value, starting at the cursor, so that a normal
// iteration (ListFirst, then ListNext with the element just returned) costs
// constant time per step.
#include "foundation/list.h"

#include "platform/platform.h"

namespace kobu {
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

// Nodes given back by unlinking wait here (chained through next) for the
// next insertion, so a queue that takes and gives back elements at a steady
// pace stops going to the allocator. Bounded, so that lists shrinking after a
// burst hand their memory back; the static keeps the nodes reachable.
constexpr uint32_t kNodeCacheLimit = 64;
ListNode *nodeCache = nullptr;
uint32_t nodeCacheCount = 0;

// A node for element: a cached one, else a new one through the allocation
// seam. Null when the cache is empty and memory is short.
ListNode *NewNode(void *element) {
    ListNode *node = nodeCache;
    if (node) {
        nodeCache = node->next;
        nodeCacheCount--;
    } else {
        node = static_cast<ListNode *>(Allocate(sizeof(ListNode)));
        if (!node) return nullptr;
    }
    node->element = element;
    return node;
}

// Keeps node for reuse, or releases it when the cache is full.
void RecycleNode(ListNode *node) {
    if (nodeCacheCount >= kNodeCacheLimit) {
        Release(node);
        return;
    }
    node->element = nullptr;
    node->prev = nullptr;
    node->next = nodeCache;
    nodeCache = node;
    nodeCacheCount++;
}

// Links node into an empty list as its only element.
void LinkOnly(List *list, ListNode *node) {
    node->next = node;
    node->prev = node;
    list->head = node;
    list->tail = node;
}

// Links node between the tail and the head (the caller decides which end it becomes).
void LinkBetweenTailAndHead(List *list, ListNode *node) {
    node->prev = list->tail;
    node->next = list->head;
    list->tail->next = node;
    list->head->prev = node;
}

// Unlinks node, which the caller then owns; the cursor moves to its
// successor. The list must hold node.
void DetachNode(List *list, ListNode *node) {
    if (list->count == 1) {
        list->head = nullptr;
        list->tail = nullptr;
        list->cursor = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (list->head == node) list->head = node->next;
        if (list->tail == node) list->tail = node->prev;
        list->cursor = node->next;
    }
    list->count--;
}

// Unlinks node and keeps it for reuse; the cursor moves to its successor.
void UnlinkNode(List *list, ListNode *node) {
    DetachNode(list, node);
    RecycleNode(node);
}

// Inserts element between the tail and the head; it becomes the head when
// atFront is set, else the tail. Null (list unchanged) when list or element is
// null or no node can be allocated.
void *InsertAtEnd(List *list, void *element, bool atFront) {
    if (!list || !element) return nullptr;
    ListNode *node = NewNode(element);
    if (!node) return nullptr;
    if (list->count == 0) {
        LinkOnly(list, node);
    } else {
        LinkBetweenTailAndHead(list, node);
        if (atFront) {
            list->head = node;
        } else {
            list->tail = node;
        }
    }
    list->cursor = node;
    list->count++;
    return element;
}

}  // namespace

// The new empty list, or null when memory is short.
List *ListCreate(uint32_t wraps) {
    List *list = static_cast<List *>(AllocateZero(sizeof(List)));
    if (list) list->wraps = wraps;
    return list;
}

// Appends element as the new tail. Null (list unchanged) when list or element
// is null or no node can be allocated.
void *ListAppend(List *list, void *element) { return InsertAtEnd(list, element, false); }

// Inserts element as the new head. Fails like ListAppend.
void *ListPushFront(List *list, void *element) { return InsertAtEnd(list, element, true); }

// Removes and returns the head's element; null (nothing changed) for a null or empty list.
void *ListPopHead(List *list) {
    if (!list || list->count == 0) return nullptr;
    ListNode *node = list->head;
    void *element = node->element;
    UnlinkNode(list, node);
    return element;
}

// Removes element, searching from the cursor; the cursor moves to its
// successor. Null (nothing changed) when the list is null or empty or the
// element is not found.
void *ListRemove(List *list, void *element) {
    if (!list || list->count == 0) return nullptr;
    ListNode *node = FindNode(list, element);
    if (!node) return nullptr;
    UnlinkNode(list, node);
    return element;
}

// The head's element, with the cursor on it; null for a null or empty list.
void *ListFirst(List *list) {
    if (!list || list->count == 0) return nullptr;
    list->cursor = list->head;
    return list->head->element;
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
    while (nodeCache) {
        ListNode *node = nodeCache;
        nodeCache = node->next;
        Release(node);
    }
    nodeCacheCount = 0;
}

// The number of nodes kept for reuse.
uint32_t ListCachedNodeCount() { return nodeCacheCount; }

}  // namespace kobu
