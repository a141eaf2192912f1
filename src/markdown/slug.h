// The slug form that names notes and link targets.
#pragma once

#include <string>
#include <string_view>

namespace zorbel::markdown {

// Trims white space, turns every run of white space, '-' and '_' into one
// '-', lower-cases every other character with its full Unicode mapping and
// drops trailing dashes: "  My Note_2024 " gives "my-note-2024". Other
// characters, punctuation included, pass through. The result may be empty.
std::string slugify(std::string_view text);

}  // namespace zorbel::markdown
