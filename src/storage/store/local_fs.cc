#include "storage/store/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "core/parallel_chunks.h"
#include "storage/store/read_handles.h"

namespace zorbel {

namespace {

constexpr std::string_view kStoreName = "LocalFileSystem";
constexpr std::string_view kTmpDir = "tmp";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A failed system call: its errno and what was being done.
struct SysError {
  int err;
  std::string what;
};
template <typename T>
using SysResult = Result<T, SysError>;

SysError sys_error(std::string what) { return {errno, std::move(what)}; }

ObjectStoreError to_store_error(const ObjectPath& location, const SysError& e) {
  if (e.err == ENOENT || e.err == ENOTDIR) return store_not_found(location, std::strerror(e.err));
  if (e.err == ELOOP) return store_generic(kStoreName, e.what + ": refusing to follow a symbolic link");
  return store_generic(kStoreName, e.what + ": " + std::strerror(e.err));
}

ObjectStoreError update_not_supported(const ObjectPath& location) {
  return {ObjectStoreError::Kind::NotSupported, location.text(),
          "the local file system cannot put conditionally on a version tag"};
}

// A failed put: an existing object met by a create-only put is AlreadyExists.
ObjectStoreError put_error(const ObjectPath& location, const SysError& e, PutMode mode) {
  if (e.err == EEXIST && mode == PutMode::Create) return store_already_exists(location, "object exists");
  return to_store_error(location, e);
}

ObjectStoreError invalid_path(const ObjectPath& location, std::string message) {
  return {ObjectStoreError::Kind::InvalidPath, location.text(), std::move(message)};
}

std::string hex64(uint64_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, n >>= 4) out[i] = kHex[n & 0xf];
  return out;
}

std::string tag_text(XXH128_hash_t h) { return hex64(h.high64) + hex64(h.low64); }

// Incremental content hash: the entity tag of an object.
class ContentHash {
 public:
  ContentHash() : state_(XXH3_createState()) { XXH3_128bits_reset(state_); }
  ~ContentHash() { XXH3_freeState(state_); }
  ContentHash(const ContentHash&) = delete;
  void update(const void* data, size_t n) { XXH3_128bits_update(state_, data, n); }
  std::string finish() const { return tag_text(XXH3_128bits_digest(state_)); }

 private:
  XXH3_state_t* state_;
};

VersionTag tag_of(std::string_view data) {
  return {tag_text(XXH3_128bits(data.data(), data.size())), std::nullopt};
}

// Opens the directory `name` below `dirfd` without following a link;
// with `create`, makes it first when it is missing and syncs `dirfd` so the
// new entry is durable before anything is put below it.
SysResult<Fd> open_dir(int dirfd, std::string_view name, bool create) {
  std::string n(name);
  while (true) {
    int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno != ENOENT || !create) return Err(sys_error("open directory " + n));
    if (::mkdirat(dirfd, n.c_str(), 0755) != 0 && errno != EEXIST) {
      return Err(sys_error("create directory " + n));
    }
    if (::fsync(dirfd) != 0) return Err(sys_error("sync directory"));
    create = false;
  }
}

// Opens the directory reached from `root` through `segments`.
SysResult<Fd> walk(int root, std::span<const std::string_view> segments, bool create) {
  Fd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Err(sys_error("open root directory"));
  for (std::string_view seg : segments) {
    ZORBEL_ASSIGN_OR_RETURN(dir, open_dir(dir.get(), seg, create));
  }
  return dir;
}

// Opens the file at `segs` below `root` in one call, following no link on
// the way and never leaving `root`: what walk() and an openat of the leaf
// do in one step per directory. -1 when that fails or the kernel cannot
// (the caller then walks, which reports the step that fails).
int open_beneath(int root, std::span<const std::string_view> segs) {
#ifdef SYS_openat2
  std::string rel;
  for (std::string_view seg : segs) {
    if (!rel.empty()) rel += '/';
    rel += seg;
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)root;
  (void)segs;
  return -1;
#endif
}

