/*
 * Picks out of each chunk the rows not met in it or in an earlier chunk, keeping a key per
 * distinct row between calls. DistinctRows::add is the way in: it lines up the slots, asks
 * word_keys how rows can be keyed, and hands them to add_integers, add_numbered or the byte path
 * that ends in keep_bytes. Keys begin as 64-bit words where the slots allow it. Once a chunk does
 * not fit, key_words_as_bytes respells the kept words as byte keys, and the object stays with
 * bytes from then on. A chunk whose slots cannot be lined up with earlier ones gets nullopt,
 * before any of its rows is kept.
 */
#include "query/exec/batch/distinct_rows.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/node_id.h"
#include "query/exec/row/order.h"
#include "query/exec/values/compare.h"
#include "query/exec/values/value_key.h"

namespace zorbel::batch {
namespace {

using CKind = Column::Kind;
using VKind = RuntimeValue::Kind;

// What a row's key says beyond its bytes.
struct KeyNotes {
  // Some cell's bytes do not tell it apart from every other value (a list,
  // a map, a node held as a value): rows of equal keys are then compared.
  bool check = false;
  // Some cell holds a NaN: the row is the same as no other.
  bool nan = false;
};

template <typename T>
void append_raw(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// The length goes before the text so that cells laid end to end cannot run into each other:
// "a","bc" gives s1a s2bc, while "ab","c" gives s2ab s1c.
void append_text(std::string& out, char tag, std::string_view text) {
  out += tag;
  append_raw(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Keys the bits, not the number, so 0.0 and -0.0 get different keys, and the tag keeps the float
// 1.0 apart from the integer 1.
void append_float(std::string& out, double v, KeyNotes& notes) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  if (std::isnan(v)) {
    // Keyed alike but for the sign, as the key texts write them.
    notes.nan = true;
    bits = (bits & 0x8000000000000000ULL) | 0x7ff8000000000000ULL;
  }
  out += 'f';
  append_raw(out, bits);
}

// The key of a cell held as a value: the packed kinds' bytes as a packed
// column's cells give them, anything else its key text, checked.
void append_value(std::string& out, const RuntimeValue& v, KeyNotes& notes) {
  switch (v.kind()) {
    case VKind::Null: out += 'N'; return;
    case VKind::Integer:
      out += 'i';
      append_raw(out, v.as_integer());
      return;
    case VKind::Float: append_float(out, v.as_float(), notes); return;
    case VKind::Bool:
      out += v.as_bool() ? 'T' : 'F';
      return;
    case VKind::String: append_text(out, 's', v.as_string()); return;
    default: break;
  }
  // Makes add keep the whole row beside its key under Same::Identical, so that a later row with
  // equal bytes is compared value by value before it counts as a repeat.
  notes.check = true;
  if (holds_nan(v)) notes.nan = true;
  append_text(out, 'v', value_key(v));
}

bool column_nan(const Column& c, std::size_t r) {
  if (c.kind() == CKind::Float) return !c.is_null(r) && std::isnan(c.float_at(r));
  if (c.kind() == CKind::Value) return holds_nan(c.value_at(r));
  return false;
}

bool properties_nan(const std::map<std::string, Column, std::less<>>& properties, std::size_t r) {
  for (const auto& [name, column] : properties) {
    if (column_nan(column, r)) return true;
  }
  return false;
}

// Appends one cell as a tag followed by bytes of fixed or stated length, so a row's key is its
// cells' keys in slot order with no separator. Slot names are not part of it: cells match by
// position. key_words_as_bytes writes the same spelling for integers and nodes, so a change to
// either here must be made there too.
void append_cell(std::string& out, const Slot& slot, std::size_t r, bool identical, KeyNotes& notes) {
  if (const Column* c = std::get_if<Column>(&slot)) {
    if (c->is_null(r)) {
      out += 'N';
      return;
    }
    switch (c->kind()) {
      case CKind::Null: out += 'N'; return;
      case CKind::Int:
        out += 'i';
        append_raw(out, c->int_at(r));
        return;
      case CKind::Float: append_float(out, c->float_at(r), notes); return;
      case CKind::Bool: out += c->bool_at(r) ? 'T' : 'F'; return;
      case CKind::Str: append_text(out, 's', c->str_at(r)); return;
      case CKind::Value: append_value(out, c->value_at(r), notes); return;
    }
    return;
  }
  // A node or relationship of a slot: its id (and label, where nodes are
  // told apart by what they hold: one id may be stored under two labels,
  // holding other properties under each) or its key. One slot holds the
  // same properties for the same record, so those need no comparing.
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    if (n->is_null(r)) {
      out += 'N';
      return;
    }
    out += 'n';
    out.append(reinterpret_cast<const char*>(n->ids[r].data()), NodeId::kSize);
    if (identical) append_text(out, 'l', n->label(r));
    if (properties_nan(n->properties, r)) notes.nan = true;
    return;
  }
  const RelSlot& e = std::get<RelSlot>(slot);
  if (e.is_null(r)) {
    out += 'N';
    return;
  }
  out += 'r';
  out.append(reinterpret_cast<const char*>(e.src[r].data()), NodeId::kSize);
  out.append(reinterpret_cast<const char*>(e.dst[r].data()), NodeId::kSize);
  // The two ids have a fixed size and need no length; the type's text varies and carries one.
  append_text(out, 't', e.type(r));
  if (properties_nan(e.properties, r)) notes.nan = true;
}

// Whether a slot holds only Nulls, which key alike whatever holds them.
bool all_null(const Slot& slot, std::size_t rows) {
  // With zero rows this is true, so an empty chunk fits whichever slot kinds came before it.
  for (std::size_t r = 0; r < rows; ++r) {
    if (!slot_null(slot, r)) return false;
  }
  return true;
}

}  // namespace

// Chooses the key form for a chunk without changing state; add calls it while keys are not yet
// bytes. One Int column gives Integers, one or two slots of nodes or Nulls give Numbers, and the
// rest gives Bytes. A form already in use is either kept or given up for Bytes, since a word means
// an integer in one form and node numbers in the other.
DistinctRows::Keys DistinctRows::word_keys(const std::vector<const Slot*>& slots, std::size_t rows) const {
  if (slots.size() == 1 && keys_kind_ != Keys::Numbers) {
    // A slot of Nulls alone goes on as the slot went.
    const Column* c = std::get_if<Column>(slots[0]);
    if (c != nullptr && (c->kind() == CKind::Int || (keys_kind_ == Keys::Integers && all_null(*slots[0], rows)))) {
      return Keys::Integers;
    }
  }
  if (slots.empty() || slots.size() > 2 || keys_kind_ == Keys::Integers) return Keys::Bytes;
  if (keys_kind_ == Keys::Numbers && slots.size() != word_slots_) return Keys::Bytes;
  // Numbers stay below 2^32 - 1, with room for every node of the chunk.
  if (numbered_ids_.size() + rows * slots.size() >= UINT32_MAX - 1) return Keys::Bytes;
  for (const Slot* slot : slots) {
    if (!std::holds_alternative<NodeSlot>(*slot) && !all_null(*slot, rows)) return Keys::Bytes;
  }
  return Keys::Numbers;
}

// Outside Same::Identical all labels share one entry, so a node's id alone decides its number.
// labels_ and numbers_ grow together, which lets the result index both.
uint16_t DistinctRows::label_number(const std::string& label) {
  const bool by_label = same_ == Same::Identical;
  const std::string_view name = by_label ? std::string_view(label) : std::string_view();
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == name) return static_cast<uint16_t>(i);
  }
  labels_.emplace_back(name);
  numbers_.emplace_back();
  return static_cast<uint16_t>(labels_.size() - 1);
}

