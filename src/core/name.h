// Name: an immutable, reference-counted text for labels and edge types.
//
// A copy shares the text, so the many keys of one label or edge type hold
// one pointer each rather than a string of their own; two names that share
// their text compare without reading it.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace zorbel {

class Name {
 public:
  Name() = default;  // the empty text
  Name(std::string text);  // NOLINT implicit
  Name(const char* text) : Name(std::string(text)) {}  // NOLINT implicit
  Name(const Name& o) : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Name(Name&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  Name& operator=(Name o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~Name() { release(); }

  const std::string& str() const { return rep_ ? rep_->text : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT implicit
  operator std::string_view() const { return str(); }  // NOLINT implicit
  std::string_view view() const { return str(); }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  bool empty() const { return str().empty(); }
  int compare(const Name& o) const { return rep_ == o.rep_ ? 0 : str().compare(o.str()); }
  // True when both hold one shared text (equal texts may still be held
  // apart).
  bool shares_text(const Name& o) const { return rep_ == o.rep_; }

  // Texts order as bytes, unsigned, a proper prefix first.
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) { return a.compare(b) <=> 0; }
  friend bool operator==(const Name& a, const Name& b) { return a.rep_ == b.rep_ || a.str() == b.str(); }
  friend bool operator==(const Name& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const Name& a, const std::string& b) { return a.str().compare(b) <=> 0; }

 private:
  struct Rep {
    std::atomic<uint32_t> refs{1};
    std::string text;
  };
  static const std::string& empty_text();
  void release() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  }

  Rep* rep_ = nullptr;
};

// One shared Name per distinct text seen: keys made through one table share
// their texts.
class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable& o) : names_(o.names_) {}
  NameTable& operator=(const NameTable& o) {
    names_ = o.names_;
    last_ = nullptr;
    return *this;
  }
  NameTable(NameTable&& o) noexcept : names_(std::move(o.names_)), last_(std::exchange(o.last_, nullptr)) {}
  NameTable& operator=(NameTable&& o) noexcept {
    names_ = std::move(o.names_);
    last_ = std::exchange(o.last_, nullptr);
    return *this;
  }

  // The table's name for `text`, added when new.
  const Name& intern(std::string_view text);
  // The table's name for the text of `name` (`name` itself when new); a
  // name the table already holds is returned at once.
  const Name& intern_name(const Name& name);

 private:
  // Keyed on each name's own text, which the name keeps alive.
  std::map<std::string_view, Name, std::less<>> names_;
  const Name* last_ = nullptr;
};

}  // namespace zorbel