// Bytes handed to one write call at most. A larger call lets the kernel
// fill the page cache with huge pages, which on some systems costs ten
// times more per byte than smaller calls do (measured: 26 MB in 2 MiB
// calls 90-100 ms, in 1 MiB calls 8-9 ms).
constexpr size_t kWriteCallBytes = size_t{1} << 20;

SysResult<Unit> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, std::min(size, kWriteCallBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error("write"));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Objects put with `write_through` of at least this many bytes go to the
// disk directly instead of through the page cache: filling the cache with a
// large object that is read back rarely (a log segment) makes the kernel
// reclaim pages first, which is most of the write's time on a busy machine.
constexpr size_t kDirectMinBytes = size_t{8} << 20;
// Alignment of direct writes (their memory, offsets and lengths), and the
// bytes each of them carries.
constexpr size_t kDirectAlign = 4096;
constexpr size_t kDirectChunkBytes = size_t{8} << 20;
// Threads writing the chunks of one object at most.
constexpr size_t kDirectThreads = 4;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

// Writes `data` into the empty file `name` of `dir` past the page cache,
// through a second descriptor of it, in chunks on a few threads, and cuts
// the file to `size` after the padding of the last chunk. Bytes that start
// on an aligned address go to the disk from where they are; others, and the
// last bytes short of the alignment, are copied into buffers of their own,
// no larger than what they carry. False, with the file empty again, when
// the file system takes no direct writes: the caller writes the bytes the
// ordinary way then.
SysResult<bool> write_direct(int dir, const std::string& name, int fd, const uint8_t* data, size_t size) {
  int direct_fd;
  do {
    direct_fd = ::openat(dir, name.c_str(), O_WRONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
  } while (direct_fd < 0 && errno == EINTR);
  if (direct_fd < 0) return false;
  Fd direct(direct_fd);
  const size_t padded = (size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  // Room for every chunk up front, so that writers at different offsets do
  // not each extend the file; a file system without it still takes the writes.
  (void)::fallocate(direct.get(), 0, 0, static_cast<off_t>(padded));
  const bool in_place = reinterpret_cast<std::uintptr_t>(data) % kDirectAlign == 0;
  const size_t chunks = (size + kDirectChunkBytes - 1) / kDirectChunkBytes;
  std::atomic<int> failed{0};
  auto put = [&](const uint8_t* from, size_t length, size_t offset) {
    size_t done = 0;
    while (done < length) {
      const ssize_t w = ::pwrite(direct.get(), from + done, length - done, static_cast<off_t>(offset + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0 || static_cast<size_t>(w) % kDirectAlign != 0) {
        failed.store(w < 0 ? errno : EIO);
        return;
      }
      done += static_cast<size_t>(w);
    }
  };
  for_each_chunk(chunks, (chunks + kDirectThreads - 1) / kDirectThreads, [&](size_t begin, size_t end) {
    std::unique_ptr<uint8_t, AlignedFree> buffer;
    size_t buffer_bytes = 0;
    for (size_t c = begin; c < end && failed.load() == 0; ++c) {
      const size_t offset = c * kDirectChunkBytes;
      const size_t n = std::min(kDirectChunkBytes, size - offset);
      // The whole blocks of the chunk written from `data`, when aligned.
      const size_t direct_bytes = in_place ? n / kDirectAlign * kDirectAlign : 0;
      if (direct_bytes != 0) put(data + offset, direct_bytes, offset);
      const size_t rest = n - direct_bytes;
      if (rest == 0 || failed.load() != 0) continue;
      const size_t rounded = (rest + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
      if (buffer_bytes < rounded) {
        buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, rounded)));
        buffer_bytes = buffer ? rounded : 0;
        if (!buffer) {
          failed.store(ENOMEM);
          return;
        }
      }
      std::memcpy(buffer.get(), data + offset + direct_bytes, rest);
      std::memset(buffer.get() + rest, 0, rounded - rest);
      put(buffer.get(), rounded, offset + direct_bytes);
    }
  });
  if (failed.load() != 0) {
    // Whatever made a direct write fail, the ordinary write reports it
    // again if it is not about direct writes.
    if (::ftruncate(fd, 0) != 0) return Err(sys_error("truncate"));
    return false;
  }
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Err(sys_error("truncate"));
  }
  return true;
}

