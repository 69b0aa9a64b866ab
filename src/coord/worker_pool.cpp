/*
 * Runs queued database tasks on threads that are each tied to one store. Submitting adds a task
 * under the mutex and wakes one thread, which runs it after releasing the lock. Stopping sets a
 * flag, and threads exit once the queue is empty.
 */
#include "coord/worker_pool.h"

namespace tovek::coord {

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int workers, size_t maxQueued, const OpenFunc& open) {
  std::unique_ptr<WorkerPool> p(new WorkerPool());
  p->maxQueued_ = maxQueued;
  for (int i = 0; i < workers; ++i) {
    auto st = open();
    if (!st) return st.error();
    p->stores_.push_back(std::move(*st));
  }
  // Threads hold raw pointers to the pool and a store, so both must outlive the join in Stop.
  for (auto& st : p->stores_) p->threads_.emplace_back([pool = p.get(), s = st.get()] { pool->run(*s); });
  return p;
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task t) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(t));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run(store::Store& st) {
  for (;;) {
    Task t;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    t(st);
  }
}

}  // namespace tovek::coord
