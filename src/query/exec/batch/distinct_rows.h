// The rows DISTINCT keeps, told apart over tables a chunk at a time: each
// row is keyed by the typed bytes of its cells (integers, floats, ids and
// texts as their own bytes, no value built), and only the keys of the rows
// kept so far are held. Rows are the same as DISTINCT finds them
// (identical: equal cells slot by slot, floats by their bits, a row holding
// a NaN equal to no other), or as the DISTINCT of an aggregate does (equal
// value keys: every NaN alike, nodes by id whatever they hold).
//
// Rows of one or two slots holding only nodes (or Nulls) are keyed by the
// nodes' numbers instead: each node met is numbered once, and a row's key
// is the word its numbers make, so that what is held is a word per row
// kept and an entry per node. Rows of one slot of integers are keyed by
// the integer. Rows of any other kind met later turn the words kept into
// key bytes, and go on as above.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/table.h"
#include "query/exec/batch/word_set.h"
#include "query/exec/row/node_numbers.h"

namespace zorbel::batch {

class DistinctRows {
 public:
  enum class Same : uint8_t { Identical, EqualKeys };
  explicit DistinctRows(Same same = Same::Identical) : same_(same) {}

  // The rows of `chunk` (over its slots, or only `names` when given) that
  // are not the same as a row kept before, first of each in order; they are
  // kept. Nothing when a slot of `chunk` holds nodes or relationships where
  // an earlier chunk held other values (or the other way round), which
  // keys could not tell apart.
  std::optional<std::vector<uint32_t>> add(const Table& chunk, const std::vector<std::string>* names = nullptr);

  // How many rows are kept.
  uint64_t kept() const {
    return keys_kind_ == Keys::Bytes ? table_.count() : words_.size() + (null_kept_ ? 1 : 0);
  }

 private:
  enum class Keys : uint8_t { Unset, Numbers, Integers, Bytes };
  // How rows of `slots` can be keyed: by node numbers, by their integer,
  // or by bytes.
  Keys word_keys(const std::vector<const Slot*>& slots, std::size_t rows) const;
  std::vector<uint32_t> add_numbered(const std::vector<const Slot*>& slots, std::size_t rows);
  std::vector<uint32_t> add_integers(const Column& integers, std::size_t rows);
  // The number of the node `id` (under the label `label`, where labels
  // tell nodes apart), numbering it when new; 0 is Null.
  uint32_t number_of(const NodeId& id, uint16_t label);
  uint16_t label_number(const std::string& label);
  // The key bytes of the rows kept as words, for keying by bytes from now.
  void key_words_as_bytes();
  // Keeps `key` (of `hash`) unless a row of the same key was kept before
  // (and `checked(code)` holds of it, where its cells were checked);
  // whether it was new.
  bool keep_bytes(std::string_view key, uint64_t hash, const std::function<bool(uint32_t)>& checked);

  Same same_;
  Keys keys_kind_ = Keys::Unset;
  // Rows kept as words: per slot (the first in the low half) its node's
  // number, 0 for Null; or the integer, the row of Null kept apart.
  WordSet words_;
  bool null_kept_ = false;
  std::size_t word_slots_ = 0;
  // The numbers of the nodes met, per label (one index where labels do not
  // tell nodes apart), and each number's node (number - 1) and label.
  std::vector<walker::IdIndex> numbers_;
  std::vector<std::string> labels_;
  std::vector<NodeId> numbered_ids_;
  std::vector<uint16_t> numbered_labels_;
  // Slot variants seen, by slot position: 0 none yet, else index + 1.
  std::vector<uint8_t> variants_;
  CodeTable table_{1024};
  // The key bytes of code c: keys_[starts_[c], starts_[c + 1]).
  std::string keys_;
  std::vector<uint64_t> starts_{0};
  // The rows kept whose cells' keys do not tell every cell apart (values
  // of other kinds than the packed ones), for the test of identity.
  std::unordered_map<uint32_t, Row> checked_;
};

}  // namespace zorbel::batch
