// Intrusive doubly linked list: a list_head embedded in each record links it
// into a circular list whose head is a bare list_head. The list owns nothing
// and takes no lock; whoever owns the list guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct list_head {
  struct list_head *next;
  struct list_head *prev;
};

// Links of a removed entry point here, so that a use after removal faults at
// a recognisable address instead of corrupting a live list.
#define LIST_POISON1 (reinterpret_cast<struct list_head *>(static_cast<uintptr_t>(0x100100)))
#define LIST_POISON2 (reinterpret_cast<struct list_head *>(static_cast<uintptr_t>(0x200200)))

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

// Inserts entry between two known consecutive entries.
static inline void __list_add(struct list_head *entry, struct list_head *prev, struct list_head *next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  prev->next = entry;
}

// Inserts entry right after head (stack order).
static inline void list_add(struct list_head *entry, struct list_head *head) {
  __list_add(entry, head, head->next);
}

// Inserts entry right before head (queue order).
static inline void list_add_tail(struct list_head *entry, struct list_head *head) {
  __list_add(entry, head->prev, head);
}

// Joins prev and next, dropping whatever was between them.
static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  prev->next = next;
}

// Unlinks entry and poisons its links.
static inline void list_del(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

// Unlinks entry and leaves it as an empty list of its own.
static inline void list_del_init(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  INIT_LIST_HEAD(entry);
}

static inline int list_empty(const struct list_head *head) { return head->next == head ? 1 : 0; }

// The record that contains ptr as its member.
#define container_of(ptr, type, member) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

#define list_entry(ptr, type, member) container_of(ptr, type, member)

#define list_first_entry(head, type, member) list_entry((head)->next, type, member)

#define list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

// As list_for_each; the current entry may be removed inside the loop.
#define list_for_each_safe(pos, n, head) \
  for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

#define KEMO_LIST_ENTRY_TYPE(pos) std::remove_reference_t<decltype(*(pos))>

#define list_for_each_entry(pos, head, member)                                                        \
  for ((pos) = list_entry((head)->next, KEMO_LIST_ENTRY_TYPE(pos), member); &(pos)->member != (head); \
       (pos) = list_entry((pos)->member.next, KEMO_LIST_ENTRY_TYPE(pos), member))

// As list_for_each_entry; the current entry may be removed inside the loop.
#define list_for_each_entry_safe(pos, n, head, member)                         \
  for ((pos) = list_entry((head)->next, KEMO_LIST_ENTRY_TYPE(pos), member),    \
      (n) = list_entry((pos)->member.next, KEMO_LIST_ENTRY_TYPE(pos), member); \
       &(pos)->member != (head);                                               \
       (pos) = (n), (n) = list_entry((n)->member.next, KEMO_LIST_ENTRY_TYPE(n), member))
