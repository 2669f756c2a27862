// Scope guards of a POSIX read-write lock: shared or exclusive for one scope.
// The modules whose locks need reader preference (a reader may take the lock
// again while a writer waits) keep pthread read-write locks and take them
// through these guards. Header only; no state.
#pragma once

#include <pthread.h>

class RwReadGuard {
 public:
  explicit RwReadGuard(pthread_rwlock_t *lock) : m_lock(lock) { (void)pthread_rwlock_rdlock(m_lock); }
  ~RwReadGuard() { (void)pthread_rwlock_unlock(m_lock); }
  RwReadGuard(const RwReadGuard &) = delete;
  RwReadGuard &operator=(const RwReadGuard &) = delete;

 private:
  pthread_rwlock_t *m_lock;
};

class RwWriteGuard {
 public:
  explicit RwWriteGuard(pthread_rwlock_t *lock) : m_lock(lock) { (void)pthread_rwlock_wrlock(m_lock); }
  ~RwWriteGuard() { (void)pthread_rwlock_unlock(m_lock); }
  RwWriteGuard(const RwWriteGuard &) = delete;
  RwWriteGuard &operator=(const RwWriteGuard &) = delete;

 private:
  pthread_rwlock_t *m_lock;
};
