#pragma once

#include <functional>
#include <string>

#include "downloader/http/transfer_options.h"

class QuorlinDownloader;
struct ModelRef;

// Asks the hub (the mirror, when downloads go there) for a model's file
// listing and gives the answer's body. It goes where the lookup of a file's
// address goes: through the proxy in either proxy mode, with the access token
// only to the hub or the mirror over https, judged again at each redirect.
//
// Throws DownloadError with the user's reason in Chinese: "找不到这个模型或版本"
// for 404, the access token's texts for 401/403, the network's reasons as a
// download gives them. `keep_going` false ends it (a DownloadError of kind
// other, "已取消").
std::string fetch_model_listing_text(const QuorlinDownloader& engine, const TransferOptions& options,
                                     const ModelRef& model, const std::function<bool()>& keep_going = {});
