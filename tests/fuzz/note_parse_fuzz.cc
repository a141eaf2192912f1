// Feeds arbitrary bytes to the note parser as a note file (front matter and
// body). Every input must give a record without crashing, hanging or
// leaking; masking must keep the length, and the record's properties must
// be storable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "core/write_record.h"
#include "markdown/parse.h"

namespace {

using namespace zorbel;
using namespace zorbel::markdown;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The parser repairs ill-formed UTF-8; the text functions must cope with
  // it as given too.
  const std::string masked = mask_code(text);
  check(masked.size() == text.size());
  for (size_t i = 0; i < text.size(); ++i) check(masked[i] == text[i] || masked[i] == ' ');
  (void)slugify(text.substr(0, 256));

  const ParsedNote note = parse_note("fuzz/Some Note.md", text);
  check(note.key == "some-note");
  check(note.id == note_id(note.key));
  check(is_valid_utf8(note.properties.at("body").as_str()));
  for (const auto& list : {note.links, note.embeds, note.tags}) {
    for (const std::string& s : list) check(is_valid_utf8(s));
  }
  for (const std::string& s : note.links) check(!s.empty());
  NodeWriteRecord record{note.properties, 1};
  check(encode_write_record(record).ok());
  return 0;
}
