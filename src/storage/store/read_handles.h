// ReadHandles: a bounded set of files kept open for ranged reads of objects
// that are never rewritten in place (sorted files and their side-cars).
//
// Opening a file costs a path walk and two or three system calls, more than
// a small read of it; a reader that asks for many small ranges of one file
// keeps it open here instead. A handle is shared: the set can evict or
// forget it while a read through it is under way, and the file closes when
// the last holder lets go. Safe to use from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorbel {

// An open regular file and its size when it was opened; closed on
// destruction.
class OpenReadFile {
 public:
  OpenReadFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  OpenReadFile(const OpenReadFile&) = delete;
  OpenReadFile& operator=(const OpenReadFile&) = delete;
  ~OpenReadFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

class ReadHandles {
 public:
  explicit ReadHandles(std::size_t capacity) : capacity_(capacity) {}

  // The handle kept for `key`, or null.
  std::shared_ptr<const OpenReadFile> find(std::string_view key);
  // Keeps `file` for `key`, replacing one kept before and evicting the
  // least recently used handle beyond the capacity.
  void insert(std::string_view key, std::shared_ptr<const OpenReadFile> file);
  // Drops the handle of `key`: the object was deleted or replaced.
  void forget(std::string_view key);

  std::size_t size() const;

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    std::shared_ptr<const OpenReadFile> file;
    Order::iterator at;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zorbel
