#pragma once

#include <optional>
#include <string>
#include <vector>

// The account's access token and the only hosts that may ever see it. It goes
// out as "Authorization: Bearer {token}", and only where may_go_to() agrees:
// every hop of a redirect is judged again, since a storage host the hub sends
// us to must not receive it (and refuses a request that carries one).
struct AccessToken {
    std::string token;               // empty: none
    std::vector<std::string> hosts;  // lower case: the hub and the mirror

    bool empty() const { return token.empty(); }
    // https, and the address's host exactly one of `hosts` (ignoring case).
    bool may_go_to(const std::string& url) const;
};

// The token as typed or read from a file, without surrounding blanks; nullopt
// when what is left holds blanks, control characters or non-ASCII bytes,
// which would break or forge the header line.
std::optional<std::string> clean_access_token(const std::string& text);

// Why the hub or the mirror refused with 401 or 403 at `url`: the token is
// missing, or not good enough. Empty for any other answer, and for a refusal
// by another host (an expired storage address is no matter of the token).
// `subject` is what was asked for, in the refusal's words: a file ("该文件")
// or a whole model's listing ("该模型").
std::string access_refusal(long status, const std::string& url, const AccessToken& token, bool sent,
                           const std::string& subject = "该文件");
