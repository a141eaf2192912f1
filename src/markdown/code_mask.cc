#include "markdown/code_mask.h"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "markdown/unicode.h"

// The parser reports code as text pointers into the source but gives no
// positions for fences and backtick strings. The masker anchors each code
// construct on its first text in the source and finds the markup around it
// there: fences on the lines around a block's content, backtick strings
// beside a span's content.

namespace zorbel::markdown {
namespace {

class Masker {
 public:
  explicit Masker(std::string_view src) : src_(src), out_(src) {}

  std::string run() && {
    if (src_.size() >= std::numeric_limits<MD_SIZE>::max()) return std::move(out_);
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = 0;  // plain CommonMark
    parser.enter_block = &Masker::enter_block;
    parser.leave_block = &Masker::leave_block;
    parser.enter_span = &Masker::enter_span;
    parser.leave_span = &Masker::leave_span;
    parser.text = &Masker::text;
    // A parser failure (out of memory) leaves what was masked so far.
    md_parse(src_.data(), static_cast<MD_SIZE>(src_.size()), &parser, this);
    return std::move(out_);
  }

 private:
  struct CodeText {
    std::optional<size_t> first;  // offset of the first text from the source
    size_t lines_before_first = 0;
    size_t last_end = 0;  // end offset of the last text from the source
    size_t line_ends = 0;  // line breaks reported so far
    void reset() { *this = CodeText{}; }
  };

  static Masker& self(void* u) { return *static_cast<Masker*>(u); }

  static int enter_block(MD_BLOCKTYPE type, void* detail, void* u) {
    Masker& m = self(u);
    if (type == MD_BLOCK_CODE) {
      m.in_block_ = true;
      m.fence_char_ = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail)->fence_char;
      m.code_.reset();
      m.floor_ = m.cursor_;
    }
    return 0;
  }

  static int leave_block(MD_BLOCKTYPE type, void*, void* u) {
    Masker& m = self(u);
    if (type == MD_BLOCK_CODE && m.in_block_) {
      m.in_block_ = false;
      if (m.fence_char_ == 0) {
        m.mask_indented_block();
      } else {
        m.mask_fenced_block();
      }
    }
    return 0;
  }

  static int enter_span(MD_SPANTYPE type, void*, void* u) {
    Masker& m = self(u);
    if (type == MD_SPAN_CODE) {
      m.in_span_ = true;
      m.code_.reset();
      m.floor_ = m.cursor_;
    }
    return 0;
  }

  static int leave_span(MD_SPANTYPE type, void*, void* u) {
    Masker& m = self(u);
    if (type == MD_SPAN_CODE && m.in_span_) {
      m.in_span_ = false;
      m.mask_span();
    }
    return 0;
  }

  static int text(MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* u) {
    Masker& m = self(u);
    const std::optional<size_t> off = m.offset_of(text, size);
    if (m.in_block_ || m.in_span_) {
      if (size == 1 && text[0] == '\n') {
        ++m.code_.line_ends;
        return 0;
      }
      if (off) {
        if (!m.code_.first) {
          m.code_.first = *off;
          m.code_.lines_before_first = m.code_.line_ends;
        }
        m.code_.last_end = *off + size;
      }
    }
    if (off) m.cursor_ = std::max(m.cursor_, *off + size);
    return 0;
  }

  // Offset of a text in the source, or nothing for text the parser made up
  // (line breaks, replacement characters, expanded tabs).
  std::optional<size_t> offset_of(const MD_CHAR* text, MD_SIZE size) const {
    const auto p = reinterpret_cast<uintptr_t>(text);
    const auto b = reinterpret_cast<uintptr_t>(src_.data());
    if (text == nullptr || p < b || p - b > src_.size() || size > src_.size() - (p - b)) {
      return std::nullopt;
    }
    return static_cast<size_t>(p - b);
  }

