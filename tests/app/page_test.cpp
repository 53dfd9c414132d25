/*
 * Checks how embedded page files are served and how the page's requests to the native side are
 * screened. `FakePage` builds Brotli-compressed assets from text, so `serve_asset` can be tested
 * for slash trimming, percent-decoding, content types and its fallback to an HTML document.
 * Further tests fix which service names and link schemes `page_service` and `link_may_open`
 * accept. The last test covers how `parse_bridge_message` turns JSON text into a command or
 * service call, with the exact errors for malformed, truncated or too deeply nested input.
 */
#include "app/page_assets.hpp"
#include "app/page_services.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace qz::app {
namespace {

// A page of three small files, compressed as the build does it.
struct FakePage {
    // Holds the compressed bytes as members; each asset below is built from one blob plus the
    // uncompressed size of its text.
    std::vector<std::vector<unsigned char>> blobs;
    std::vector<PageAsset> assets;

    FakePage(std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
        for (const auto& [path, text] : files) {
            // The buffer gets the library's worst-case bound plus some slack;
            // `BrotliEncoderCompress` writes the actual length back into `size`, and `resize`
            // trims to it.
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
            out.resize(size);
            blobs.push_back(std::move(out));
        }
        std::size_t i = 0;
        // `i` follows the order of the first loop, pairing each path with the blob compressed from
        // its own text.
        for (const auto& [path, text] : files) {
            assets.push_back({path, blobs[i++], text.size()});
        }
    }
};

TEST(PageServing, PathsFallBackToTheEntryDocument) {
    const FakePage page{{"index.html", "<html>"},
                        {"assets/index-BqohDU2g.js", "main()"},
                        {"help.html", "help"},
                        {"docs/index.html", "docs"},
                        {"a b.js", "spaced"}};
    struct Case {
        std::string path;
        std::string body;
        std::string type;
        std::string diagnostics;
    };
    // Leading and trailing slashes are dropped and %20 is decoded before lookup, and the type
    // follows the extension. An unknown path yields a diagnostic naming the name plus ".html".
    // /docs/ still gets the content of docs/index.html, and /settings, with nothing matching, gets
    // the entry document index.html.
    const Case cases[] = {
        {"", "<html>", "text/html", ""},
        {"/", "<html>", "text/html", ""},
        {"/index.html", "<html>", "text/html", ""},
        {"/assets/index-BqohDU2g.js", "main()", "text/javascript", ""},
        {"/assets/index-BqohDU2g.js/", "main()", "text/javascript", ""},
        {"/a%20b.js", "spaced", "text/javascript", ""},
        {"/help", "help", "text/html", "Asset `help` not found; fallback to help.html\n"},
        {"/docs/", "docs", "text/html", "Asset `docs` not found; fallback to docs.html\n"},
        {"/settings", "<html>", "text/html", "Asset `settings` not found; fallback to settings.html\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream diagnostics;
        const auto served = serve_asset(page.assets, c.path, diagnostics);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->body, c.body) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        EXPECT_EQ(diagnostics.str(), c.diagnostics) << c.path;
    }
}

// Without index.html among the assets there is nothing to fall back to, so an unknown path gives a
// false result rather than a page.
TEST(PageServing, NothingWithoutAnEntryDocument) {
    const FakePage page{{"other.js", "x"}};
    std::ostringstream diagnostics;
    EXPECT_FALSE(serve_asset(page.assets, "/missing", diagnostics));
}

TEST(PageServices, OnlyTheBridgesServicesAndSafeLinks) {
    EXPECT_EQ(page_service("dialog.open").value(), PageService::folder_dialog);
    EXPECT_EQ(page_service("shell.open").value(), PageService::open_link);
    EXPECT_EQ(page_service("cancel_job").value(), PageService::cancel_job);
    EXPECT_EQ(page_service("confirm_close").value(), PageService::confirm_close);
    EXPECT_EQ(page_service("page_busy").value(), PageService::page_busy);
    for (const char* refused : {"fs.writeFile", "fs.readDir", "process.exit", "window.setTitle", ""}) {
        EXPECT_EQ(page_service(refused).error(), "service " + std::string(refused) + " is not allowed");
    }
    for (const char* allowed : {"https://example.org", "http://x.y/z", "mailto:praxis@example.org", "tel:0301234"}) {
        EXPECT_TRUE(link_may_open(allowed)) << allowed;
    }
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://", "mailto:", "ftp://x.y",
                                "https:///x", "smb://server/share"}) {
        EXPECT_FALSE(link_may_open(refused)) << refused;
    }
}

