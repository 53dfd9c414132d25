/*
 * Sends a JSON POST to the portal and reads back its status, plus the body of a successful answer
 * when asked for. dicom_forward builds the study's forward URL with trim_base, posts the
 * destination node's details through post_json without reading the body, and turns the status into
 * a message or an error built by status_with_reason.
 */
#include "portal/forward.hpp"

#include "http/fetch.hpp"

namespace qz::portal {

std::string trim_base(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::string status_with_reason(long status) {
    return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

std::expected<PortalAnswer, std::string> post_json(const http::Client& client, const std::string& url,
                                                   const std::optional<std::string>& bearer, const json::Json& body,
                                                   bool read_body) {
    http::Request request{"POST", url, {{"Content-Type", "application/json"}}, body.dump()};
    // With no bearer, no Authorization header is sent.
    if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    PortalAnswer answer;
    // Set by the head callback and checked after send returns.
    bool announced_too_large = false;
    auto head = client.send(
        request,
        // The status decides; the body of a refusal is never read, and a 2xx
        // answer whose body is not wanted counts though its body breaks off.
        [&](const http::Head& head) {
            // A Content-Length over the in-memory limit turns the body off before any of it is
            // read.
            announced_too_large = head.content_length && *head.content_length > http::kMaxBodyInMemory;
            return read_body && head.status >= 200 && head.status <= 299 && !announced_too_large;
        },
        // A portal's answer is held in memory as the proxy commands hold
        // theirs, up to the same size.
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            // Checked before appending, so the held body never grows past the limit.
            if (answer.body.size() + chunk.size() > http::kMaxBodyInMemory) {
                return std::unexpected(http::body_too_large_error());
            }
            answer.body.append(chunk);
            return {};
        });
    if (!head) return std::unexpected(http::whole_body_error(head.error()));
    // A body that was wanted but announced as too large is an error only for a 2xx answer; other
    // statuses are still returned.
    if (read_body && announced_too_large && head->status >= 200 && head->status <= 299) {
        return std::unexpected(http::body_too_large_error());
    }
    answer.status = head->status;
    return answer;
}

std::expected<std::string, std::string> dicom_forward(const DicomForwardRequest& r, http::Limits limits) {
    const http::Client client(http::Profile::standard, limits);
    const std::string url = trim_base(r.backend_url) + "/api/studies/" + r.study_uid + "/dicom-forward";
    json::Json body = json::Json::object();
    body["aet"] = r.aet;
    body["host"] = r.host;
    body["port"] = r.port;
    auto answer = post_json(client, url, r.backend_token, body, false);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 200 && answer->status <= 299) return std::string("DICOM forwarded successfully");
    // For example, a 404 answer gives "Forward failed: HTTP 404 " followed by its reason phrase.
    return std::unexpected("Forward failed: HTTP " + status_with_reason(answer->status));
}

}  // namespace qz::portal
