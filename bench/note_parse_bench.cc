// Note parsing speed: a typical note with front matter, links, tags and
// code, repeated to a few sizes. The MB/s rate is over the note text.
#include <benchmark/benchmark.h>

#include <string>

#include "markdown/parse.h"

namespace {

const char* const kFrontMatter =
    "---\n"
    "title: Weekly review\n"
    "tags: [review, planning]\n"
    "date: 2024-03-01\n"
    "aliases:\n"
    "  - week 9\n"
    "rating: 4.5\n"
    "---\n";

const char* const kSection =
    "## Done\n\n"
    "Finished [[Projects/Alpha Plan#Goals|the plan]] and reviewed ![[diagram.png]].\n"
    "See [notes](Notes/Meeting%20Notes.md) and <https://example.com/page>. #project/alpha #2024-q1\n\n"
    "```python\n# not a tag\nprint('[[not a link]]')\n```\n\n"
    "- item with `inline #code` and [[Beta]]\n"
    "- another [ref][r] #todo\n\n"
    "[r]: <Reference Note.md>\n\n";

std::string note_of(int sections) {
  std::string s = kFrontMatter;
  for (int i = 0; i < sections; ++i) s += kSection;
  return s;
}

void BM_ParseNote(benchmark::State& state) {
  const std::string text = note_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zorbel::markdown::ParsedNote note = zorbel::markdown::parse_note("Journal/Week 9.md", text);
    benchmark::DoNotOptimize(note);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseNote)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