SysResult<Unit> sync_fd(int fd, const char* what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Err(sys_error(what));
  }
  return Ok();
}

// Reads from `fd` at its current position to the end.
SysResult<std::string> read_to_end(int fd, size_t size_hint) {
  std::string out;
  out.resize(size_hint + 1);
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error("read"));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

// The segments of an object key, checked: at least one, none reserved.
Result<std::vector<std::string_view>, ObjectStoreError> key_segments(const ObjectPath& location) {
  std::vector<std::string_view> segs = location.segments();
  if (segs.empty()) return Err(invalid_path(location, "an object needs a non-empty path"));
  if (segs.front() == kLocalReservedDir) {
    return Err(invalid_path(location, "paths below " + std::string(kLocalReservedDir) + " are reserved"));
  }
  for (std::string_view s : segs) {
    if (!ObjectPath::is_valid_segment(s)) return Err(invalid_path(location, "bad path segment"));
  }
  return segs;
}

}  // namespace

struct LocalDirectoryStore::Dirs {
  Fd root;
  std::atomic<uint64_t> counter{0};
  // Files kept open for ranged reads of immutable objects, by key.
  ReadHandles handles{kReadHandles};

  // The temporary-file directory, created when missing.
  SysResult<Fd> tmp_dir() {
    ZORBEL_ASSIGN_OR_RETURN(Fd reserved, open_dir(root.get(), kLocalReservedDir, true));
    return open_dir(reserved.get(), kTmpDir, true);
  }

