// A fixed set of worker threads for database work, each owning its own `Store` (one database
// connection), fed from one bounded queue. Beast's I/O threads never wait on the database.
//
// Submit is thread-safe. Stop (from the owner) lets the queued tasks finish, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "coord/store/store.h"

namespace tovek::coord {

class WorkerPool {
 public:
  using Task = std::function<void(store::Store&)>;
  using OpenFunc = std::function<Result<std::unique_ptr<store::Store>>()>;

  // Opens `workers` stores with `open` (all before any thread starts, so a bad database fails
  // the start) and starts one thread per store.
  static Result<std::unique_ptr<WorkerPool>> Start(int workers, size_t maxQueued, const OpenFunc& open);
  ~WorkerPool();

  // False when the queue is full or the pool is stopping; the task is then not run.
  bool Submit(Task t);
  void Stop();

 private:
  WorkerPool() = default;
  void run(store::Store& st);

  size_t maxQueued_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::vector<std::unique_ptr<store::Store>> stores_;
  std::vector<std::thread> threads_;  // each uses the store of the same index
};

}  // namespace tovek::coord
