/*
 * Sets up the parts of the cache around one shared budget, gives each part a function that weighs
 * its entries, and turns the arguments of lookups and insertions into string keys. A getter and
 * its insert build the key in the same way, so an entry is found only with the arguments it was
 * inserted under. All state sits behind one shared pointer, which is why methods that change it
 * are const. A miss gives null or an empty optional. Lookups and insertions are counted for whole
 * objects, node metadata, edge streams and edge readers, and for no other part.
 */
#include "storage/read/cache.h"

#include <parquet/column_page.h>
#include <parquet/metadata.h>

namespace zorbel {
namespace {

// The streams must not be null, as they are read without a check. Each stream is charged for its
// name, its PropertyTexts struct and the weight that the texts report themselves.
uint64_t streams_weight(std::string_view path, const std::shared_ptr<const EdgeStreams>& s) {
  uint64_t w = path.size() + sizeof(EdgeStreams);
  for (const auto& [name, stream] : s->streams) w += name.size() + sizeof(PropertyTexts) + stream.weight();
  // The struct of the overflow stream lies inside EdgeStreams, because an optional stores its
  // value in place. sizeof(EdgeStreams) has counted it already, and only its own weight is added.
  if (s->overflow) w += s->overflow->weight();
  return w;
}

// An opened reader keeps the file's bytes alive, its per-key degrees and its
// streams' frame indexes.
uint64_t reader_weight(std::string_view path, const std::shared_ptr<const EdgeSstReader>& r) {
  // The file's bytes are a plain summand here, and can_keep_edge_reader relies on that when it
  // subtracts them again. The reader must not be null.
  uint64_t w = path.size() + sizeof(EdgeSstReader) + r->bytes().size();
  w += 8 * r->cumulative_degrees().size();
  w += 72 * r->sections().size();
  // A reader may have no fence, and single slots of frames() may be null; both then add nothing.
  if (r->fence()) w += 24 * r->fence()->entries.size();
  for (const auto& frames : r->frames()) w += frames ? frames->weight() : 0;
  return w;
}

// A ranged reader's key: its path with a suffix no object path ends in.
std::string ranged_reader_key(std::string_view path) { return std::string(path) + "#ranges"; }

// Decoded footer metadata is larger than its serialized form; twice the
// serialized size plus a fixed part is the estimate.
uint64_t meta_weight(std::string_view path, const std::shared_ptr<parquet::FileMetaData>& m) {
  // A path of 20 bytes with a footer of 3000 serialized bytes weighs 20 + 1024 + 6000 = 7044. The
  // size is widened to 64 bits before it is used in the sum, and null metadata is charged for the
  // path and the fixed part alone.
  return path.size() + 1024 + (m ? 2 * static_cast<uint64_t>(m->size()) : 0);
}

// Weighs the entries of both node_pages and node_key_pages, so a page costs the same whichever of
// the two holds it. A null page weighs its key.
uint64_t column_page_weight(std::string_view key, const std::shared_ptr<const NodeColumnPage>& v) {
  return key.size() + (v ? v->weight() : 0);
}

}  // namespace

// The budget is declared first in State and so is built first, which makes budget.get() valid for
// every part after it. Each part is given the whole capacity as its own limit, so one part may
// fill the cache alone; it is the shared budget that bounds their sum. Parts built with
// Kind::Index are those whose entries are evicted after the others.
SstCache::State::State(uint64_t capacity)
    : budget(std::make_shared<CacheBudget>(capacity)),
      objects(kObjectShards, capacity, kHighPriorityRatio,
              [](std::string_view key, const Bytes& value) { return key.size() + value.size(); }, budget.get()),
      node_meta(1, capacity, kHighPriorityRatio, meta_weight, budget.get(), CacheBudget::Kind::Index),
      edge_streams(1, capacity, kHighPriorityRatio, streams_weight, budget.get()),
      edge_readers(1, capacity, kHighPriorityRatio, reader_weight, budget.get(), CacheBudget::Kind::Index),
      // One shard, as for scanned columns: a busy node's chunks are many.
      edge_rows(1, capacity, kHighPriorityRatio,
                [](std::string_view key, const std::shared_ptr<const PropertyRowChunk>& v) {
                  // The fixed 64 is charged for each entry on top of its key, so an entry with a
                  // null value still has a weight beyond the key.
                  return key.size() + 64 + (v ? v->weight : 0);
                }, budget.get()),
      edge_cursors(1, capacity, kHighPriorityRatio,
                   [](std::string_view key, const std::shared_ptr<PropertyStreamCursor>& v) {
                     return key.size() + 64 + (v ? v->weight() : 0);
                   }, budget.get()),
      // One shard, as for the row chunks.
      edge_packed(1, capacity, kHighPriorityRatio,
                  [](std::string_view key, const std::shared_ptr<const std::string>& v) {
                    // The string is charged by capacity and not by size, since the memory it
                    // reserved stays allocated while the entry lives.
                    return key.size() + 96 + (v ? v->capacity() : 0);
                  }, budget.get()),
      // One shard, as for scanned columns: a scan's columns are few and
      // large.
      edge_columns(1, capacity, kHighPriorityRatio,
                   [](std::string_view key, const std::shared_ptr<const EdgeColumn>& v) {
                     return key.size() + 64 + (v ? v->weight() : 0);
                   }, budget.get()),
      node_files(1, capacity, kHighPriorityRatio,
                 [](std::string_view key, const std::shared_ptr<const NodeFileIndex>& v) {
                   return key.size() + (v ? v->weight() : 0);
                 }, budget.get(), CacheBudget::Kind::Index),
      node_groups(1, capacity, kHighPriorityRatio,
                  [](std::string_view key, const std::shared_ptr<const NodeGroupRows>& v) {
                    return key.size() + (v ? v->weight : 0);
                  }, budget.get()),
      node_dictionaries(1, capacity, kHighPriorityRatio,
                        [](std::string_view key, const std::shared_ptr<const NodeDictionaries>& v) {
                          uint64_t w = key.size() + 64;
                          if (v) {
                            // A row group can have null slots among its dictionary pages, and each
                            // slot costs 16 either way. With a key of 10 bytes and three slots,
                            // one null and two weighing 1000 and 500, the entry weighs 10 + 64 +
                            // 48 + 1500 = 1622.
                            for (const auto& page : *v) w += 16 + (page ? node_dictionary_weight(*page) : 0);
                          }
                          return w;
                        }, budget.get()),
      node_pages(1, capacity, kHighPriorityRatio, column_page_weight, budget.get()),
      node_key_pages(1, capacity, kHighPriorityRatio, column_page_weight, budget.get()),
      blooms(kObjectShards, capacity, kHighPriorityRatio,
             [](std::string_view key, const std::shared_ptr<const BloomFilter>& v) {
               // The filter's size is taken from its blocks: 100 blocks add 100 times the size of
               // one block to the key and the fixed 64.
               return key.size() + 64 + (v ? sizeof(BloomFilter::Block) * v->blocks().size() : 0);
             }, budget.get(), CacheBudget::Kind::Index),
      // One shard: a scan's entries are few and large, and hashed over
      // shards a fraction of the capacity each, one label's columns would
      // evict each other long before the whole capacity is used.
      scanned(1, capacity, kHighPriorityRatio,
              [](std::string_view key, const std::shared_ptr<const ScannedColumn>& v) {
                return key.size() + 64 + (v ? v->weight() : 0);
              }, budget.get()),
      edge_orders(
          1, capacity, kHighPriorityRatio, [](std::string_view key, const uint8_t&) { return key.size() + 64; },
          budget.get(), CacheBudget::Kind::Index) {}

// Each call allocates a State of its own. Copies of the returned cache point to that same State
// and answer true to shares_with, while the results of two calls never share entries, counters or
// budget.
SstCache SstCache::create(uint64_t capacity_bytes) {
  return SstCache(std::make_shared<State>(capacity_bytes == 0 ? 1 : capacity_bytes));
}

std::optional<Bytes> SstCache::get_bytes(std::string_view path) const {
  std::optional<Bytes> found = state_->objects.get(path);
  // The lookup itself is counted, so a caller that asks twice for the same object counts twice.
  count(found ? kObjectHits : kObjectMisses);
  return found;
}

// Works out the weight as the objects part does, path plus bytes, so the two formulas have to
// change together. A path of 30 bytes and an object of 1000 are tested as 1030.
bool SstCache::can_keep_object(std::string_view path, uint64_t size) const {
  // The last shard has the smallest capacity.
  const uint64_t weight = path.size() + size;
  // Both limits have to hold. An object may fit the budget as a whole and still be too heavy for
  // one of the eight shards, and which shard its path falls into is not asked here, so the
  // smallest one decides.
  return weight <= state_->objects.shard_capacity(kObjectShards - 1) &&
         state_->budget->can_keep(weight, CacheBudget::Kind::Contents);
}

void SstCache::insert_bytes(std::string path, Bytes bytes) const {
  // Counted before the insertion and whatever its outcome, so the counter tells how many
  // insertions were asked for and not how many objects are held.
  count(kObjectInserts);
  state_->objects.insert(std::move(path), std::move(bytes));
}

std::shared_ptr<parquet::FileMetaData> SstCache::get_node_meta(std::string_view path) const {
  auto found = state_->node_meta.get(path);
  // What is counted is whether an entry was found, not whether its pointer is set. An entry
  // holding null would count as a hit and still look like a miss to the caller.
  count(found ? kNodeMetaHits : kNodeMetaMisses);
  return found ? *found : nullptr;
}

void SstCache::insert_node_meta(std::string path, std::shared_ptr<parquet::FileMetaData> meta) const {
  count(kNodeMetaInserts);
  state_->node_meta.insert(std::move(path), std::move(meta));
}

std::shared_ptr<const EdgeStreams> SstCache::get_edge_streams(std::string_view path) const {
  auto found = state_->edge_streams.get(path);
  // Hits and misses concern the streams of a file as a whole; reads by chunk go through edge_rows
  // and edge_packed and leave these counters alone.
  count(found ? kEdgeStreamsHits : kEdgeStreamsMisses);
  return found ? *found : nullptr;
}

void SstCache::insert_edge_streams(std::string path, std::shared_ptr<const EdgeStreams> streams) const {
  count(kEdgeStreamsInserts);
  state_->edge_streams.insert(std::move(path), std::move(streams));
}

namespace {
// A chunk's key: the path, '#', the chunk number, '/' and the stream name.
std::string row_chunk_key(std::string_view path, std::string_view stream, uint64_t chunk) {
  // Chunk 3 of stream "age" in file "e7" gets the key "e7#3/age". The '/' ends the number: without
  // it, chunk 2 of a stream "1x" and chunk 21 of a stream "x" would share a key.
  std::string key(path);
  key += '#';
  key += std::to_string(chunk);
  key += '/';
  key += stream;
  return key;
}
}  // namespace

std::shared_ptr<const PropertyRowChunk> SstCache::get_edge_row_chunk(std::string_view path, std::string_view stream,
                                                                     uint64_t chunk) const {
  // A miss says only that this chunk is not held. Neighbouring chunks are entries of their own and
  // can be evicted one by one.
  auto found = state_->edge_rows.get(row_chunk_key(path, stream, chunk));
  return found ? *found : nullptr;
}

void SstCache::insert_edge_row_chunk(std::string_view path, std::string_view stream, uint64_t chunk,
                                     std::shared_ptr<const PropertyRowChunk> rows) const {
  state_->edge_rows.insert(row_chunk_key(path, stream, chunk), std::move(rows));
}

namespace {
// The slot number stands where a chunk number would, so slot 2 of stream "age" in file "e7" has
// the key "e7#2/age@".
std::string cursor_key(std::string_view path, std::string_view stream, uint64_t slot) {
  return row_chunk_key(path, stream, slot) + "@";
}
}  // namespace

std::shared_ptr<PropertyStreamCursor> SstCache::get_edge_cursor(std::string_view path, std::string_view stream,
                                                                uint64_t slot) const {
  // The cursor stays in its slot and is not const, so the caller shares one changeable object with
  // whoever else gets it. take_edge_cursor is the way to remove it from the slot.
  auto found = state_->edge_cursors.get(cursor_key(path, stream, slot));
  return found ? *found : nullptr;
}

std::shared_ptr<PropertyStreamCursor> SstCache::take_edge_cursor(std::string_view path, std::string_view stream,
                                                                 uint64_t slot) const {
  // The entry leaves the cache with this call. A second take of the slot returns null until
  // insert_edge_cursor puts a cursor there again.
  auto found = state_->edge_cursors.take(cursor_key(path, stream, slot));
  return found ? *found : nullptr;
}

void SstCache::insert_edge_cursor(std::string_view path, std::string_view stream, uint64_t slot,
                                  std::shared_ptr<PropertyStreamCursor> cursor) const {
  state_->edge_cursors.insert(cursor_key(path, stream, slot), std::move(cursor));
}

std::shared_ptr<const std::string> SstCache::get_edge_packed_chunk(std::string_view path, std::string_view stream,
                                                                   uint64_t chunk) const {
  // Packed chunks use the same keys as decoded rows but live in a part of their own, so both forms
  // of one chunk can be held at once and are evicted apart.
  auto found = state_->edge_packed.get(row_chunk_key(path, stream, chunk));
  return found ? *found : nullptr;
}

void SstCache::insert_edge_packed_chunk(std::string_view path, std::string_view stream, uint64_t chunk,
                                        std::shared_ptr<const std::string> packed) const {
  state_->edge_packed.insert(row_chunk_key(path, stream, chunk), std::move(packed));
}

std::shared_ptr<const EdgeSstReader> SstCache::get_edge_reader(std::string_view path) const {
  auto found = state_->edge_readers.get(path);
  count(found ? kEdgeReaderHits : kEdgeReaderMisses);
  return found ? *found : nullptr;
}

bool SstCache::can_keep_edge_reader(std::string_view path, const std::shared_ptr<const EdgeSstReader>& reader,
                                    bool by_ranges) const {
  // The readers have a single shard, so shard 0 stands for the whole part.
  const uint64_t capacity = state_->edge_readers.shard_capacity(0);
  // The reader passed in still holds the file's bytes, while the one made from it by ranges will
  // not, so they are taken off. If a reader weighs 1000 with 900 bytes of file, 100 is compared
  // with the capacity. The difference cannot wrap, because reader_weight added those same bytes.
  if (by_ranges) return reader_weight(ranged_reader_key(path), reader) - reader->bytes().size() <= capacity;
  return reader_weight(path, reader) <= capacity;
}

void SstCache::insert_edge_reader(std::string path, std::shared_ptr<const EdgeSstReader> reader) const {
  count(kEdgeReaderInserts);
  state_->edge_readers.insert(std::move(path), std::move(reader));
}

std::shared_ptr<const EdgeSstReader> SstCache::get_edge_ranged_reader(std::string_view path) const {
  // Goes through get_edge_reader so that ranged readers are counted with the opened ones. The
  // suffix in the key keeps the two kinds apart, and both can be held for one path.
  return get_edge_reader(ranged_reader_key(path));
}

void SstCache::insert_edge_ranged_reader(std::string_view path, std::shared_ptr<const EdgeSstReader> reader) const {
  insert_edge_reader(ranged_reader_key(path), std::move(reader));
}

std::optional<bool> SstCache::get_edge_order(std::string_view path) const {
  auto found = state_->edge_orders.get(path);
  // There are three answers: true, false, and nothing when the order is not held. An empty result
  // must not be read as unordered.
  return found ? std::optional<bool>(*found != 0) : std::nullopt;
}

void SstCache::insert_edge_order(std::string path, bool ordered) const {
  state_->edge_orders.insert(std::move(path), ordered ? 1 : 0);
}

std::shared_ptr<const NodeFileIndex> SstCache::get_node_file(std::string_view path) const {
  // Neither this lookup nor its insertion is counted, so the node metadata counters tell nothing
  // about file indexes.
  auto found = state_->node_files.get(path);
  return found ? *found : nullptr;
}

void SstCache::insert_node_file(std::string path, std::shared_ptr<const NodeFileIndex> index) const {
  state_->node_files.insert(std::move(path), std::move(index));
}

namespace {
// Group 2 of file "n5" gives "n5#2", and page 0 of that group gives "n5#2.0". Page 0 is a real
// page, so a negative number is what stands for the whole group.
std::string group_key(std::string_view path, int group, int page) {
  std::string key(path);
  key += '#';
  key += std::to_string(group);
  if (page >= 0) {
    key += '.';
    key += std::to_string(page);
  }
  return key;
}
}  // namespace

std::shared_ptr<const NodeGroupRows> SstCache::get_node_group(std::string_view path, int group, int page) const {
  // The rows of one page and the rows of the whole group are separate entries: holding the group
  // does not answer a lookup for one of its pages.
  auto found = state_->node_groups.get(group_key(path, group, page));
  return found ? *found : nullptr;
}

void SstCache::insert_node_group(std::string_view path, int group, std::shared_ptr<const NodeGroupRows> rows,
                                 int page) const {
  state_->node_groups.insert(group_key(path, group, page), std::move(rows));
}

std::shared_ptr<const NodeGroupRows> SstCache::get_node_group_keys(std::string_view path, int group) const {
  // The keys alone share the node_groups part with whole groups, and the suffix tells them apart:
  // "n5#2k" here, "n5#2i" for the ids and "n5#2" for all columns. Without it, a caller that needs
  // every column could be given rows that lack most of them.
  auto found = state_->node_groups.get(group_key(path, group, -1) + "k");
  return found ? *found : nullptr;
}

void SstCache::insert_node_group_keys(std::string_view path, int group, std::shared_ptr<const NodeGroupRows> rows) const {
  state_->node_groups.insert(group_key(path, group, -1) + "k", std::move(rows));
}

std::shared_ptr<const NodeGroupRows> SstCache::get_node_group_ids(std::string_view path, int group) const {
  // Looks for the ids alone and does not fall back to an entry with more columns, even when the
  // whole group or its keys are held.
  auto found = state_->node_groups.get(group_key(path, group, -1) + "i");
  return found ? *found : nullptr;
}

void SstCache::insert_node_group_ids(std::string_view path, int group, std::shared_ptr<const NodeGroupRows> rows) const {
  state_->node_groups.insert(group_key(path, group, -1) + "i", std::move(rows));
}

std::shared_ptr<const NodeDictionaries> SstCache::get_node_dictionaries(std::string_view path, int group) const {
  // Needs no suffix although the key equals that of the whole group, because dictionaries are kept
  // in another part.
  auto found = state_->node_dictionaries.get(group_key(path, group, -1));
  return found ? *found : nullptr;
}

void SstCache::insert_node_dictionaries(std::string_view path, int group,
                                        std::shared_ptr<const NodeDictionaries> dictionaries) const {
  state_->node_dictionaries.insert(group_key(path, group, -1), std::move(dictionaries));
}

namespace {
// Page 4 of column 3 in group 2 of file "n5" has the key "n5#2:3.4", and the dictionary page of
// that column "n5#2:3.-1". The separators keep group 1 with column 23 apart from group 12 with
// column 3.
std::string column_page_key(std::string_view path, int group, int column, int page) {
  std::string key(path);
  key += '#';
  key += std::to_string(group);
  key += ':';
  key += std::to_string(column);
  key += '.';
  key += std::to_string(page);
  return key;
}
}  // namespace

std::shared_ptr<const NodeColumnPage> SstCache::get_node_column_page(std::string_view path, int group, int column,
                                                                     int page, bool key) const {
  // The flag chooses the part and is not written into the key. A page inserted with one value of
  // it is not found with the other, so both calls must classify the page alike.
  auto& pages = key ? state_->node_key_pages : state_->node_pages;
  auto found = pages.get(column_page_key(path, group, column, page));
  return found ? *found : nullptr;
}

void SstCache::insert_node_column_page(std::string_view path, int group, int column, int page, bool key,
                                       std::shared_ptr<const NodeColumnPage> decoded) const {
  auto& pages = key ? state_->node_key_pages : state_->node_pages;
  pages.insert(column_page_key(path, group, column, page), std::move(decoded));
}

std::shared_ptr<const BloomFilter> SstCache::get_bloom(std::string_view path) const {
  // Found by the path of the side-car, not by that of the file it belongs to.
  auto found = state_->blooms.get(path);
  return found ? *found : nullptr;
}

void SstCache::insert_bloom(std::string path, std::shared_ptr<const BloomFilter> filter) const {
  state_->blooms.insert(std::move(path), std::move(filter));
}

namespace {
// A group's keys end in '!', a property's cells in '/' and the name.
std::string scanned_key(std::string_view path, int group, const std::string* name) {
  // The keys of group 2 in file "n5" are under "n5#2!" and its cells of property "age" under
  // "n5#2/age". A null name asks for the keys; an empty name is still a property and gives
  // "n5#2/", so the two do not meet.
  std::string key = group_key(path, group, -1);
  if (name == nullptr) {
    key += '!';
  } else {
    key += '/';
    key += *name;
  }
  return key;
}
}  // namespace

namespace {
// Holds no group or chunk number, since one entry covers every edge of the file: property "age" of
// "e7" is kept under "e7/age".
std::string edge_column_key(std::string_view path, std::string_view name) {
  std::string key(path);
  key += '/';
  key += name;
  return key;
}
}  // namespace

std::shared_ptr<const EdgeColumn> SstCache::get_edge_column(std::string_view path, std::string_view name) const {
  auto found = state_->edge_columns.get(edge_column_key(path, name));
  return found ? *found : nullptr;
}

void SstCache::insert_edge_column(std::string_view path, std::string_view name,
                                  std::shared_ptr<const EdgeColumn> column) const {
  state_->edge_columns.insert(edge_column_key(path, name), std::move(column));
}

std::shared_ptr<const ScannedColumn> SstCache::get_scanned(std::string_view path, int group,
                                                           const std::string* name) const {
  // The keys and each property's cells are looked up one at a time, so a scan may find some of a
  // group's columns here and have to decode the others.
  auto found = state_->scanned.get(scanned_key(path, group, name));
  return found ? *found : nullptr;
}

void SstCache::insert_scanned(std::string_view path, int group, const std::string* name,
                              std::shared_ptr<const ScannedColumn> column) const {
  state_->scanned.insert(scanned_key(path, group, name), std::move(column));
}

SstCache::Stats SstCache::stats() const {
  // The four values are read one after another and not under a common lock, so while other threads
  // use the cache they may belong to slightly different moments.
  return Stats{counter(kObjectHits), counter(kObjectMisses), counter(kObjectInserts), usage_bytes()};
}

}  // namespace zorbel