  // A new, empty temporary file: its directory, its name and the open file.
  struct Temp {
    Fd dir;
    std::string name;
    Fd file;
  };
  SysResult<Temp> create_temp() {
    ZORBEL_ASSIGN_OR_RETURN(Fd dir, tmp_dir());
    while (true) {
      std::string name = std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
      int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) return Temp{std::move(dir), std::move(name), Fd(fd)};
      if (errno != EEXIST && errno != EINTR) return Err(sys_error("create temporary file"));
    }
  }

  // Moves a synced temporary file to `leaf` in `parent` and syncs `parent`.
  // With Create the move fails with EEXIST when `leaf` exists.
  SysResult<Unit> install(const Temp& tmp, int parent, std::string_view leaf, PutMode mode) {
    std::string target(leaf);
    if (mode == PutMode::Create) {
      if (::renameat2(tmp.dir.get(), tmp.name.c_str(), parent, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return Err(sys_error("rename into place"));
        // The file system has no no-replace rename: a hard link is just as
        // exclusive.
        if (::linkat(tmp.dir.get(), tmp.name.c_str(), parent, target.c_str(), 0) != 0) {
          return Err(sys_error("link into place"));
        }
        ::unlinkat(tmp.dir.get(), tmp.name.c_str(), 0);
      }
    } else if (::renameat(tmp.dir.get(), tmp.name.c_str(), parent, target.c_str()) != 0) {
      return Err(sys_error("rename into place"));
    }
    return sync_fd(parent, "sync directory");
  }

  void discard(const Temp& tmp) { ::unlinkat(tmp.dir.get(), tmp.name.c_str(), 0); }

  // A temporary file holding `data`, synced and closed; past the page cache
  // when `write_through` asks for it and the object is large.
  SysResult<Temp> write_temp(std::string_view data, bool write_through) {
    ZORBEL_ASSIGN_OR_RETURN(Temp tmp, create_temp());
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    bool written = false;
    if (write_through && data.size() >= kDirectMinBytes) {
      SysResult<bool> direct = write_direct(tmp.dir.get(), tmp.name, tmp.file.get(), bytes, data.size());
      if (!direct.ok()) {
        tmp.file.reset();
        discard(tmp);
        return Err(direct.error());
      }
      written = *direct;
    }
    auto done = written ? SysResult<Unit>(Ok()) : write_all(tmp.file.get(), bytes, data.size());
    if (done.ok()) done = sync_fd(tmp.file.get(), "sync file");
    tmp.file.reset();
    if (!done.ok()) {
      discard(tmp);
      return Err(done.error());
    }
    return tmp;
  }

  // Writes `data` durably at the key `segs`.
  SysResult<Unit> write_object(std::span<const std::string_view> segs, std::string_view data, PutMode mode,
                               bool write_through = false) {
    ZORBEL_ASSIGN_OR_RETURN(Fd parent, walk(root.get(), segs.first(segs.size() - 1), true));
    ZORBEL_ASSIGN_OR_RETURN(Temp tmp, write_temp(data, write_through));
    auto done = install(tmp, parent.get(), segs.back(), mode);
    if (!done.ok()) discard(tmp);
    return done;
  }

  // Opens the regular file at the key `segs` for reading; its size in `size`.
  SysResult<Fd> open_file(std::span<const std::string_view> segs, uint64_t* size) {
    Fd file(open_beneath(root.get(), segs));
    std::string leaf(segs.back());
    if (file.get() < 0) {
      // Walked one directory at a time, which also says which step failed.
      ZORBEL_ASSIGN_OR_RETURN(Fd parent, walk(root.get(), segs.first(segs.size() - 1), false));
      int fd;
      do {
        fd = ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return Err(sys_error("open " + leaf));
      file = Fd(fd);
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return Err(sys_error("stat " + leaf));
    if (!S_ISREG(st.st_mode)) return Err(SysError{ENOENT, "open " + leaf});
    *size = static_cast<uint64_t>(st.st_size);
    return file;
  }
};

LocalFileLock::~LocalFileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

StoreResult<std::shared_ptr<LocalDirectoryStore>> LocalDirectoryStore::open(const std::string& directory) {
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    return Err(store_generic(kStoreName, "resolve " + directory + ": " + std::strerror(errno)));
  }
  std::string root(resolved);
  std::free(resolved);
  auto dirs = std::make_shared<Dirs>();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(store_generic(kStoreName, "open " + root + ": " + std::strerror(errno)));
  dirs->root = Fd(fd);
  dirs->counter = std::random_device{}();
  auto tmp = dirs->tmp_dir();
  if (!tmp.ok()) return Err(to_store_error(ObjectPath(), tmp.error()));
  return std::shared_ptr<LocalDirectoryStore>(new LocalDirectoryStore(std::move(root), std::move(dirs)));
}

LocalDirectoryStore::~LocalDirectoryStore() = default;

std::string LocalDirectoryStore::display() const { return "LocalFileSystem(" + root_ + ")"; }
std::string LocalDirectoryStore::debug() const { return "LocalFileSystem { root: " + debug_quote(root_) + " }"; }

StoreResult<LocalFileLock> LocalDirectoryStore::lock_reserved_file(std::string_view name) {
  auto reserved = open_dir(dirs_->root.get(), kLocalReservedDir, false);
  if (!reserved.ok()) {
    return Err(store_generic(kStoreName, reserved.error().what + ": " + std::strerror(reserved.error().err)));
  }
  std::string n(name);
  int fd;
  do {
    fd = ::openat(reserved->get(), n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(store_generic(kStoreName, "open lock file " + n + ": " + std::strerror(errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Err(store_generic(kStoreName, "lock " + n + ": " + std::strerror(err)));
    }
  }
  return LocalFileLock(fd);
}

StoreResult<VersionTag> LocalDirectoryStore::put(const ObjectPath& location, Bytes payload,
                                                 const PutOptions& options) {
  if (options.mode == PutMode::Update) return Err(update_not_supported(location));
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  if (!options.write_through || payload.size() < kDirectMinBytes) {
    auto done = dirs_->write_object(segs, payload.view(), options.mode);
    dirs_->handles.forget(location.text());
    if (!done.ok()) return Err(put_error(location, done.error(), options.mode));
    return tag_of(payload.view());
  }
  // The tag of a large object is hashed while the object is written.
  VersionTag tag;
  SysResult<Unit> done = Ok();
  for_each_chunk(2, 1, [&](size_t begin, size_t end) {
    for (size_t part = begin; part < end; ++part) {
      if (part == 0) {
        done = dirs_->write_object(segs, payload.view(), options.mode, true);
      } else {
        tag = tag_of(payload.view());
      }
    }
  });
  dirs_->handles.forget(location.text());
  if (!done.ok()) return Err(put_error(location, done.error(), options.mode));
  return tag;
}

namespace {

// A synced temporary file waiting to be renamed to its key.
class LocalPreparedPut final : public PreparedPut {
 public:
  LocalPreparedPut(std::shared_ptr<LocalDirectoryStore::Dirs> dirs, ObjectPath location, Fd parent,
                   LocalDirectoryStore::Dirs::Temp tmp, PutMode mode, VersionTag tag)
      : dirs_(std::move(dirs)),
        location_(std::move(location)),
        parent_(std::move(parent)),
        tmp_(std::move(tmp)),
        mode_(mode),
        tag_(std::move(tag)) {}
  ~LocalPreparedPut() override {
    if (!done_) dirs_->discard(tmp_);
  }

  StoreResult<VersionTag> complete() override {
    if (done_) return Err(store_generic(kStoreName, "prepared put already completed"));
    done_ = true;
    auto installed = dirs_->install(tmp_, parent_.get(), location_.filename(), mode_);
    dirs_->handles.forget(location_.text());
    if (!installed.ok()) {
      dirs_->discard(tmp_);
      return Err(put_error(location_, installed.error(), mode_));
    }
    return tag_;
  }

 private:
  std::shared_ptr<LocalDirectoryStore::Dirs> dirs_;
  ObjectPath location_;
  Fd parent_;
  LocalDirectoryStore::Dirs::Temp tmp_;
  PutMode mode_;
  VersionTag tag_;
  bool done_ = false;
};

}  // namespace

StoreResult<std::unique_ptr<PreparedPut>> LocalDirectoryStore::prepare_put(const ObjectPath& location, Bytes payload,
                                                                          const PutOptions& options) {
  if (options.mode == PutMode::Update) return Err(update_not_supported(location));
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  auto parent = walk(dirs_->root.get(), std::span(segs).first(segs.size() - 1), true);
  if (!parent.ok()) return Err(to_store_error(location, parent.error()));
  auto tmp = dirs_->write_temp(payload.view(), options.write_through);
  if (!tmp.ok()) return Err(to_store_error(location, tmp.error()));
  return std::unique_ptr<PreparedPut>(std::make_unique<LocalPreparedPut>(
      dirs_, location, std::move(*parent), std::move(*tmp), options.mode, tag_of(payload.view())));
}

StoreResult<GetResult> LocalDirectoryStore::get(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  uint64_t size = 0;
  auto file = dirs_->open_file(segs, &size);
  if (!file.ok()) return Err(to_store_error(location, file.error()));
  auto data = read_to_end(file->get(), size);
  if (!data.ok()) return Err(to_store_error(location, data.error()));
  VersionTag tag = tag_of(*data);
  uint64_t n = data->size();
  return GetResult{Bytes(std::move(*data)), ObjectMeta{location, n, std::move(tag)}};
}

StoreResult<Bytes> LocalDirectoryStore::get_immutable(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  uint64_t size = 0;
  auto file = dirs_->open_file(segs, &size);
  if (!file.ok()) return Err(to_store_error(location, file.error()));
  if (size >= kMapBytes) {
    const size_t length = static_cast<size_t>(size);
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file->get(), 0);
    if (at != MAP_FAILED) {
      std::shared_ptr<const void> owner(at, [length](const void* p) { ::munmap(const_cast<void*>(p), length); });
      return Bytes::borrowed(std::move(owner), static_cast<const uint8_t*>(at), length);
    }
  }
  auto data = read_to_end(file->get(), size);
  if (!data.ok()) return Err(to_store_error(location, data.error()));
  return Bytes(std::move(*data));
}

namespace {

// The bytes [offset, offset + length) of the open file `fd` of `size` bytes,
// clamped to its end, in a buffer of their own that is not cleared first.
StoreResult<Bytes> read_at(int fd, const ObjectPath& location, uint64_t size, uint64_t offset, uint64_t length) {
  if (offset > size) {
    return Err(store_generic(kStoreName, "range starts at " + std::to_string(offset) + " beyond the " +
                                             std::to_string(size) + " bytes of " + location.text()));
  }
  const size_t want = static_cast<size_t>(std::min(length, size - offset));
  std::shared_ptr<uint8_t[]> buffer(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(want, 1)));
  size_t used = 0;
  while (used < want) {
    ssize_t n = ::pread(fd, buffer.get() + used, want - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(to_store_error(location, sys_error("read")));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  const uint8_t* data = buffer.get();
  return Bytes::borrowed(std::shared_ptr<const void>(std::move(buffer), data), data, used);
}

}  // namespace

StoreResult<Bytes> LocalDirectoryStore::get_range(const ObjectPath& location, uint64_t offset,
                                                  uint64_t length) {
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  uint64_t size = 0;
  auto file = dirs_->open_file(segs, &size);
  if (!file.ok()) return Err(to_store_error(location, file.error()));
  return read_at(file->get(), location, size, offset, length);
}

StoreResult<Bytes> LocalDirectoryStore::get_range_immutable(const ObjectPath& location, uint64_t offset,
                                                            uint64_t length) {
  std::shared_ptr<const OpenReadFile> file = dirs_->handles.find(location.text());
  if (!file) {
    ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
    uint64_t size = 0;
    auto opened = dirs_->open_file(segs, &size);
    if (!opened.ok()) return Err(to_store_error(location, opened.error()));
    file = std::make_shared<const OpenReadFile>(opened->release(), size);
    dirs_->handles.insert(location.text(), file);
  }
  return read_at(file->fd(), location, file->size(), offset, length);
}

std::size_t LocalDirectoryStore::open_read_handles() const { return dirs_->handles.size(); }

StoreResult<ObjectMeta> LocalDirectoryStore::head(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  uint64_t size = 0;
  auto file = dirs_->open_file(segs, &size);
  if (!file.ok()) return Err(to_store_error(location, file.error()));
  ContentHash hash;
  std::string buf(64 * 1024, '\0');
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(file->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(to_store_error(location, sys_error("read")));
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  return ObjectMeta{location, total, VersionTag{hash.finish(), std::nullopt}};
}

StoreStatus LocalDirectoryStore::delete_object(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(auto segs, key_segments(location));
  auto parent = walk(dirs_->root.get(), std::span(segs).first(segs.size() - 1), false);
  if (!parent.ok()) {
    if (parent.error().err == ENOENT || parent.error().err == ENOTDIR) return Ok();
    return Err(to_store_error(location, parent.error()));
  }
  std::string leaf(segs.back());
  struct stat st;
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Err(to_store_error(location, sys_error("stat " + leaf)));
  }
  if (!S_ISREG(st.st_mode)) return Ok();  // not an object
  if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return Err(to_store_error(location, sys_error("delete " + leaf)));
  }
  dirs_->handles.forget(location.text());
  auto synced = sync_fd(parent->get(), "sync directory");
  if (!synced.ok()) return Err(to_store_error(location, synced.error()));
  return Ok();
}

namespace {

std::string join_location(const std::string& base, std::string_view name) {
  return base.empty() ? std::string(name) : base + "/" + std::string(name);
}

// Visits the entries of the directory `dirfd`: regular files and
// directories; links and other kinds are skipped.
template <typename F>
Status<ObjectStoreError> for_each_entry(int dirfd, const std::string& base, F&& visit) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Err(store_generic(kStoreName, "list " + base + ": " + std::strerror(errno)));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return Err(store_generic(kStoreName, "list " + base + ": " + std::strerror(err)));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Err(store_generic(kStoreName, "list " + base + ": " + std::strerror(errno)));
      return Ok();
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Err(store_generic(kStoreName, "stat " + join_location(base, name) + ": " + std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // A name the segment encoding never writes (an editor's backup, a name
    // with "#", a bare "%" or non-ASCII bytes) cannot be the file of any
    // object: it is not listed.
    if (!ObjectPath::is_valid_segment(name)) continue;
    ZORBEL_TRY(visit(name, st));
  }
}

Status<ObjectStoreError> list_tree(int dirfd, const std::string& base, std::vector<ObjectMeta>& out) {
  return for_each_entry(dirfd, base, [&](std::string_view name, const struct stat& st) -> StoreStatus {
    std::string location = join_location(base, name);
    if (S_ISREG(st.st_mode)) {
      out.push_back(ObjectMeta{*ObjectPath::parse(location), static_cast<uint64_t>(st.st_size), {}});
      return Ok();
    }
    auto sub = open_dir(dirfd, name, false);
    if (!sub.ok()) {
      if (sub.error().err == ENOENT) return Ok();
      return Err(store_generic(kStoreName, "list " + location + ": " + std::strerror(sub.error().err)));
    }
    return list_tree(sub->get(), location, out);
  });
}

}  // namespace

StoreResult<std::vector<ObjectMeta>> LocalDirectoryStore::list(const ObjectPath& prefix,
                                                               const std::optional<ObjectPath>& offset) {
  std::vector<ObjectMeta> out;
  auto segs = prefix.segments();
  auto dir = walk(dirs_->root.get(), segs, false);
  if (!dir.ok()) {
    if (dir.error().err == ENOENT || dir.error().err == ENOTDIR) return out;
    return Err(to_store_error(prefix, dir.error()));
  }
  ZORBEL_TRY(list_tree(dir->get(), prefix.text(), out));
  std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  if (offset) {
    std::erase_if(out, [&](const ObjectMeta& m) { return !(m.location > *offset); });
  }
  return out;
}

StoreResult<ListResult> LocalDirectoryStore::list_with_delimiter(const ObjectPath& prefix) {
  ListResult out;
  auto dir = walk(dirs_->root.get(), prefix.segments(), false);
  if (!dir.ok()) {
    if (dir.error().err == ENOENT || dir.error().err == ENOTDIR) return out;
    return Err(to_store_error(prefix, dir.error()));
  }
  ZORBEL_TRY(for_each_entry(dir->get(), prefix.text(), [&](std::string_view name, const struct stat& st) -> StoreStatus {
    ObjectPath location = *ObjectPath::parse(join_location(prefix.text(), name));
    if (S_ISREG(st.st_mode)) {
      out.objects.push_back(ObjectMeta{std::move(location), static_cast<uint64_t>(st.st_size), {}});
    } else {
      out.common_prefixes.push_back(std::move(location));
    }
    return Ok();
  }));
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

StoreStatus LocalDirectoryStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStoreName, "copy does not take a version condition"));
  ZORBEL_ASSIGN_OR_RETURN(GetResult src, get(from));
  ZORBEL_TRY(put(to, std::move(src.bytes), mode == PutMode::Create ? PutOptions::create() : PutOptions::overwrite()));
  return Ok();
}

StoreStatus LocalDirectoryStore::rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStoreName, "rename does not take a version condition"));
  ZORBEL_ASSIGN_OR_RETURN(auto from_segs, key_segments(from));
  ZORBEL_ASSIGN_OR_RETURN(auto to_segs, key_segments(to));
  uint64_t size = 0;
  auto src = dirs_->open_file(from_segs, &size);  // a regular file, not a link
  if (!src.ok()) return Err(to_store_error(from, src.error()));
  auto from_parent = walk(dirs_->root.get(), std::span(from_segs).first(from_segs.size() - 1), false);
  if (!from_parent.ok()) return Err(to_store_error(from, from_parent.error()));
  auto to_parent = walk(dirs_->root.get(), std::span(to_segs).first(to_segs.size() - 1), true);
  if (!to_parent.ok()) return Err(to_store_error(to, to_parent.error()));
  std::string src_leaf(from_segs.back()), dst_leaf(to_segs.back());
  int rc = mode == PutMode::Create
               ? ::renameat2(from_parent->get(), src_leaf.c_str(), to_parent->get(), dst_leaf.c_str(), RENAME_NOREPLACE)
               : ::renameat(from_parent->get(), src_leaf.c_str(), to_parent->get(), dst_leaf.c_str());
  if (rc != 0) {
    if (errno == EEXIST) return Err(store_already_exists(to, "object exists"));
    if (errno == EINVAL && mode == PutMode::Create) return ObjectStore::rename(from, to, mode);
    return Err(to_store_error(from, sys_error("rename")));
  }
  dirs_->handles.forget(from.text());
  dirs_->handles.forget(to.text());
  auto synced = sync_fd(to_parent->get(), "sync directory");
  if (synced.ok()) synced = sync_fd(from_parent->get(), "sync directory");
  if (!synced.ok()) return Err(to_store_error(to, synced.error()));
  return Ok();
}

