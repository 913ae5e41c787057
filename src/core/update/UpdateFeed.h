#pragma once
// The update feed: a JSON document listing versions (the README gives the format). Parsing is
// strict about the form of what an installation depends on and forgiving about members it does
// not know; whether an entry may be trusted, and which one is offered, is UpdateManifest's question.
//
// Threads: pure functions, any thread.

#include "core/update/UpdateFramework.h"

#include <string>
#include <variant>
#include <vector>

namespace corvandel {

struct UpdateFeed {
    std::vector<UpdateItem> items;

    // The items of `text`, archive addresses resolved against `feedURL`; a description of the
    // first fault otherwise.
    static std::variant<UpdateFeed, std::string> parse(const std::string& text, const std::string& feedURL);
};

// `reference` resolved against `base` (an absolute address, a path from the host's root, or a
// path beside the base's last component). Empty when the result is not http or https.
std::string resolveUpdateURL(const std::string& base, const std::string& reference);
bool isWebAddress(const std::string& url);

}  // namespace corvandel
