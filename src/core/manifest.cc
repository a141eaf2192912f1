/*
 * Turns manifests, manifest pointers and WAL segment descriptors into JSON text and back. Writing
 * appends members in a fixed order straight to a string, and the JsonWriter overloads do the same
 * on the writer's buffer. Reading hands read_record a shape and a callback, which gets a field's
 * number and consumes that member's value from the shared reader. The overloads taking text wrap
 * the reader ones and also demand that only white space follows.
 */
#include "core/manifest.h"

#include "core/record_json.h"

namespace zorbel {

namespace {

// A name's position is the number that the switch in Manifest::from_json receives: "version" is 0
// and "ssts" is 5. Reordering the names without the cases would read values into the wrong
// members. first_fields(5) covers "version" to "schema" and leaves out the two lists.
constexpr RecordShape kManifestShape("struct Manifest", "struct Manifest with 7 elements",
                                     {"version", "epoch", "writer_id", "created_at", "schema", "ssts",
                                      "wal_segments"},
                                     first_fields(5), 0);
// first_fields(3) leaves out the hash, which the writer omits when it is unset.
constexpr RecordShape kPointerShape("struct ManifestPointer", "struct ManifestPointer with 3 elements",
                                    {"version", "epoch", "manifest_path", "manifest_xxhash3_64"},
                                    first_fields(3), 0);
constexpr RecordShape kWalSegmentShape("struct WalSegmentDescriptor",
                                       "struct WalSegmentDescriptor with 3 elements",
                                       {"seq", "path", "last_lsn"}, first_fields(3), 0);

JsonResult<WalSegmentDescriptor> read_wal_segment(JsonReader& r) {
  WalSegmentDescriptor s;
  ZORBEL_TRY(read_record(r, kWalSegmentShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(s.seq, r.read_u64()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(s.path, r.read_string()); break; }
      // Takes field 2, and would also take any name added to the shape without a case of its own.
      default: { ZORBEL_ASSIGN_OR_RETURN(s.last_lsn, r.read_u64()); break; }
    }
    return Ok();
  }));
  return s;
}

// Reads one whole text holding a single record and nothing but white space after it.
template <typename T>
JsonResult<T> read_whole(std::string_view text) {
  JsonReader r(text);
  ZORBEL_ASSIGN_OR_RETURN(T value, T::from_json(r));
  ZORBEL_TRY(r.finish());
  return value;
}

}  // namespace

// ---- WalSegmentDescriptor

void WalSegmentDescriptor::append_json(std::string& out) const {
  out += "{\"seq\":";
  append_json_u64(out, seq);
  out += ",\"path\":";
  append_json_string(out, path);
  out += ",\"last_lsn\":";
  append_json_u64(out, last_lsn);
  out += '}';
}

void WalSegmentDescriptor::to_json(JsonWriter& w) const {
  // Places the comma due before this value and marks one as due after it; without this call,
  // neighbouring elements would run together as "}{".
  w.begin_value();
  append_json(w.buffer());
}

JsonResult<std::vector<WalSegmentDescriptor>> WalSegmentDescriptor::from_json(JsonReader& r) {
  std::vector<WalSegmentDescriptor> out;
  ZORBEL_TRY(read_sequence(r, [&]() -> JsonStatus {
    // The first bad element ends the read with its error, and the segments gathered so far are
    // dropped.
    ZORBEL_ASSIGN_OR_RETURN(WalSegmentDescriptor s, read_wal_segment(r));
    out.push_back(std::move(s));
    return Ok();
  }));
  return out;
}

// ---- Manifest

void Manifest::append_json(std::string& out) const {
  // The head leaves the object open after "created_at", and the rest starts with a comma and
  // closes it, so both must go to the same string in this order.
  append_json_head(out);
  append_json_rest(out);
}

void Manifest::append_json_head(std::string& out) const {
  out += "{\"version\":";
  append_json_u64(out, version);
  out += ",\"epoch\":";
  append_json_u64(out, epoch);
  // The quotes are written by hand here and nothing escapes what goes between them, unlike
  // append_json_string.
  out += ",\"writer_id\":\"";
  writer_id.append_to(out);
  out += "\",\"created_at\":\"";
  append_timestamp_text(out, created_at);
  out += '"';
}

void Manifest::append_json_rest(std::string& out) const {
  out += ",\"schema\":";
  schema.append_json(out);
  out += ",\"ssts\":[";
  for (size_t i = 0; i < ssts.size(); ++i) {
    if (i) out += ',';
    ssts[i].append_json(out);
  }
  out += "],\"wal_segments\":[";
  for (size_t i = 0; i < wal_segments.size(); ++i) {
    if (i) out += ',';
    wal_segments[i].append_json(out);
  }
  out += "]}";
}

std::string Manifest::to_json() const {
  std::string out;
  out.reserve(128);
  append_json(out);
  return out;
}

void Manifest::to_json(JsonWriter& w) const {
  w.begin_value();
  append_json(w.buffer());
}

JsonResult<Manifest> Manifest::from_json(JsonReader& r) {
  Manifest m;
  ZORBEL_TRY(read_record(r, kManifestShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      // Only integers pass: 1.0 fails as an invalid type and -1 as an invalid value.
      case 0: { ZORBEL_ASSIGN_OR_RETURN(m.version, r.read_u64()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(m.epoch, r.read_u64()); break; }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(m.writer_id, read_uuid_json(r)); break; }
      case 3: { ZORBEL_ASSIGN_OR_RETURN(m.created_at, read_timestamp_json(r)); break; }
      case 4: { ZORBEL_ASSIGN_OR_RETURN(m.schema, Schema::from_json(r)); break; }
      // Reads the whole array, not one element.
      case 5: { ZORBEL_ASSIGN_OR_RETURN(m.ssts, SstDescriptor::from_json(r)); break; }
      default: { ZORBEL_ASSIGN_OR_RETURN(m.wal_segments, WalSegmentDescriptor::from_json(r)); break; }
    }
    return Ok();
  }));
  return m;
}

JsonResult<Manifest> Manifest::from_json(std::string_view text) { return read_whole<Manifest>(text); }

// ---- ManifestPointer

void ManifestPointer::append_json(std::string& out) const {
  out += "{\"version\":";
  append_json_u64(out, version);
  out += ",\"epoch\":";
  append_json_u64(out, epoch);
  out += ",\"manifest_path\":";
  append_json_string(out, manifest_path);
  // Tests presence, not value: a hash of 0 is written, while an unset one drops the member and its
  // comma, as in {"version":3,"epoch":1,"manifest_path":"m"}.
  if (manifest_xxhash3_64) {
    out += ",\"manifest_xxhash3_64\":";
    append_json_u64(out, *manifest_xxhash3_64);
  }
  out += '}';
}

std::string ManifestPointer::to_json() const {
  std::string out;
  out.reserve(128);
  append_json(out);
  return out;
}

void ManifestPointer::to_json(JsonWriter& w) const {
  w.begin_value();
  append_json(w.buffer());
}

JsonResult<ManifestPointer> ManifestPointer::from_json(JsonReader& r) {
  ManifestPointer p;
  ZORBEL_TRY(read_record(r, kPointerShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(p.version, r.read_u64()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(p.epoch, r.read_u64()); break; }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(p.manifest_path, r.read_string()); break; }
      default: return read_optional(r, p.manifest_xxhash3_64, [&] { return r.read_u64(); });
    }
    return Ok();
  }));
  return p;
}

JsonResult<ManifestPointer> ManifestPointer::from_json(std::string_view text) {
  return read_whole<ManifestPointer>(text);
}

}  // namespace zorbel
