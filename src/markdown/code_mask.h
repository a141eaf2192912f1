// Blanking out code in a note body.
#pragma once

#include <string>
#include <string_view>

namespace zorbel::markdown {

// The body with every code block (fenced or indented, fences and info string
// included) and every inline code span (backticks included) overwritten by
// spaces, byte for byte: the result has the body's length and every byte
// outside code keeps its offset. Parsed as plain CommonMark. A body without
// code comes back unchanged.
std::string mask_code(std::string_view body);

}  // namespace zorbel::markdown
