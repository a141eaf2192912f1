// Finishes decompressing node-file pages on a thread of its own. A point
// lookup decompresses a page only as far as the value it reads; the rest of
// the page is then decompressed here, so that the next lookup in the page
// finds its value ready instead of paying for the part of the page before
// it. The page handed over last is taken first: it is the one a lookup is
// reading or about to read. Pages handed over are held weakly: a page dropped meanwhile is
// skipped. Reads of a page wait at most for one part of it (see
// NodeColumnPage::advance).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/sst/node_column_page.h"

namespace zorbel {

class NodePageFinisher {
 public:
  // Pages waiting beyond this many are dropped, the oldest first (their
  // lookups decompress them as far as they read).
  static constexpr size_t kMaxWaiting = 64;

  NodePageFinisher() = default;
  ~NodePageFinisher();
  NodePageFinisher(const NodePageFinisher&) = delete;
  NodePageFinisher& operator=(const NodePageFinisher&) = delete;

  // Queues `page` to be decompressed to its end. The thread starts with the
  // first page; where no thread can be started, pages are left as they are.
  void post(const std::shared_ptr<const NodeColumnPage>& page);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::weak_ptr<const NodeColumnPage>> waiting_;
  uint64_t posted_ = 0;  // pages handed over so far
  bool stopping_ = false;
  bool started_ = false;
  std::thread worker_;
};

}  // namespace zorbel