// Numbers start at 1, leaving 0 for Null. A result equal to `next` means the node is new, as
// earlier numbers are smaller: with 3 nodes numbered, a known one may give 2, while a new one
// gives 4 and is stored at numbered_ids_[3].
uint32_t DistinctRows::number_of(const NodeId& id, uint16_t label) {
  const uint32_t next = static_cast<uint32_t>(numbered_ids_.size() + 1);
  const uint32_t number = numbers_[label].insert(id, next);
  if (number == next) {
    numbered_ids_.push_back(id);
    numbered_labels_.push_back(label);
  }
  return number;
}

std::vector<uint32_t> DistinctRows::add_numbered(const std::vector<const Slot*>& slots, std::size_t rows) {
  word_slots_ = slots.size();
  const bool identical = same_ == Same::Identical;
  std::vector<uint64_t> words(rows, 0);
  std::vector<uint8_t> nan;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const NodeSlot* n = std::get_if<NodeSlot>(slots[s]);
    if (n == nullptr) continue;  // Nulls throughout: 0
    // Labels are looked up once per slot here, so the row loop needs just an array index.
    std::vector<uint16_t> label_numbers;
    for (const std::string& label : n->labels) label_numbers.push_back(label_number(label));
    const unsigned shift = 32 * static_cast<unsigned>(s);
    for (std::size_t r = 0; r < rows; ++r) {
      if (n->is_null(r)) continue;
      const uint16_t label = n->row_labels.empty() ? label_numbers[0] : label_numbers[n->row_labels[r]];
      // The first slot fills the low 32 bits and the second the high ones: numbers 3 and 5 make 5
      // * 2^32 + 3 = 21474836483. A Null leaves its half 0.
      words[r] |= uint64_t{number_of(n->ids[r], label)} << shift;
    }
    if (identical && !n->properties.empty()) {
      nan.resize(rows, 0);
      for (std::size_t r = 0; r < rows; ++r) {
        if (!n->is_null(r) && properties_nan(n->properties, r)) nan[r] = 1;
      }
    }
  }
  // The words are all built before this loop, so the place of a row 16 ahead can be loaded while
  // the current one is looked up.
  constexpr std::size_t kAhead = 16;
  std::vector<uint32_t> fresh;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r + kAhead < rows) words_.prefetch(words[r + kAhead]);
    // A row holding a NaN is the same as no other, and is not kept.
    if (!nan.empty() && nan[r] != 0) {
      fresh.push_back(static_cast<uint32_t>(r));
    } else if (words_.insert(words[r])) {
      fresh.push_back(static_cast<uint32_t>(r));
    }
  }
  return fresh;
}

