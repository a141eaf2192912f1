/*
 * Collects the note files below a directory, depth first, with an explicit stack in place of
 * recursion. walk_vault lists each directory through list_dir, descends into subdirectories as it
 * meets them, and hands names accepted by is_note_name to read_note. Two paths are carried along:
 * the real one, used for system calls, and the relative one, which ends up in the VaultFile.
 * Errors come back as VaultError values, and the first one ends the walk.
 */
#include "markdown/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "core/utf8.h"
#include "markdown/unicode.h"

namespace zorbel::markdown {
namespace {

VaultError os_error(int err) {
  return {std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", nullptr};
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Closes the descriptor on every return path of read_note; -1 marks that nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The names in a directory, sorted so that the walk is repeatable.
Result<std::vector<std::string>, VaultError> list_dir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(opendir(path.c_str()));
  if (!d) return Err(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Err(os_error(errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_note_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so ".md" is no note, while "a.b.md" is.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

// Reads a note whole; the failure reason otherwise.
Result<std::string, VaultError> read_note(const std::string& path) {
  Fd f;
  // Non-blocking, so that a FIFO is refused instead of waited on.
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f.fd < 0) return Err(os_error(errno));
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return Err(os_error(errno));
  // The check is made on the open descriptor, so it describes the very file that is read, even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return Err(VaultError{"not a regular file", nullptr});
  const auto too_large = [] {
    return VaultError{"file is larger than " + std::to_string(kMaxNoteBytes) + " bytes", nullptr};
  };
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxNoteBytes) return Err(too_large());
  std::string text;
  // The spare byte lets the end be seen without growing: a 10-byte file fills 10 of 11 bytes, and
  // the next read returns 0.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    // A full buffer must be grown before reading, because a read of zero bytes returns 0 and would
    // pass for the end of the file. Growth is capped one byte above the limit, enough to notice
    // that a file exceeds it.
    if (have == text.size()) {
      // The file grew while being read.
      if (text.size() > kMaxNoteBytes) return Err(too_large());
      text.resize(std::min<uint64_t>(text.size() * 2 + 4096, kMaxNoteBytes + 1));
    }
    const ssize_t n = read(f.fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  if (text.size() > kMaxNoteBytes) return Err(too_large());
  if (!is_valid_utf8(text)) return Err(VaultError{"stream did not contain valid UTF-8", nullptr});
  return text;
}

std::string relative_text(std::string_view rel) {
  // POSIX file names are plain bytes and need not be UTF-8. Only the reported path is repaired;
  // the file has been read by its raw name.
  std::string out = to_valid_utf8(rel);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string VaultError::chain_text() const {
  std::string out = message;
  for (const VaultError* c = cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->message;
  }
  return out;
}

// Output follows the name order within each directory, which differs from sorting whole paths:
// given a directory "a" and a note "a b.md", "a/x.md" comes first although a space sorts before
// '/'.
Status<VaultError> walk_vault(const std::string& dir, const std::string& root,
                              std::vector<VaultFile>& out) {
  // The part of dir below root, as the walk's relative prefix.
  std::string base;
  if (dir.size() > root.size() && dir.starts_with(root)) {
    base = dir.substr(root.size());
    while (!base.empty() && base.front() == '/') base.erase(0, 1);
  } else if (dir != root) {
    base = dir;
  }

  // Directories already walked (device, inode): a directory reached again
  // through a link is not walked twice.
  std::set<std::pair<dev_t, ino_t>> walked;
  struct stat st {};
  // Recording the start directory keeps a link that leads back to it from being followed.
  if (stat(dir.c_str(), &st) == 0) walked.emplace(st.st_dev, st.st_ino);

  struct Frame {
    std::string path;
    std::string rel;
    std::vector<std::string> names;
    // Index of the name to handle next, so a directory resumes where it stopped once a
    // subdirectory is finished.
    size_t next = 0;
  };
  std::vector<Frame> stack;
  {
    auto names = list_dir(dir);
    if (!names.ok()) return Err(std::move(names).error());
    stack.push_back(Frame{dir, base, std::move(names).value(), 0});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    // The name is copied, and path and rel are built before the push_back below, because that call
    // may reallocate the stack and leave frame dangling.
    const std::string name = frame.names[frame.next++];
    std::string path = join(frame.path, name);
    std::string rel = frame.rel.empty() ? name : frame.rel + "/" + name;
    // stat follows links. When it fails, as on a broken link, the entry is treated as a file: a
    // note name then ends the walk with the read error, and other names are passed over.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // This test precedes the entry in walked, so a directory skipped by name can still be walked
      // through a link with another name.
      if (name.front() == '.' || name == "_templates") continue;
      if (!walked.emplace(st.st_dev, st.st_ino).second) continue;
      auto names = list_dir(path);
      if (!names.ok()) return Err(std::move(names).error());
      stack.push_back(Frame{std::move(path), std::move(rel), std::move(names).value(), 0});
      continue;
    }
    if (!is_note_name(name)) continue;
    auto text = read_note(path);
    if (!text.ok()) return Err(VaultError::caused_by("reading " + path, std::move(text).error()));
    out.push_back(VaultFile{relative_text(rel), std::move(text).value()});
  }
  return Ok();
}

}  // namespace zorbel::markdown