namespace {

class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(std::shared_ptr<LocalDirectoryStore::Dirs> dirs, ObjectPath location,
              LocalDirectoryStore::Dirs::Temp tmp)
      : dirs_(std::move(dirs)), location_(std::move(location)), tmp_(std::move(tmp)) {}
  ~LocalUpload() override {
    if (!done_) dirs_->discard(tmp_);
  }

  StoreStatus put_part(Bytes part) override {
    if (done_) return Err(store_generic(kStoreName, "multipart upload already finished"));
    auto w = write_all(tmp_.file.get(), part.data(), part.size());
    if (!w.ok()) return Err(to_store_error(location_, w.error()));
    hash_.update(part.data(), part.size());
    return Ok();
  }

  StoreResult<VersionTag> complete() override {
    if (done_) return Err(store_generic(kStoreName, "multipart upload already finished"));
    done_ = true;
    auto segs = location_.segments();
    auto finished = sync_fd(tmp_.file.get(), "sync file");
    tmp_.file.reset();
    SysResult<Fd> parent = walk(dirs_->root.get(), std::span(segs).first(segs.size() - 1), true);
    if (finished.ok() && !parent.ok()) finished = Err(parent.error());
    if (finished.ok()) finished = dirs_->install(tmp_, parent->get(), segs.back(), PutMode::Overwrite);
    dirs_->handles.forget(location_.text());
    if (!finished.ok()) {
      dirs_->discard(tmp_);
      return Err(to_store_error(location_, finished.error()));
    }
    return VersionTag{hash_.finish(), std::nullopt};
  }

  StoreStatus abort() override {
    if (!done_) dirs_->discard(tmp_);
    done_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<LocalDirectoryStore::Dirs> dirs_;
  ObjectPath location_;
  LocalDirectoryStore::Dirs::Temp tmp_;
  ContentHash hash_;
  bool done_ = false;
};

}  // namespace

StoreResult<std::unique_ptr<MultipartUpload>> LocalDirectoryStore::put_multipart(const ObjectPath& location) {
  ZORBEL_TRY(key_segments(location));
  auto tmp = dirs_->create_temp();
  if (!tmp.ok()) return Err(to_store_error(location, tmp.error()));
  return std::unique_ptr<MultipartUpload>(std::make_unique<LocalUpload>(dirs_, location, std::move(*tmp)));
}

}  // namespace zorbel
