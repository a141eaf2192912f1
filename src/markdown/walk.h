// Finding and reading the note files of a vault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace zorbel::markdown {

// An error of the vault walk or load: a message and the error that caused
// it, if any.
struct VaultError {
  std::string message;
  std::shared_ptr<const VaultError> cause;

  static VaultError caused_by(std::string message, VaultError cause) {
    return {std::move(message), std::make_shared<const VaultError>(std::move(cause))};
  }
  // The message followed by ": " and each cause in turn.
  std::string chain_text() const;
};

// One note file found by the walk.
struct VaultFile {
  std::string rel_path;  // relative to the vault root, '/' separated
  std::string text;      // the whole content, well-formed UTF-8
};

// Notes larger than this are refused rather than read into memory.
inline constexpr uint64_t kMaxNoteBytes = 64ull << 20;

// Appends a VaultFile for every file below `dir` whose extension is exactly
// "md" or "markdown"; paths are made relative to `root`. Directories whose
// name starts with '.' or is "_templates" are skipped; symbolic links are
// followed, but every directory is walked at most once, so link cycles end.
// Stops at the first failure: a directory that cannot be listed (the
// system's error), or a note that cannot be read, is not a regular file, is
// larger than kMaxNoteBytes or is not UTF-8 ("reading <path>", caused by the
// reason). Files appended before a failure stay in `out`.
Status<VaultError> walk_vault(const std::string& dir, const std::string& root,
                              std::vector<VaultFile>& out);

}  // namespace zorbel::markdown
