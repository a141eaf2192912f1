// The error values of the engine: CoreError (core rules), JsonError (the JSON
// reader and writer), ObjectStoreError (object-store calls), StorageError
// (every storage operation) and UriError (opening a storage URI).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"

namespace zorbel {

// Quotes `s` between double quotes with backslash escapes for quotes,
// backslashes and control characters (the debug form of a text).
std::string debug_quote(const std::string& s);

class CoreError {
 public:
  enum class Kind : uint8_t { Schema = 0, Type = 1, InvalidId = 2, Invariant = 3 };

  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CoreError schema(std::string m) { return {Kind::Schema, std::move(m)}; }
  static CoreError type(std::string m) { return {Kind::Type, std::move(m)}; }
  static CoreError invalid_id(std::string m) { return {Kind::InvalidId, std::move(m)}; }
  static CoreError invariant(std::string m) { return {Kind::Invariant, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;     // display form
  std::string debug_string() const;  // e.g. Schema("property name must be non-empty")
  // A core error wraps no other error.
  std::optional<std::string> source_text() const { return std::nullopt; }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// An error of the JSON reader or writer. line 0 means "no position".
struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // The message, then " at line L column C" when a position is known.
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// An error of an object-store back end.
struct ObjectStoreError {
  enum class Kind : uint8_t {
    Generic,
    NotFound,         // the object does not exist
    AlreadyExists,    // a create-only put met an existing object
    Precondition,     // a conditional put met a different version tag
    NotSupported,     // the back end does not offer the operation
    InvalidPath,      // the key is not a valid object path
  };
  Kind kind = Kind::Generic;
  std::string path;
  std::string message;

  std::string to_string() const;
  friend bool operator==(const ObjectStoreError&, const ObjectStoreError&) = default;
};

class StorageError {
 public:
  enum class Kind : uint8_t {
    ObjectStore = 0,
    Path = 1,
    Json = 2,
    Io = 3,
    ManifestCommitCas = 4,
    Precondition = 5,
    ManifestNotFound = 6,
    Fenced = 7,
    OrphanManifestBody = 8,
    Corrupted = 9,
    Invariant = 10,
    Core = 11,
  };

  struct ObjectStoreV { ObjectStoreError error; };
  struct PathV { std::string message; };
  struct JsonV { JsonError error; };
  struct IoV { std::string message; };
  struct ManifestCommitCasV { uint64_t expected; uint64_t found; };
  struct PreconditionV { std::string message; };
  struct ManifestNotFoundV { uint64_t version; };
  struct FencedV { uint64_t mine; uint64_t current; };
  struct OrphanManifestBodyV { uint64_t version; };
  struct CorruptedV { std::string path; std::string detail; };
  struct InvariantV { std::string message; };
  struct CoreV { CoreError error; };

  using Payload = std::variant<ObjectStoreV, PathV, JsonV, IoV, ManifestCommitCasV, PreconditionV,
                               ManifestNotFoundV, FencedV, OrphanManifestBodyV, CorruptedV,
                               InvariantV, CoreV>;

  static StorageError object_store(ObjectStoreError e) { return StorageError(ObjectStoreV{std::move(e)}); }
  static StorageError path(std::string m) { return StorageError(PathV{std::move(m)}); }
  static StorageError json(JsonError e) { return StorageError(JsonV{std::move(e)}); }
  static StorageError io(std::string m) { return StorageError(IoV{std::move(m)}); }
  // An Io error from errno, with the system's text.
  static StorageError io_errno(int err);
  static StorageError manifest_commit_cas(uint64_t expected, uint64_t found) {
    return StorageError(ManifestCommitCasV{expected, found});
  }
  static StorageError precondition(std::string m) { return StorageError(PreconditionV{std::move(m)}); }
  static StorageError manifest_not_found(uint64_t v) { return StorageError(ManifestNotFoundV{v}); }
  static StorageError fenced(uint64_t mine, uint64_t current) { return StorageError(FencedV{mine, current}); }
  static StorageError orphan_manifest_body(uint64_t v) { return StorageError(OrphanManifestBodyV{v}); }
  static StorageError corrupted(std::string path, std::string detail) {
    return StorageError(CorruptedV{std::move(path), std::move(detail)});
  }
  static StorageError invariant(std::string m) { return StorageError(InvariantV{std::move(m)}); }
  static StorageError core(CoreError e) { return StorageError(CoreV{std::move(e)}); }

  explicit StorageError(Payload p) : payload_(std::move(p)) {}

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <typename V>
  const V* as() const { return std::get_if<V>(&payload_); }

  // True for an ObjectStore error of kind NotFound.
  bool is_not_found() const;

  std::string to_string() const;     // display form
  std::string debug_string() const;  // diagnostics only
  // The display text of the wrapped error (ObjectStore, Path, Json, Io, Core), if any.
  std::optional<std::string> source_text() const;

 private:
  Payload payload_;
};

class UriError {
 public:
  enum class Kind : uint8_t {
    UnsupportedScheme = 0,
    InvalidUri = 1,
    MissingParameter = 2,
    BadNamespace = 3,
    BackendOpen = 4,
  };

  static UriError unsupported_scheme(std::string uri) { return {Kind::UnsupportedScheme, std::move(uri), {}}; }
  static UriError invalid_uri(std::string uri, std::string reason) {
    return {Kind::InvalidUri, std::move(uri), std::move(reason)};
  }
  static UriError missing_parameter(std::string name, std::string uri) {
    return {Kind::MissingParameter, std::move(uri), std::move(name)};
  }
  static UriError bad_namespace(std::string ns, std::string reason) {
    return {Kind::BadNamespace, std::move(ns), std::move(reason)};
  }
  static UriError backend_open(std::string message, std::string uri) {
    return {Kind::BackendOpen, std::move(uri), std::move(message)};
  }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  UriError(Kind k, std::string subject, std::string detail)
      : kind_(k), subject_(std::move(subject)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string subject_;  // the URI, or the namespace for BadNamespace
  std::string detail_;   // reason, parameter name or back-end message
};

// Display form of a writer epoch: "e" followed by the number.
std::string epoch_display(uint64_t epoch);

template <typename T>
using StorageResult = Result<T, StorageError>;
using StorageStatus = Status<StorageError>;

}  // namespace zorbel
