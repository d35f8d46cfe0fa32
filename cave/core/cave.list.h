/*
 * Doubly linked lists threaded through nodes that have Prev and Next
 * pointers, as the shared heaps and the reflective-memory allocator keep
 * their free and used blocks.  The list is named by the address of its head.
 */
#ifndef KAVREL_CAVE_LIST_H
#define KAVREL_CAVE_LIST_H

#include <type_traits>

template <typename Node> void CAVEListUnlink(Node **head, Node *node)
{
    if (node->Prev)
        node->Prev->Next = node->Next;
    else
        *head = node->Next;
    if (node->Next)
        node->Next->Prev = node->Prev;
}

/* Links node behind prev, or at the head when prev is null (the node type
 * comes from the head, so a plain nullptr may be passed). */
template <typename Node> void CAVEListLinkAfter(Node **head, std::common_type_t<Node> *prev, Node *node)
{
    node->Prev = prev;
    node->Next = prev ? prev->Next : *head;
    if (node->Next)
        node->Next->Prev = node;
    if (prev)
        prev->Next = node;
    else
        *head = node;
}

#endif /* KAVREL_CAVE_LIST_H */
