// Temporary in-memory stand-in for the session (never lands).
#include <map>
#include <algorithm>
#include <mutex>
#include "python/client_record.h"
#include "storage/uri.h"
namespace zorbel::py {
// Writes are queued in staged and reach table only at commit, so the read methods do not see them
// before. A key is a kind (0 node, 1 edge), a label or edge type, and two ids; a node fills the
// second id with a default NodeId. A staged entry without a value is a deletion. The mutex guards
// next, staged and table, while ns is set before the record is shared.
struct ClientRecord::State {
  std::mutex mu;
  uint64_t next = 1;
  std::vector<std::pair<std::tuple<int, std::string, NodeId, NodeId>, std::optional<std::pair<uint64_t, PropertyMap>>>> staged;
  std::map<std::tuple<int, std::string, NodeId, NodeId>, std::pair<uint64_t, PropertyMap>> table;
  std::string ns;
};
ClientRecord::ClientRecord(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Defined here, where State is a complete type, as the unique_ptr needs that to delete it.
ClientRecord::~ClientRecord() = default;
Result<std::unique_ptr<ClientRecord>, Failure> ClientRecord::open(const std::string& uri, uint64_t) {
  auto ns = parse_storage_uri(uri);
  if (!ns.ok()) return Err(Failure{Failure::Kind::Value, ns.error().to_string()});
  auto st = std::make_unique<State>(); st->ns = ns.value().namespace_name;
  return std::unique_ptr<ClientRecord>(new ClientRecord(std::move(st)));
}
// The number is drawn and the entry queued under one lock, so staged stays in the order of the
// numbers. The given properties later replace those of an existing node as a whole.
Status<Failure> ClientRecord::upsert_node(const std::string& l, const NodeId& id, PropertyMap p) {
  std::lock_guard g(state_->mu); uint64_t lsn = state_->next++;
  state_->staged.push_back({{0, l, id, NodeId()}, std::pair{lsn, std::move(p)}}); return Ok(); }
Status<Failure> ClientRecord::tombstone_node(const std::string& l, const NodeId& id) {
  // A deletion uses up a number as well, though it does not store it, so the number that commit
  // returns covers it.
  std::lock_guard g(state_->mu); state_->next++;
  state_->staged.push_back({{0, l, id, NodeId()}, std::nullopt}); return Ok(); }
Status<Failure> ClientRecord::upsert_edge(const std::string& l, const NodeId& s, const NodeId& d, PropertyMap p) {
  std::lock_guard g(state_->mu); uint64_t lsn = state_->next++;
  state_->staged.push_back({{1, l, s, d}, std::pair{lsn, std::move(p)}}); return Ok(); }
Status<Failure> ClientRecord::tombstone_edge(const std::string& l, const NodeId& s, const NodeId& d) {
  std::lock_guard g(state_->mu); state_->next++;
  state_->staged.push_back({{1, l, s, d}, std::nullopt}); return Ok(); }
Result<size_t, Failure> ClientRecord::merge_nodes(const std::string& l, std::vector<NodeRow> rows) {
  // Each upsert takes the lock for itself. It must not be held here, because std::mutex cannot be
  // locked twice by one thread.
  for (auto& r : rows) { (void)upsert_node(l, r.id, std::move(r.properties)); }
  return rows.size(); }
Result<size_t, Failure> ClientRecord::merge_edges(const std::string& l, std::vector<EdgeRow> rows) {
  for (auto& r : rows) { (void)upsert_edge(l, r.src, r.dst, std::move(r.properties)); }
  return rows.size(); }
Result<std::optional<uint64_t>, Failure> ClientRecord::commit() {
  std::lock_guard g(state_->mu);
  if (state_->staged.empty()) return std::optional<uint64_t>();
  // next is the number to be given out next: after three writes to a new record it is 4, and
  // commit returns 3.
  uint64_t last = state_->next - 1;
  // Entries are applied in the order they were made, so the last one for a key wins: an upsert
  // followed by a tombstone leaves no row.
  for (auto& [k, v] : state_->staged) { if (v) state_->table[k] = *v; else state_->table.erase(k); }
  state_->staged.clear(); return std::optional<uint64_t>(last); }
Result<std::optional<NodeView>, Failure> ClientRecord::lookup_node(const std::string& l, const NodeId& id) {
  std::lock_guard g(state_->mu);
  auto it = state_->table.find({0, l, id, NodeId()});
  if (it == state_->table.end()) return std::optional<NodeView>();
  return std::optional<NodeView>(NodeView{l, id, it->second.second, it->second.first, 0}); }
Result<std::vector<EdgeView>, Failure> ClientRecord::edges(const std::string& t, const NodeId& n, Direction d) {
  std::lock_guard g(state_->mu); std::vector<EdgeView> out;
  // The fixed end is src for Out and dst otherwise. The map sorts by src before dst, so edges
  // going out of one node come in dst order.
  for (auto& [k, v] : state_->table) if (std::get<0>(k) == 1 && std::get<1>(k) == t && (d == Direction::Out ? std::get<2>(k) : std::get<3>(k)) == n)
    out.push_back(EdgeView{t, std::get<2>(k), std::get<3>(k), v.second, v.first});
  if (d == Direction::In) std::sort(out.begin(), out.end(), [](auto& a, auto& b){return a.src < b.src;});
  return out; }
Result<std::vector<NodeView>, Failure> ClientRecord::scan_label(const std::string& l) {
  std::lock_guard g(state_->mu); std::vector<NodeView> out;
  // Within one label the map's key order yields the nodes sorted by id.
  for (auto& [k, v] : state_->table) if (std::get<0>(k) == 0 && std::get<1>(k) == l) out.push_back(NodeView{l, std::get<2>(k), v.second, v.first, 0});
  return out; }
Result<std::vector<EdgeView>, Failure> ClientRecord::scan_edge_type(const std::string& t) {
  std::lock_guard g(state_->mu); std::vector<EdgeView> out;
  for (auto& [k, v] : state_->table) if (std::get<0>(k) == 1 && std::get<1>(k) == t) out.push_back(EdgeView{t, std::get<2>(k), std::get<3>(k), v.second, v.first});
  return out; }
CacheStats ClientRecord::cache_stats() const { return {}; }
std::string ClientRecord::store_repr() const { return "x"; }
std::string ClientRecord::namespace_prefix() const { return state_->ns; }
}
