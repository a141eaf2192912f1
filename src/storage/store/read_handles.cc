/*
 * Keeps open files in least-recently-used order under one mutex. The list holds the keys and the
 * map holds the files, each entry with the iterator of its key in the list, so reordering or
 * removing needs no search. Both containers must change together while the lock is held.
 */
#include "storage/store/read_handles.h"

#include <unistd.h>

#include <utility>

namespace zorbel {

OpenReadFile::~OpenReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const OpenReadFile> ReadHandles::find(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return nullptr;
  // Splicing moves the node without invalidating the stored iterator.
  order_.splice(order_.begin(), order_, it->second.at);
  return it->second.file;
}

void ReadHandles::insert(std::string_view key, std::shared_ptr<const OpenReadFile> file) {
  if (capacity_ == 0) return;
  // Handles dropped here close only after the lock is released.
  std::shared_ptr<const OpenReadFile> replaced;
  // Locals are destroyed in reverse order, so both pointers must be declared before the lock
  // guard.
  std::shared_ptr<const OpenReadFile> evicted;
  std::lock_guard lock(mu_);
  std::string k(key);
  if (auto it = entries_.find(k); it != entries_.end()) {
    replaced = std::exchange(it->second.file, std::move(file));
    order_.splice(order_.begin(), order_, it->second.at);
    return;
  }
  // Only a new key gets here, and the capacity is at least 1, so the list has a last element. With
  // capacity 2 and order B, A, inserting C evicts A.
  if (entries_.size() >= capacity_) {
    auto last = entries_.find(order_.back());
    evicted = std::move(last->second.file);
    entries_.erase(last);
    order_.pop_back();
  }
  order_.push_front(k);
  entries_.emplace(std::move(k), Entry{std::move(file), order_.begin()});
}

void ReadHandles::forget(std::string_view key) {
  std::shared_ptr<const OpenReadFile> dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  dropped = std::move(it->second.file);
  order_.erase(it->second.at);
  entries_.erase(it);
}

std::size_t ReadHandles::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zorbel
