/*
 * Judges the head of an HTTP answer before its body is written, using only the request's range,
 * the status and two header values. check_answer() is the entry: error statuses go to
 * check_error_status(), a 206 to check_partial_content(), and the verdict tells where the body
 * belongs or why it is refused. is_other_version() is a separate question, answered from
 * validators and the file's total size. Nothing here keeps state.
 */
#include "downloader/http/answer_check.h"

#include "downloader/http/content_range.h"

namespace quorlin {

namespace {

using Use = AnswerVerdict::Use;

AnswerVerdict refuse(std::string error, bool is_status_failure = false) {
    AnswerVerdict verdict;
    verdict.use = Use::refuse;
    verdict.error = std::move(error);
    verdict.is_status_failure = is_status_failure;
    return verdict;
}

AnswerVerdict use(Use how, std::int64_t first, std::int64_t total) {
    AnswerVerdict verdict;
    verdict.use = how;
    verdict.first = first;
    verdict.total = total;
    return verdict;
}

std::string n(std::int64_t value) { return std::to_string(value); }

AnswerVerdict check_error_status(const RangeRequest& request, const AnswerHead& answer) {
    // A partial file that already holds everything: the server refuses the
    // range and names a total equal to what we have.
    if (answer.status == 416 && request.first > 0 && request.last < 0 && answer.content_range) {
        const auto range = parse_content_range(*answer.content_range);
        const bool agrees = request.known_total == 0 || request.known_total == request.first;
        if (range && range->total == request.first && agrees) return use(Use::already_complete, request.first, request.first);
    }
    return refuse("The requested URL returned error: " + std::to_string(answer.status), true);
}

AnswerVerdict check_partial_content(const RangeRequest& request, const AnswerHead& answer,
                                    std::optional<std::int64_t> length) {
    if (!answer.content_range) return refuse("206 应答缺少 Content-Range，无法确定数据的位置");
    const auto range = parse_content_range(*answer.content_range);
    if (!range || range->first < 0) return refuse("Content-Range 无效: '" + *answer.content_range + "'");
    const std::string quoted = " (Content-Range: " + *answer.content_range + ")";
    // Both ends of the range are inclusive, hence the + 1: bytes 100-199 need a Content-Length of
    // 100. Without a Content-Length this check is skipped.
    if (length && *length != range->last - range->first + 1)
        return refuse("Content-Range 与 Content-Length (" + n(*length) + ") 不一致" + quoted);

    const bool whole_file = range->first == 0 && range->total >= 0 && range->last == range->total - 1;
    // A request from byte 500 answered with 0-999/1000 starts the file over. A request from byte 0
    // also accepts a shorter piece or an unknown total, which is -1 in the range but 0 in the
    // verdict.
    if (whole_file || (range->first == 0 && request.first == 0)) return use(Use::write_from_start, 0, range->total < 0 ? 0 : range->total);

    // From here on the body would be added to existing data, so a different start would leave a
    // gap or overwrite bytes.
    if (range->first != request.first)
        return refuse("服务器返回的数据从第 " + n(range->first) + " 字节开始，请求的是第 " + n(request.first) + " 字节" + quoted);
    if (request.known_total > 0 && range->total >= 0 && range->total != request.known_total)
        return refuse("服务器给出的文件大小 " + n(range->total) + " 字节与已知的 " + n(request.known_total) + " 字节不符" + quoted);
    if (request.last >= 0 && range->last > request.last)
        return refuse("服务器返回的数据超出了请求的范围 (" + n(request.first) + "-" + n(request.last) + ")" + quoted);
    // When the answer gives "*" as the total, the size known from before is passed on.
    AnswerVerdict verdict = use(Use::write_at_first, range->first, range->total >= 0 ? range->total : request.known_total);
    verdict.last = range->last;
    return verdict;
}

}  // namespace

AnswerVerdict check_answer(const RangeRequest& request, const AnswerHead& answer) {
    if (answer.status >= 400) return check_error_status(request, answer);

    std::optional<std::int64_t> length;
    if (answer.content_length) {
        // A malformed length refuses the answer whatever its status below 400; a missing one is
        // accepted and leaves the total at 0 for a 200.
        length = parse_whole_number(*answer.content_length);
        if (!length) return refuse("Content-Length 无效: '" + *answer.content_length + "'");
    }
    switch (answer.status) {
        case 200: return use(Use::write_from_start, 0, length.value_or(0));
        case 206: return check_partial_content(request, answer, length);
        case 304: break;
        default:
            if (answer.status >= 300 && answer.status < 400)
                return refuse("服务器返回了无法跟随的重定向 (状态码: " + std::to_string(answer.status) + ")，没有可用的新地址", true);
            break;
    }
    return refuse("服务器的应答不含文件内容 (状态码: " + std::to_string(answer.status) + ")", true);
}

// Differing validators settle it at once. Otherwise sizes are compared, and a size missing on
// either side counts as no difference.
bool is_other_version(const Validator& held, std::int64_t known_total, const Validator& answered,
                      const AnswerHead& head) {
    if (held.differs_from(answered)) return true;
    if (known_total <= 0) return false;
    std::optional<std::int64_t> total;
    // The Content-Length of a 206 covers only the piece sent, so the whole size is taken from
    // Content-Range; for a 200 the length is the whole size.
    if (head.status == 206 && head.content_range) {
        if (const auto range = parse_content_range(*head.content_range); range && range->total >= 0)
            total = range->total;
    } else if (head.status == 200 && head.content_length) {
        total = parse_whole_number(*head.content_length);
    }
    return total && *total != known_total;
}

}  // namespace quorlin