std::vector<uint32_t> DistinctRows::add_integers(const Column& integers, std::size_t rows) {
  std::vector<uint32_t> fresh;
  const bool typed = integers.kind() == CKind::Int;
  constexpr std::size_t kAhead = 16;
  for (std::size_t r = 0; r < rows; ++r) {
    if (!typed || integers.is_null(r)) {
      // Each 64-bit pattern is a possible integer, so Null has no word to spare and is tracked by
      // a flag; the first Null sets it and is the one reported. A column that is not Int gets here
      // holding Nulls alone.
      if (!std::exchange(null_kept_, true)) fresh.push_back(static_cast<uint32_t>(r));
      continue;
    }
    // The row ahead is tested for Null before its integer is read.
    if (r + kAhead < rows && !integers.is_null(r + kAhead)) {
      words_.prefetch(static_cast<uint64_t>(integers.int_at(r + kAhead)));
    }
    if (words_.insert(static_cast<uint64_t>(integers.int_at(r)))) fresh.push_back(static_cast<uint32_t>(r));
  }
  return fresh;
}

// Codes are handed out in order, and key c lies in keys_ from starts_[c] to starts_[c + 1].
// `checked` is asked about a kept key with the same bytes once some row needs comparing; if it
// says no, the row gets a code of its own despite the equal bytes.
bool DistinctRows::keep_bytes(std::string_view key, uint64_t hash, const std::function<bool(uint32_t)>& checked) {
  const uint32_t code = table_.find_or_add(hash, [&](uint32_t c) {
    const std::string_view kept(keys_.data() + starts_[c], starts_[c + 1] - starts_[c]);
    return kept == key && (checked_.empty() || checked(c));
  });
  // starts_ has one entry more than there are kept keys. With 2 kept it has 3: code 1 gives 2 < 3,
  // a repeat, while code 2 gives 3 < 3, false, so the key is new and must be appended to keep the
  // codes and starts_ in step.
  if (code + 1 < starts_.size()) return false;
  keys_ += key;
  starts_.push_back(keys_.size());
  return true;
}

// Moves the kept words into the byte table, spelled and hashed as add does for a row; with any
// difference, a row kept earlier would come out as new again. It reads keys_kind_ to know what the
// words mean, so it must run before add sets Bytes. checked_ is still empty then, so the bytes
// alone decide.
void DistinctRows::key_words_as_bytes() {
  const bool identical = same_ == Same::Identical;
  std::string key;
  if (keys_kind_ == Keys::Integers) {
    if (null_kept_) keep_bytes("N", mix64(std::hash<std::string_view>()("N")), [](uint32_t) { return true; });
    words_.for_each([&](uint64_t word) {
      key.assign(1, 'i');
      append_raw(key, static_cast<int64_t>(word));
      keep_bytes(key, mix64(std::hash<std::string_view>()(key)), [](uint32_t) { return true; });
    });
  }
  words_.for_each([&](uint64_t word) {
    if (keys_kind_ != Keys::Numbers) return;
    key.clear();
    for (std::size_t s = 0; s < word_slots_; ++s) {
      // Undoes the packing of add_numbered; the number less one is the node's index in
      // numbered_ids_ and numbered_labels_.
      const uint32_t number = static_cast<uint32_t>(word >> (32 * s));
      if (number == 0) {
        key += 'N';
        continue;
      }
      key += 'n';
      key.append(reinterpret_cast<const char*>(numbered_ids_[number - 1].data()), NodeId::kSize);
      if (identical) append_text(key, 'l', labels_[numbered_labels_[number - 1]]);
    }
    keep_bytes(key, mix64(std::hash<std::string_view>()(key)), [](uint32_t) { return true; });
  });
  words_ = WordSet();
  null_kept_ = false;
  numbers_.clear();
  labels_.clear();
  numbered_ids_ = {};
  numbered_labels_ = {};
}