  size_t line_start(size_t pos) const {
    const size_t nl = pos == 0 ? std::string_view::npos : src_.rfind('\n', pos - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }
  // Offset of the line break ending the line that holds pos (or the end).
  size_t line_end(size_t pos) const {
    const size_t nl = src_.find('\n', pos);
    return nl == std::string_view::npos ? src_.size() : nl;
  }
  // Line content without its terminator, "\r" included.
  size_t content_end(size_t line_begin) const {
    size_t e = line_end(line_begin);
    if (e > line_begin && src_[e - 1] == '\r') --e;
    return e;
  }

  void blank(size_t begin, size_t end) {
    end = std::min(end, out_.size());
    for (size_t i = begin; i < end; ++i) out_[i] = ' ';
    cursor_ = std::max(cursor_, end);
  }

  void mask_indented_block() {
    if (code_.first) blank(*code_.first, code_.last_end);
  }

  void mask_fenced_block() {
    // The opening fence: the line above the first content line, or, for a
    // block without text of its own, the first fence run after the cursor.
    size_t open_line;
    if (code_.first) {
      open_line = line_start(*code_.first);
      for (size_t i = 0; i <= code_.lines_before_first && open_line > 0; ++i) {
        open_line = line_start(open_line - 1);
      }
    } else {
      const std::optional<size_t> run = find_run(floor_, 3);
      if (!run) return;
      open_line = line_start(*run);
    }
    const size_t open_end = content_end(open_line);
    size_t begin = src_.find(fence_char_, open_line);
    if (begin == std::string_view::npos || begin >= open_end) begin = open_line;
    size_t fence_len = 0;
    while (begin + fence_len < open_end && src_[begin + fence_len] == fence_char_) ++fence_len;

    // Content lines follow the opening line; a closing fence may follow them.
    size_t line = open_line;
    size_t end = open_end;
    for (size_t i = 0; i < code_.line_ends && line < src_.size(); ++i) {
      const size_t nl = line_end(line);
      if (nl >= src_.size()) break;
      line = nl + 1;
      end = content_end(line);
    }
    const size_t nl = line_end(line);
    if (nl < src_.size() && is_closing_fence(nl + 1, fence_len)) end = content_end(nl + 1);
    if (code_.first) end = std::max(end, code_.last_end);
    blank(begin, end);
  }

  // Whether the line at `line` is a run of at least `len` fence characters
  // behind block-quote markers and indentation, followed by blanks only.
  bool is_closing_fence(size_t line, size_t len) const {
    const size_t e = content_end(line);
    size_t i = line;
    while (i < e && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '>')) ++i;
    size_t run = 0;
    while (i < e && src_[i] == fence_char_) ++i, ++run;
    if (run < len || run == 0) return false;
    while (i < e && (src_[i] == ' ' || src_[i] == '\t')) ++i;
    return i == e;
  }

  // Start of the first run of at least `min` fence characters at or after pos.
  std::optional<size_t> find_run(size_t pos, size_t min) const {
    while (pos < src_.size()) {
      const size_t s = src_.find(fence_char_, pos);
      if (s == std::string_view::npos) return std::nullopt;
      size_t e = s;
      while (e < src_.size() && src_[e] == fence_char_) ++e;
      if (e - s >= min) return s;
      pos = e;
    }
    return std::nullopt;
  }

  void mask_span() {
    // The opening backtick string ends before the content (with at most a
    // blank, a line break and container markers between).
    const size_t floor = floor_;
    size_t open;
    if (code_.first && *code_.first >= floor) {
      open = *code_.first;
      while (open > floor && src_[open - 1] != '`') --open;
    } else {
      open = src_.find('`', floor);
      if (open == std::string_view::npos) return;
      while (open < src_.size() && src_[open] == '`') ++open;
    }
    size_t run_end = open;
    while (open > floor && src_[open - 1] == '`') --open;
    const size_t run = run_end - open;
    if (run == 0) return;
    // The closing string is the next backtick string of the same length.
    size_t pos = std::max(run_end, code_.first ? code_.last_end : run_end);
    size_t close_end = std::max(run_end, code_.last_end);
    while (pos < src_.size()) {
      const size_t s = src_.find('`', pos);
      if (s == std::string_view::npos) break;
      size_t e = s;
      while (e < src_.size() && src_[e] == '`') ++e;
      if (e - s == run) {
        close_end = e;
        break;
      }
      pos = e;
    }
    blank(open, close_end);
  }

  std::string_view src_;
  std::string out_;
  size_t cursor_ = 0;  // everything before it has been seen as text or masked
  size_t floor_ = 0;   // the cursor when the current code construct began
  bool in_block_ = false;
  bool in_span_ = false;
  char fence_char_ = 0;
  CodeText code_;
};

}  // namespace

std::string mask_code(std::string_view body) {
  std::string masked = Masker(body).run();
  // Masking replaces whole characters, so the result stays well-formed
  // whenever the body was.
  return masked;
}

}  // namespace zorbel::markdown
