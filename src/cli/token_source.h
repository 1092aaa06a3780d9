#pragma once

#include <optional>
#include <string>

// The access token of this run, in place of the stored one: the first line of
// `token_file` when one is given, else the environment variable
// QUORLIN_TOKEN; nullopt when neither is. Never taken from the command line
// itself, where any user could read it in the process list. Throws
// std::runtime_error with a message for the user (the file cannot be read,
// holds no token, or a token that cannot go into a header).
std::optional<std::string> token_for_run(const std::string& token_file);