std::optional<std::vector<uint32_t>> DistinctRows::add(const Table& chunk, const std::vector<std::string>* names) {
  std::vector<const Slot*> slots;
  std::vector<const std::string*> slot_names;
  if (names != nullptr) {
    for (const std::string& name : *names) {
      auto it = chunk.slots.find(name);
      if (it == chunk.slots.end()) return std::nullopt;
      slots.push_back(&it->second);
      slot_names.push_back(&it->first);
    }
  } else {
    for (const auto& [name, slot] : chunk.slots) {
      slots.push_back(&slot);
      slot_names.push_back(&name);
    }
  }
  if (variants_.empty()) variants_.assign(slots.size(), 0);
  if (variants_.size() != slots.size()) return std::nullopt;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (all_null(*slots[s], chunk.rows)) continue;
    // One more than the slot's variant index, so that 0 can mean nothing but Nulls so far and a
    // later chunk can still settle it. A change is refused because the same node keys differently
    // as a node slot ('n') and as a value in a column ('v').
    const uint8_t variant = static_cast<uint8_t>(slots[s]->index() + 1);
    if (variants_[s] != 0 && variants_[s] != variant) return std::nullopt;
    variants_[s] = variant;
  }
  if (keys_kind_ != Keys::Bytes) {
    const Keys keys = word_keys(slots, chunk.rows);
    if (keys == Keys::Numbers || keys == Keys::Integers) {
      keys_kind_ = keys;
      return keys == Keys::Numbers ? add_numbered(slots, chunk.rows) : add_integers(std::get<Column>(*slots[0]), chunk.rows);
    }
    // Unset means no chunk has been keyed yet, so there are no words to carry over.
    if (keys_kind_ != Keys::Unset) key_words_as_bytes();
    keys_kind_ = Keys::Bytes;
  }
  const auto row_of = [&](std::size_t r) {
    Row row;
    for (std::size_t s = 0; s < slots.size(); ++s) row.emplace(*slot_names[s], slot_value(*slots[s], r));
    return row;
  };
  const bool identical = same_ == Same::Identical;
  // Every row's key first, so that each lookup can load its place in the
  // table while the rows before it are looked up.
  std::string chunk_keys;
  // Offsets rather than views, since chunk_keys may move its storage as it grows.
  std::vector<std::size_t> ends;
  std::vector<uint64_t> hashes;
  std::vector<KeyNotes> notes_of;
  ends.reserve(chunk.rows);
  hashes.reserve(chunk.rows);
  notes_of.reserve(chunk.rows);
  for (std::size_t r = 0; r < chunk.rows; ++r) {
    const std::size_t start = chunk_keys.size();
    KeyNotes notes;
    for (const Slot* slot : slots) append_cell(chunk_keys, *slot, r, identical, notes);
    ends.push_back(chunk_keys.size());
    hashes.push_back(mix64(std::hash<std::string_view>()(std::string_view(chunk_keys).substr(start))));
    notes_of.push_back(notes);
  }
  constexpr std::size_t kAhead = 16;
  std::vector<uint32_t> fresh;
  for (std::size_t r = 0; r < chunk.rows; ++r) {
    if (r + kAhead < chunk.rows) table_.prefetch(hashes[r + kAhead]);
    // Under Same::Identical a row with a NaN is reported each time and never stored. Otherwise it
    // goes on to the lookup, where NaNs of the same sign key alike and the second is a repeat.
    if (identical && notes_of[r].nan) {
      fresh.push_back(static_cast<uint32_t>(r));
      continue;
    }
    const std::size_t start = r == 0 ? 0 : ends[r - 1];
    const std::string_view key(chunk_keys.data() + start, ends[r] - start);
    std::optional<Row> row;
    const bool added = keep_bytes(key, hashes[r], [&](uint32_t c) {
      auto it = checked_.find(c);
      // A kept row without an entry has bytes that tell it apart fully, so equal bytes settle it.
      if (it == checked_.end()) return true;
      // Built at most once per row, however many kept rows it is compared with, and reused below
      // if the row is stored.
      if (!row) row = row_of(r);
      return maps_identical(it->second, *row);
    });
    if (!added) continue;
    // The key just added holds the highest code, as codes run from 0 without gaps.
    const uint32_t code = table_.count() - 1;
    if (identical && notes_of[r].check) checked_.emplace(code, row ? std::move(*row) : row_of(r));
    fresh.push_back(static_cast<uint32_t>(r));
  }
  return fresh;
}

}  // namespace zorbel::batch
