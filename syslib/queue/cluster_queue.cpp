// Bounded FIFO of element pointers: a ring of capacity slots, head index and
// count, all under the queue's own mutex.
//
// Any thread may call any function; each call holds the queue's mutex only
// for its own few steps (a walk holds it for the whole walk). Destroy runs
// without the lock: it is the owner's last call.
#include "syslib/queue/cluster_queue.h"
#include "syslib/slog/slog.h"

#include <cstdlib>
#include <mutex>
#include <new>

// While the queue lives, capacity is at least 1, head is below capacity and count is at most
// capacity. The tail is not stored but derived as (head + count) % capacity. Slots that hold no
// element are null.
struct CLUSTER_QUEUE {
  std::mutex lock;
  uint32_t capacity;
  uint32_t moduleId;
  uint32_t head;   // slot of the oldest element
  uint32_t count;  // elements held
  void **slots;    // capacity entries
};

CLUSTER_QUEUE *CLUSTER_QUEUE_Create_Sub(uint32_t capacity, uint32_t moduleId) {
  // Refusing 0 here is what lets the other functions divide by capacity without a check.
  if (capacity == 0 || capacity > CLUSTER_QUEUE_MAX_CAPACITY) {
    SLOG("cluster_queue", LOG_ERR, "CLUSTER_QUEUE: module %u asked for a queue of capacity %u, refused.",
         moduleId, capacity);
    return nullptr;
  }
  void **slots = static_cast<void **>(calloc(capacity, sizeof(void *)));
  CLUSTER_QUEUE *q = new (std::nothrow) CLUSTER_QUEUE;
  // Both allocations are tried before either is checked, so one may have succeeded. free and
  // delete accept null, so the same clean-up serves every case.
  if (slots == nullptr || q == nullptr) {
    SLOG("cluster_queue", LOG_ERR, "CLUSTER_QUEUE: module %u: no memory for a queue of capacity %u.",
         moduleId, capacity);
    free(slots);
    delete q;
    return nullptr;
  }
  q->capacity = capacity;
  q->moduleId = moduleId;
  q->head = 0;
  q->count = 0;
  q->slots = slots;
  return q;
}

int32_t CLUSTER_QUEUE_Add(CLUSTER_QUEUE *queue, void *element) {
  if (queue == nullptr || element == nullptr) {
    return CLUSTER_QUEUE_ERR_PARAM;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  // Must precede the tail calculation: in a full ring the tail falls on head, and the store would
  // overwrite the oldest element.
  if (queue->count == queue->capacity) {
    return CLUSTER_QUEUE_ERR_FULL;
  }
  // With capacity 3, head 1 and count 2 this gives 3 % 3 = 0, the slot freed by the last fetch.
  uint64_t tail = (static_cast<uint64_t>(queue->head) + queue->count) % queue->capacity;
  queue->slots[tail] = element;
  queue->count++;
  return CLUSTER_QUEUE_OK;
}

int32_t CLUSTER_QUEUE_FetchNoWait(CLUSTER_QUEUE *queue, void **element) {
  // Checked apart from the queue, so that *element can be cleared even when the queue is null.
  if (element == nullptr) {
    return CLUSTER_QUEUE_ERR_PARAM;
  }
  *element = nullptr;
  if (queue == nullptr) {
    return CLUSTER_QUEUE_ERR_PARAM;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  if (queue->count == 0) {
    return CLUSTER_QUEUE_ERR_EMPTY;
  }
  *element = queue->slots[queue->head];
  queue->slots[queue->head] = nullptr;
  queue->head = (queue->head + 1) % queue->capacity;
  queue->count--;
  return CLUSTER_QUEUE_OK;
}

// A snapshot: another thread may add or fetch before the caller acts on it, so the result of
// CLUSTER_QUEUE_Add still has to be checked.
bool CLUSTER_QUEUE_FULL(CLUSTER_QUEUE *queue) {
  if (queue == nullptr) {
    return true;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  return queue->count == queue->capacity;
}

uint32_t CLUSTER_QUEUE_GET_NUM(CLUSTER_QUEUE *queue) {
  if (queue == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  return queue->count;
}

int32_t CLUSTER_QUEUE_GET_UTILL(CLUSTER_QUEUE *queue, uint8_t *percent) {
  if (queue == nullptr || percent == nullptr) {
    return CLUSTER_QUEUE_ERR_PARAM;
  }
  // Multiplying before dividing keeps the percent: 7999 of 10000 gives 799900 / 10000 = 79, where
  // dividing first would give 0. As count never exceeds capacity, the result is at most 100 and
  // fits the byte.
  std::lock_guard<std::mutex> guard(queue->lock);
  *percent = static_cast<uint8_t>(static_cast<uint64_t>(queue->count) * 100 / queue->capacity);
  return CLUSTER_QUEUE_OK;
}

int32_t CLUSTER_QUEUE_Walk(CLUSTER_QUEUE *queue, CLUSTER_QUEUE_VISITOR visitor, void *arg) {
  if (queue == nullptr || visitor == nullptr) {
    return CLUSTER_QUEUE_ERR_PARAM;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  for (uint32_t i = 0; i < queue->count; i++) {
    uint64_t slot = (static_cast<uint64_t>(queue->head) + i) % queue->capacity;
    // The visitor's value is passed on unchanged, so a visitor that returns -1 cannot be told from
    // CLUSTER_QUEUE_ERR_PARAM.
    int32_t r = visitor(queue->slots[slot], arg);
    if (r != 0) {
      return r;
    }
  }
  return CLUSTER_QUEUE_OK;
}

void CLUSTER_QUEUE_Destroy_Sub(CLUSTER_QUEUE *queue, CLUSTER_QUEUE_DESTRUCTOR destructor) {
  if (queue == nullptr) {
    return;
  }
  if (destructor != nullptr) {
    // Same order as a walk, starting at head and following the wrap. Fetched elements lie outside
    // this range and are not touched.
    for (uint32_t i = 0; i < queue->count; i++) {
      destructor(queue->slots[(static_cast<uint64_t>(queue->head) + i) % queue->capacity]);
    }
  }
  free(queue->slots);
  // Also destroys the mutex, which no thread may hold or wait for at this point.
  delete queue;
}
