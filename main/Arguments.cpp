#include "main/Arguments.hpp"

#include <cstdio>

#include "platform/url/Url.hpp"

namespace zephandor_app {

std::vector<std::string> linkArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> kept;
    if (arguments.empty())
        return kept;
    kept.push_back(arguments.front());
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // The toolkit would turn a plain word or a path into a file: URL and
        // hand it on as a link; only what already is a URL is one.
        if (platform::url::parse(arguments[i])) {
            kept.push_back(arguments[i]);
        } else {
            std::fprintf(stderr, "zephandor: \"%s\" is not a URL; it is not opened as a link\n",
                         arguments[i].c_str());
        }
    }
    return kept;
}

}  // namespace zephandor_app
