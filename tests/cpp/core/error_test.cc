/*
 * Compares the error types' texts, character for character, with literals. Each error is built by
 * a named factory and then read through up to three views: to_string for the message, debug_string
 * for the structural form, and source_text for the wrapped cause. Storage errors can wrap core,
 * JSON and object store errors, so their texts also depend on how the inner error prints itself.
 * The cases share no state and can run in any order.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace zorbel {
namespace {

// The display text inserts the message as it is after a prefix for the kind. The debug text puts
// it in quotes and escapes it, so a quote, a backslash and a newline come out as two characters
// each.
TEST(CoreError, DisplayAndDebug) {
  EXPECT_EQ(CoreError::schema("m").to_string(), "schema error: m");
  EXPECT_EQ(CoreError::type("x").to_string(), "type error: x");
  EXPECT_EQ(CoreError::invalid_id("m").to_string(), "invalid identifier: m");
  EXPECT_EQ(CoreError::invariant("m").to_string(), "invariant violation: m");
  EXPECT_EQ(CoreError::schema("property name must be non-empty").debug_string(),
            "Schema(\"property name must be non-empty\")");
  EXPECT_EQ(CoreError::type("a\"b\\c\n").debug_string(), "Type(\"a\\\"b\\\\c\\n\")");
}

TEST(StorageError, EveryDisplayText) {
  // The expected text below is built from this error's own to_string, so that case checks the
  // prefix and not the wording of the inner error.
  ObjectStoreError missing{ObjectStoreError::Kind::NotFound, "ns/manifest/current.json", "gone"};
  struct Case {
    StorageError error;
    std::string text;
  } cases[] = {
      {StorageError::object_store(missing), "object store error: " + missing.to_string()},
      {StorageError::path("bad path"), "invalid object store path: bad path"},
      {StorageError::json(JsonError{"expected value", 1, 5}), "json error: expected value at line 1 column 5"},
      {StorageError::json(JsonError{"custom", 0, 0}), "json error: custom"},
      {StorageError::io("disk full"), "io error: disk full"},
      {StorageError::manifest_commit_cas(5, 7), "manifest commit lost CAS race; expected version 5, found 7"},
      {StorageError::precondition("segment exists"), "precondition failed: segment exists"},
      {StorageError::manifest_not_found(9), "manifest version 9 not found"},
      {StorageError::fenced(2, 3), "writer fenced: local epoch 2, current epoch 3"},
      {StorageError::orphan_manifest_body(5),
       "orphan manifest body blocks claim: a body exists at version 5 but the pointer never advanced to it"},
      {StorageError::corrupted("wal/0000000000000001.wal", "x"), "corrupted artefact at wal/0000000000000001.wal: x"},
      {StorageError::invariant("broken"), "invariant violation: broken"},
      {StorageError::core(CoreError::schema("property name must be non-empty")),
       "core error: schema error: property name must be non-empty"},
      {StorageError::core(CoreError::type("x")), "core error: type error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageError, KindsDebugAndSources) {
  // The numeric values of the kinds are fixed here: adding or moving an enumerator ahead of these
  // two shifts 11 or 7 and fails the test.
  EXPECT_EQ(static_cast<int>(StorageError::core(CoreError::type("x")).kind()), 11);
  EXPECT_EQ(static_cast<int>(StorageError::fenced(1, 2).kind()), 7);
  // Named fields print in braces, even when there is one alone, as for OrphanManifestBody;
  // ManifestNotFound and Core print their content in parentheses.
  EXPECT_EQ(StorageError::fenced(3, 4).debug_string(), "Fenced { mine: 3, current: 4 }");
  EXPECT_EQ(StorageError::orphan_manifest_body(5).debug_string(), "OrphanManifestBody { version: 5 }");
  EXPECT_EQ(StorageError::manifest_not_found(5).debug_string(), "ManifestNotFound(5)");
  EXPECT_EQ(StorageError::core(CoreError::schema("m")).debug_string(), "Core(Schema(\"m\"))");
  EXPECT_EQ(StorageError::corrupted("p", "d\"").debug_string(), "Corrupted { path: \"p\", detail: \"d\\\"\" }");

  // The source is the inner error's text without the outer prefix. Errors that wrap nothing give
  // nullopt, not an empty string.
  EXPECT_EQ(StorageError::core(CoreError::type("x")).source_text(), "type error: x");
  EXPECT_EQ(StorageError::json(JsonError{"m", 1, 2}).source_text(), "m at line 1 column 2");
  EXPECT_EQ(StorageError::fenced(1, 2).source_text(), std::nullopt);
  EXPECT_EQ(StorageError::invariant("x").source_text(), std::nullopt);
  EXPECT_EQ(CoreError::type("x").source_text(), std::nullopt);
}

// The order of the arguments differs between factories: missing_parameter takes the parameter
// before the URI, and backend_open takes the reason before the URI although the text prints the
// URI first. Swapping two strings would still compile, and these texts would catch it.
TEST(UriError, EveryDisplayText) {
  struct Case {
    UriError error;
    std::string text;
  } cases[] = {
      {UriError::unsupported_scheme("ftp://x"),
       "unsupported URI scheme 'ftp://x'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
       "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`"},
      {UriError::invalid_uri("s3://", "empty host"), "invalid URI 's3://': empty host"},
      {UriError::missing_parameter("ns", "file:///data"), "URI 'file:///data' is missing required parameter: ns"},
      {UriError::bad_namespace("Bad_NS", "must match [a-z0-9-]"), "bad namespace 'Bad_NS': must match [a-z0-9-]"},
      {UriError::backend_open("no credentials", "s3://b?ns=x"), "failed to open backend for 's3://b?ns=x': no credentials"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Epoch, Display) {
  EXPECT_EQ(epoch_display(7), "e7");
  EXPECT_EQ(epoch_display(0), "e0");
}

}  // namespace
}  // namespace zorbel
