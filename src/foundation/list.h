// List: a doubly linked ring of nodes holding untyped element pointers, with a
// head, a tail and a cursor. Serves as registry, FIFO queue and iterable set.
// The list owns its nodes, never its elements (except in ListDestroy); nodes
// of removed elements are kept in a small process-wide cache for reuse.
#ifndef KOBU_FOUNDATION_LIST_H
#define KOBU_FOUNDATION_LIST_H

#include <cstdint>

namespace kobu {

struct ListNode {
    void *element;   // the caller's pointer, never null
    ListNode *next;  // successor; the tail's is the head
    ListNode *prev;  // predecessor; the head's is the tail
};

struct List {
    ListNode *head;    // first node, or null
    ListNode *tail;    // last node, or null
    ListNode *cursor;  // node last inserted or visited, or null
    uint32_t count;    // number of elements
    uint32_t wraps;    // set: iteration continues from the tail to the head
};

// The node cache, chained through next (list.cc owns it). The steps below
// are inline because queue steps run several times per message.
constexpr uint32_t kNodeCacheLimit = 4096;  // as many as the queues of waiting messages reuse
extern ListNode *gNodeCache;
extern uint32_t gNodeCacheCount;

ListNode *NewNodeAllocating(void *element);  // an allocated node; null when memory is short
void ReleaseNode(ListNode *node);            // frees a node the cache cannot keep

// A node for element: a cached one, else a new one through the allocation
// seam. Null when the cache is empty and memory is short.
inline ListNode *NewNode(void *element) {
    ListNode *node = gNodeCache;
    if (!node) return NewNodeAllocating(element);
    gNodeCache = node->next;
    gNodeCacheCount--;
    node->element = element;
    return node;
}

// Keeps node for reuse, or releases it when the cache is full.
inline void RecycleNode(ListNode *node) {
    if (gNodeCacheCount >= kNodeCacheLimit) {
        ReleaseNode(node);
        return;
    }
    node->element = nullptr;
    node->prev = nullptr;
    node->next = gNodeCache;
    gNodeCache = node;
    gNodeCacheCount++;
}

// Unlinks node, which the caller then owns; the cursor moves to its
// successor. The list must hold node.
inline void DetachNode(List *list, ListNode *node) {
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

// Inserts element between the tail and the head; it becomes the head when
// atFront is set, else the tail; the cursor goes onto it. Null (list
// unchanged) when list or element is null or no node can be allocated.
inline void *InsertAtEnd(List *list, void *element, bool atFront) {
    if (!list || !element) return nullptr;
    ListNode *node = NewNode(element);
    if (!node) return nullptr;
    if (list->count == 0) {
        node->next = node;
        node->prev = node;
        list->head = node;
        list->tail = node;
    } else {
        node->prev = list->tail;
        node->next = list->head;
        list->tail->next = node;
        list->head->prev = node;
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

List *ListCreate(uint32_t wraps);
void *ListRemove(List *list, void *element);
void *ListNext(List *list, void *element);

// Appends element as the new tail. Null (list unchanged) when list or element
// is null or no node can be allocated.
inline void *ListAppend(List *list, void *element) { return InsertAtEnd(list, element, false); }

// Inserts element as the new head. Fails like ListAppend.
inline void *ListPushFront(List *list, void *element) { return InsertAtEnd(list, element, true); }

// Removes and returns the head's element; null (nothing changed) for a null
// or empty list. The cursor moves to the new head.
inline void *ListPopHead(List *list) {
    if (!list || list->count == 0) return nullptr;
    ListNode *node = list->head;
    void *element = node->element;
    DetachNode(list, node);
    RecycleNode(node);
    return element;
}

// The head's element, with the cursor on it; null for a null or empty list.
inline void *ListFirst(List *list) {
    if (!list || list->count == 0) return nullptr;
    list->cursor = list->head;
    return list->head->element;
}

// The number of elements; 0 for a null list. Inline: asked on every queue step.
inline uint32_t ListCount(const List *list) { return list ? list->count : 0; }
void ListDestroy(List *list);
// Nodes of removed elements are kept (a bounded number) for later insertions.
void ListReleaseCachedNodes();
uint32_t ListCachedNodeCount();

}  // namespace kobu

#endif
