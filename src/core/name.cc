/*
 * Allocates the shared texts and interns them, trying the name returned last before searching the
 * map, so runs of one label skip the search.
 */
#include "core/name.h"

namespace zorbel {

Name::Name(std::string text) {
  if (!text.empty()) rep_ = new Rep{{1}, std::move(text)};
}

const std::string& Name::empty_text() {
  static const std::string empty;
  return empty;
}

const Name& NameTable::intern(std::string_view text) {
  if (last_ && last_->view() == text) return *last_;
  auto it = names_.find(text);
  if (it == names_.end()) {
    Name name{std::string(text)};
    // The view points into the heap-held Rep, so it stays valid when the name moves into the map.
    const std::string_view key = name.view();
    it = names_.emplace(key, std::move(name)).first;
  }
  last_ = &it->second;
  return *last_;
}

const Name& NameTable::intern_name(const Name& name) {
  if (last_ && last_->shares_text(name)) return *last_;
  auto it = names_.find(name.view());
  if (it == names_.end()) it = names_.emplace(name.view(), name).first;
  last_ = &it->second;
  return *last_;
}

}  // namespace zorbel
