#pragma once

#include <memory>
#include <string>

#include "support/test_server.h"

namespace quorlin::test {

// A file the hub gives only to a signed-in account, as the real hub does:
// `gated_path` answers 401 without an Authorization header and 403 with any
// other token than `token`, else redirects to `storage_path` on the storage
// host, which answers 400 to any request that carries Authorization at all.
inline void serve_gated_file(TestServer& server, const std::string& gated_path, const std::string& token,
                             const std::string& storage_path, std::shared_ptr<const std::string> content) {
    server.on(gated_path, [token, storage_path](const Request& r) {
        Reply reply;
        const std::string given = r.header("authorization");
        if (given.empty()) {
            reply.status = 401;
            reply.body = "unauthorized";
        } else if (given != "Bearer " + token) {
            reply.status = 403;
            reply.body = "forbidden";
        } else {
            reply.status = 302;
            reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + storage_path);
        }
        return reply;
    });
    server.on(storage_path, [content](const Request& r) {
        if (r.headers.count("authorization")) {
            Reply reply;
            reply.status = 400;
            reply.body = "Only one auth mechanism allowed";
            return reply;
        }
        return file_reply(r, content);
    });
}

}  // namespace quorlin::test