TEST(BridgeMessages, CommandsServicesAndWhatIsRefused) {
    // args keeps the given JSON as is, and a message without a job gives an empty job.
    const auto command = parse_bridge_message(R"({"kind":"invoke","name":"get_config","args":{"a":[1]}})");
    ASSERT_TRUE(command) << command.error();
    EXPECT_FALSE(command->service);
    EXPECT_EQ(command->name, "get_config");
    EXPECT_EQ(command->args.dump(), R"({"a":[1]})");

    EXPECT_EQ(command->job, "");

    // A service message without args still gets an empty object, so callers can read args without
    // checking for absence.
    const auto service = parse_bridge_message(R"({"kind":"service","name":"dialog.open"})");
    ASSERT_TRUE(service) << service.error();
    EXPECT_TRUE(service->service);
    EXPECT_EQ(service->args.dump(), "{}");

    // A command of a job; a job that is not a text is none.
    for (const auto& [text, job] : {std::pair{R"({"name":"dicom_send","args":{},"job":"import-1"})", "import-1"},
                                    {R"({"name":"dicom_send","job":7})", ""},
                                    {R"({"name":"dicom_send","job":null})", ""}}) {
        // These messages omit kind and still parse; job is taken only when it is a string, so 7
        // and null both give "".
        const auto message = parse_bridge_message(text);
        ASSERT_TRUE(message) << text;
        EXPECT_EQ(message->job, job) << text;
    }

    // A value nested past the parser's limit ends the call, not the program.
    std::string deep = R"({"kind":"invoke","name":"get_config","args":{"x":)";
    // The 49-character prefix puts the first "[" at column 50, so the expected column 560 is the
    // 511th bracket, where nesting passes the parser's limit.
    deep += std::string(100'000, '[') + std::string(100'000, ']') + "}}";
    struct Case {
        std::string text;
        std::string error;
    };
    // Valid JSON that is not an object, or that lacks a string name, is "malformed bridge
    // message"; a truncated object passes on the parser's own error with its position.
    const Case refused[] = {
        {deep, "recursion limit exceeded at line 1 column 560"},
        {"null", "malformed bridge message"},
        {R"({"kind":"invoke","args":{}})", "malformed bridge message"},
        {R"({"kind":5,"name":7})", "malformed bridge message"},
        {R"({"kind":5,"name":"x")", "EOF while parsing an object at line 1 column 20"},
    };
    for (const auto& c : refused) {
        const auto message = parse_bridge_message(c.text);
        ASSERT_FALSE(message) << c.text.substr(0, 60);
        EXPECT_EQ(message.error(), c.error);
    }
    // A kind that is not a string is no error: only name is required, and such a kind does not
    // mark a service.
    const auto odd_kind = parse_bridge_message(R"({"kind":5,"name":"x"})");
    ASSERT_TRUE(odd_kind);
    EXPECT_FALSE(odd_kind->service);

    // Duplicate keys inside an unrelated member are accepted and leave args, dumped exactly as
    // given, undisturbed.
    const auto repeated = parse_bridge_message(R"({"name":"x","z":{"a":1,"a":{"b":1,"b":2,"c":3}},"args":{"k":1}})");
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->args.dump(), R"({"k":1})");
}

}  // namespace
}  // namespace qz::app
