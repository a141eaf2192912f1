/*
 * Turns error values into text: to_string() gives the display sentence, debug_string() a
 * constructor-like form with quoted fields, and source_text() the text of a wrapped error.
 * StorageError dispatches on kind(), which is the index of the payload variant, and then fetches
 * that alternative with as<>(); wrapped errors render themselves and are embedded in the outer
 * text. The enum order must therefore match the order of the variant's alternatives, or the
 * pointers used here would be null.
 */
#include "core/error.h"

#include <cstdio>
#include <cstring>

namespace zorbel {

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare below 0x20; UTF-8 text is copied byte for
  // byte.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
const char* core_kind_name(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Schema: return "Schema";
    case CoreError::Kind::Type: return "Type";
    case CoreError::Kind::InvalidId: return "InvalidId";
    case CoreError::Kind::Invariant: return "Invariant";
  }
  return "?";
}
}  // namespace

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::Schema: return "schema error: " + message_;
    case Kind::Type: return "type error: " + message_;
    case Kind::InvalidId: return "invalid identifier: " + message_;
    case Kind::Invariant: return "invariant violation: " + message_;
  }
  return message_;
}

std::string CoreError::debug_string() const {
  return std::string(core_kind_name(kind_)) + "(" + debug_quote(message_) + ")";
}

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ObjectStoreError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "Object at location " + path + " not found: " + message;
    case Kind::AlreadyExists: return "Object at location " + path + " already exists: " + message;
    case Kind::Precondition: return "Request precondition failure for path " + path + ": " + message;
    // The path is left out here, and for Generic as well, so a message that should name the object
    // has to carry it.
    case Kind::NotSupported: return "Operation not supported: " + message;
    case Kind::InvalidPath: return "Invalid path " + path + ": " + message;
    case Kind::Generic: break;
  }
  return message;
}

// Keeps the system's text but not the number, so a later caller cannot branch on err.
StorageError StorageError::io_errno(int err) { return io(std::strerror(err)); }

bool StorageError::is_not_found() const {
  // as<>() returns null for another payload, so the kind of the inner error is read only behind
  // that test.
  auto* e = as<ObjectStoreV>();
  return e && e->error.kind == ObjectStoreError::Kind::NotFound;
}

std::string StorageError::to_string() const {
  using std::to_string;
  switch (kind()) {
    case Kind::ObjectStore: return "object store error: " + as<ObjectStoreV>()->error.to_string();
    case Kind::Path: return "invalid object store path: " + as<PathV>()->message;
    case Kind::Json: return "json error: " + as<JsonV>()->error.to_string();
    case Kind::Io: return "io error: " + as<IoV>()->message;
    case Kind::ManifestCommitCas: {
      auto* v = as<ManifestCommitCasV>();
      return "manifest commit lost CAS race; expected version " + to_string(v->expected) +
             ", found " + to_string(v->found);
    }
    case Kind::Precondition: return "precondition failed: " + as<PreconditionV>()->message;
    case Kind::ManifestNotFound:
      return "manifest version " + to_string(as<ManifestNotFoundV>()->version) + " not found";
    case Kind::Fenced: {
      auto* v = as<FencedV>();
      return "writer fenced: local epoch " + to_string(v->mine) + ", current epoch " + to_string(v->current);
    }
    case Kind::OrphanManifestBody:
      return "orphan manifest body blocks claim: a body exists at version " +
             to_string(as<OrphanManifestBodyV>()->version) + " but the pointer never advanced to it";
    case Kind::Corrupted: {
      auto* v = as<CorruptedV>();
      return "corrupted artefact at " + v->path + ": " + v->detail;
    }
    case Kind::Invariant: return "invariant violation: " + as<InvariantV>()->message;
    case Kind::Core: return "core error: " + as<CoreV>()->error.to_string();
  }
  // Reached only when the index matches no enumerator, as for a variant left valueless by an
  // exception; the text is then empty.
  return "";
}

std::string StorageError::debug_string() const {
  using std::to_string;
  switch (kind()) {
    // The inner error is quoted in its display form, so its kind shows by wording and not by name;
    // CoreError alone supplies its own debug form below, giving Core(Schema("...")).
    case Kind::ObjectStore: return "ObjectStore(" + debug_quote(as<ObjectStoreV>()->error.to_string()) + ")";
    case Kind::Path: return "Path(" + debug_quote(as<PathV>()->message) + ")";
    case Kind::Json: return "Json(" + debug_quote(as<JsonV>()->error.to_string()) + ")";
    case Kind::Io: return "Io(" + debug_quote(as<IoV>()->message) + ")";
    case Kind::ManifestCommitCas: {
      auto* v = as<ManifestCommitCasV>();
      return "ManifestCommitCas { expected: " + to_string(v->expected) + ", found: " + to_string(v->found) + " }";
    }
    case Kind::Precondition: return "Precondition(" + debug_quote(as<PreconditionV>()->message) + ")";
    case Kind::ManifestNotFound: return "ManifestNotFound(" + to_string(as<ManifestNotFoundV>()->version) + ")";
    case Kind::Fenced: {
      auto* v = as<FencedV>();
      return "Fenced { mine: " + to_string(v->mine) + ", current: " + to_string(v->current) + " }";
    }
    case Kind::OrphanManifestBody:
      return "OrphanManifestBody { version: " + to_string(as<OrphanManifestBodyV>()->version) + " }";
    case Kind::Corrupted: {
      auto* v = as<CorruptedV>();
      return "Corrupted { path: " + debug_quote(v->path) + ", detail: " + debug_quote(v->detail) + " }";
    }
    case Kind::Invariant: return "Invariant(" + debug_quote(as<InvariantV>()->message) + ")";
    case Kind::Core: return "Core(" + as<CoreV>()->error.debug_string() + ")";
  }
  return "";
}

// Tells a caller what lies beneath, without the outer prefix: for an Io error holding "disk full",
// to_string() gives "io error: disk full" and this gives "disk full". The kinds under default hold
// their own data and wrap no other error.
std::optional<std::string> StorageError::source_text() const {
  switch (kind()) {
    case Kind::ObjectStore: return as<ObjectStoreV>()->error.to_string();
    case Kind::Path: return as<PathV>()->message;
    case Kind::Json: return as<JsonV>()->error.to_string();
    case Kind::Io: return as<IoV>()->message;
    case Kind::Core: return as<CoreV>()->error.to_string();
    default: return std::nullopt;
  }
}

// unsupported_scheme() leaves detail_ empty, so that kind lists the accepted forms in place of a
// reason; the others end with detail_, which for MissingParameter is a bare parameter name such as
// ns.
std::string UriError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedScheme:
      return "unsupported URI scheme '" + subject_ +
             "'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
             "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";
    case Kind::InvalidUri: return "invalid URI '" + subject_ + "': " + detail_;
    case Kind::MissingParameter: return "URI '" + subject_ + "' is missing required parameter: " + detail_;
    case Kind::BadNamespace: return "bad namespace '" + subject_ + "': " + detail_;
    case Kind::BackendOpen: return "failed to open backend for '" + subject_ + "': " + detail_;
  }
  return "";
}

std::string epoch_display(uint64_t epoch) {
  std::string out = "e";
  out += std::to_string(epoch);
  return out;
}

}  // namespace zorbel
