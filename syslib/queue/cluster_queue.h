// Bounded FIFO queues of element pointers (the cluster base library's queue).
//
// A queue is a fixed ring of pointers behind one mutex per queue: any number
// of threads may add, fetch, count and walk at once. Nothing blocks but that
// mutex: a full queue refuses, an empty one answers at once. Destroy is the
// owner's last call and must not race any other call on the same queue.
#pragma once

#include <cstdint>

struct CLUSTER_QUEUE;

// Results of the calls below.
enum : int32_t {
  CLUSTER_QUEUE_OK = 0,
  CLUSTER_QUEUE_ERR_PARAM = -1,  // null queue, null element, null out pointer or visitor
  CLUSTER_QUEUE_ERR_FULL = -4,   // the queue holds its capacity; the element stays with the caller
  CLUSTER_QUEUE_ERR_EMPTY = -5,  // nothing to fetch
};

// Largest capacity a queue may have.
constexpr uint32_t CLUSTER_QUEUE_MAX_CAPACITY = 1u << 24;

// Creates an empty queue for capacity elements (1..CLUSTER_QUEUE_MAX_CAPACITY).
// moduleId names the owner in the library's log lines. Null on a bad
// capacity or when memory is short (logged).
CLUSTER_QUEUE *CLUSTER_QUEUE_Create_Sub(uint32_t capacity, uint32_t moduleId);

// Appends element (not null) at the tail. CLUSTER_QUEUE_OK: the queue holds
// it; any other result: the caller still owns it.
int32_t CLUSTER_QUEUE_Add(CLUSTER_QUEUE *queue, void *element);

// Takes the head element without waiting. CLUSTER_QUEUE_OK with *element set;
// CLUSTER_QUEUE_ERR_EMPTY with *element = null when the queue is empty;
// CLUSTER_QUEUE_ERR_PARAM (and *element = null when element is not null) on
// bad arguments.
int32_t CLUSTER_QUEUE_FetchNoWait(CLUSTER_QUEUE *queue, void **element);

// True when an add would be refused for lack of room (also for a null queue,
// which takes nothing).
bool CLUSTER_QUEUE_FULL(CLUSTER_QUEUE *queue);

// Number of elements held; 0 for a null queue.
uint32_t CLUSTER_QUEUE_GET_NUM(CLUSTER_QUEUE *queue);

// Fill level in whole percent, count * 100 / capacity rounded down, into
// *percent. CLUSTER_QUEUE_OK, or CLUSTER_QUEUE_ERR_PARAM (nothing written).
int32_t CLUSTER_QUEUE_GET_UTILL(CLUSTER_QUEUE *queue, uint8_t *percent);

// Calls visitor(element, arg) for each element from head to tail while
// holding the queue's lock; the elements stay in the queue. A visitor that
// returns non-zero ends the walk and Walk returns that value; otherwise Walk
// returns CLUSTER_QUEUE_OK (CLUSTER_QUEUE_ERR_PARAM on bad arguments). The
// visitor must not call the queue functions on the same queue (it would wait
// on the lock it runs under) and should be short: adds and fetches wait.
typedef int32_t (*CLUSTER_QUEUE_VISITOR)(void *element, void *arg);
int32_t CLUSTER_QUEUE_Walk(CLUSTER_QUEUE *queue, CLUSTER_QUEUE_VISITOR visitor, void *arg);

// Frees the queue. destructor, when not null, is called once for every
// element still held, head first; with a null destructor those elements are
// only forgotten. A null queue does nothing. No other call on this queue may
// run at the same time or follow.
typedef void (*CLUSTER_QUEUE_DESTRUCTOR)(void *element);
void CLUSTER_QUEUE_Destroy_Sub(CLUSTER_QUEUE *queue, CLUSTER_QUEUE_DESTRUCTOR destructor);
