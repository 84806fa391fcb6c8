// Response heads as libcurl hands them over, line by line: every line is
// read as a status line, the end of a head, a field or nothing; the fields
// the client acts on (Content-Length, Location) are read from what is kept,
// and a Location goes through the redirect rules and the log's redaction
// (which leaves no user or password part).

#include "core/http.h"
#include "fuzz_support.h"

#include <cctype>
#include <map>
#include <string>

using namespace hrd::http;
namespace fuzz = hrd::fuzz;

namespace {

bool trimmed(const std::string& text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return text.empty() || (!space(text.front()) && !space(text.back()));
}

// An "@" in the part between "://" and the path, query or fragment of an
// http or https address (curl writes a file: address's path after "file://").
bool has_user_part(const std::string& url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return false;
    std::string scheme = url.substr(0, scheme_end);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return false;
    const size_t start = scheme_end + 3;
    const size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string first = "https://api.downloader.example/api/login";
    Response response;
    std::string location;
    int redirects = 0;
    size_t start = 0;
    while (start < input.size()) {
        const size_t newline = input.find('\n', start);
        const size_t end = newline == std::string::npos ? input.size() : newline + 1;
        const std::string raw = input.substr(start, end - start);
        start = end;
        const HeadLine line = parse_head_line(raw);
        switch (line.kind) {
        case HeadLine::Kind::Status:
            fuzz::require(raw.compare(0, 5, "HTTP/") == 0, "a status line starts with HTTP/");
            response.headers.clear();
            location.clear();
            response.status = line.status;
            break;
        case HeadLine::Kind::End:
            if (!location.empty()) {
                ++redirects;
                const std::string why = redirect_refusal(first, first, location, redirects, redirects % 2 == 0);
                const std::string shown = redacted_url(location);
                fuzz::require(!has_user_part(shown), "a redacted address has no user or password part");
                same_origin(first, location);
            }
            if (const auto length = response.content_length())
                fuzz::require(*length >= 0, "a Content-Length is not negative");
            break;
        case HeadLine::Kind::Field:
            fuzz::require(trimmed(line.name) && trimmed(line.value), "a field's name and value are trimmed");
            fuzz::require(line.name.find(':') == std::string::npos, "a field's name has no colon");
            for (char c : line.name)
                fuzz::require(!std::isupper(static_cast<unsigned char>(c)), "a field's name is lower case");
            if (line.name == "location" && !line.value.empty())
                location = line.value;
            response.headers[line.name] = line.value;
            break;
        case HeadLine::Kind::Other:
            break;
        }
    }
    plus_spaces(input);
    return 0;
}
