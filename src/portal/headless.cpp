#include "portal/headless.hpp"

#include "common/json.hpp"
#include "platform/error.hpp"
#include "portal/forward.hpp"


namespace qz::portal {
namespace {

struct TokenResponse {
    std::string token;
};

}  // namespace
}  // namespace qz::portal

template <>
struct qz::json::RecordTraits<qz::portal::TokenResponse> {
    static constexpr std::string_view name = "TokenResponse";
    static constexpr auto fields = std::tuple{field("token", &qz::portal::TokenResponse::token)};
};

namespace qz::portal {
namespace {

// One step of the flow: POST, check the status, read `token` from the answer.
std::expected<std::string, std::string> token_step(const http::Client& client, const std::string& url,
                                                   const std::optional<std::string>& bearer, const json::Json& body,
                                                   std::string_view request_failed, std::string_view status_failed,
                                                   std::string_view parse_failed) {
    auto answer = post_json(client, url, bearer, body, true);
    if (!answer) return std::unexpected(std::string(request_failed) + ": " + answer.error());
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(std::string(status_failed) + ": " + status_with_reason(answer->status));
    }
    auto parsed = json::decode_text<TokenResponse>(answer->body);
    if (!parsed) {
        return std::unexpected(std::string(parse_failed) + ": " +
                               http::client_error("error decoding response body", "", parsed.error()));
    }
    // A token goes into a header and onto a script's standard output: line
    // breaks, escape sequences or NULs in it would change what either says
    // (U+0080 to U+009F are control characters too: C2 80 to C2 9F in UTF-8).
    const std::string& token = parsed->token;
    const auto control = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(token[i]);
        const auto next = i + 1 < token.size() ? static_cast<unsigned char>(token[i + 1]) : 0;
        return c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F);
    };
    const auto refused = [&](const char* why) {
        return std::unexpected(std::string(parse_failed) + ": " +
                               http::client_error("error decoding response body", "", why));
    };
    if (token.empty()) return refused("the token is empty");
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (control(i)) return refused("the token contains control characters");
    }
    return token;
}

}  // namespace

int run_headless(const HeadlessRequest& request, std::ostream& out, std::ostream& err) {
    const http::Client client(http::Profile::standard);
    const std::string base = trim_base(request.url);

    json::Json login = json::Json::object();
    login["email"] = request.email;
    login["password"] = request.password;
    auto session = token_step(client, base + "/api/auth/signin", std::nullopt, login, "Login request failed",
                              "Login failed", "Failed to parse login response");
    if (!session) {
        err << session.error() << "\n";
        return 1;
    }

    json::Json create = json::Json::object();
    create["type"] = "STUDY";
    create["studyUids"] = request.studyuids;
    create["verificationType"] = "NONE";
    create["verificationValue"] = nullptr;
    create["includeSeries"] = true;
    auto share = token_step(client, base + "/api/tokens/create", *session, create, "Token request failed",
                            "Token creation failed", "Failed to parse token response");
    if (!share) {
        err << share.error() << "\n";
        return 1;
    }
    // The token counts as handed over only when all of it has left the
    // program: a full disk or a closed standard output is a failure.
    out << *share << "\n";
    out.flush();
    if (!out) {
        const platform::OsError cause = platform::OsError::last();
        err << "Failed to write token: " << (cause.code != 0 ? cause.text() : "the output stream failed") << "\n";
        return 1;
    }
    return 0;
}

}  // namespace qz::portal
