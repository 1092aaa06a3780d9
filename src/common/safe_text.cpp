/*
 * Copies text byte by byte, putting an underscore in place of each control character.
 */
#include "common/safe_text.h"

namespace quorlin {

std::string without_control_chars(std::string_view text, bool keep_line_breaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keep_line_breaks) {
            out += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            out += '_';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // Both bytes of the pair become a single underscore, hence the extra step over the
            // second. C2 A0, the no-break space, is outside the range and passes unchanged.
            out += '_';  // U+0080 to U+009F
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace quorlin
