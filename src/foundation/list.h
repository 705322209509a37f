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

List *ListCreate(uint32_t wraps);
void *ListAppend(List *list, void *element);
void *ListPushFront(List *list, void *element);
void *ListPopHead(List *list);
void *ListRemove(List *list, void *element);
void *ListFirst(List *list);
void *ListNext(List *list, void *element);
// The number of elements; 0 for a null list. Inline: asked on every queue step.
inline uint32_t ListCount(const List *list) { return list ? list->count : 0; }
void ListDestroy(List *list);
// Nodes of removed elements are kept (a bounded number) for later insertions.
void ListReleaseCachedNodes();
uint32_t ListCachedNodeCount();

}  // namespace kobu

#endif
