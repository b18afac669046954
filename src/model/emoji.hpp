#pragma once
// What counts as an emoji for message reactions and voice reactions. The server keeps no
// emoji list: anything short, printable and not plain ASCII passes, so clients can use new
// emoji without a server update while short codes and stray text stay out.
#include <string_view>

namespace korvo {

// True when the text has 1 to 32 bytes, at most 8 characters, no white space (the Unicode
// White_Space set), no control character (U+0000..U+001F, U+007F..U+009F) and at least one
// character above U+007F. Bytes that are no valid UTF-8 never pass.
bool is_valid_emoji(std::string_view text);

}  // namespace korvo
