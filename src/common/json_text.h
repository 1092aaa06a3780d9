#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

constexpr std::size_t kMaxJsonDepth = 512;

// Makes a hand-editable JSON file's text safe to give to the JSON library,
// without parsing it:
// - nesting deeper than `max_depth` gives nullopt, before anything recursive
//   (the library copies, compares and writes values recursively) can meet it;
// - a number beyond the range of a double (1e999) becomes the largest double
//   of its sign, which the library would otherwise reject together with the
//   whole file.
// Everything else is left for the library to judge.
std::optional<std::string> tame_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace quorlin
