// A stand-in for the person's browser, installed as "xdg-open" for end-to-end tests: it opens the
// service's connect page, approves it as ada@example.com with the approval secret in
// $CORVANDEL_TEST_APPROVAL_SECRET and, like a browser handing a corvandel: address to the desktop,
// starts $CORVANDEL_TEST_PROGRAM with the address it was sent to.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "HttpFetch.h"

using namespace corvandel::testing;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string url = argv[1];
    const HttpAnswer page = httpFetch("GET", url);
    if (page.status != 200) {
        std::fprintf(stderr, "test browser: %s answered %d\n", url.c_str(), page.status);
        return 1;
    }
    const std::string action = htmlAttribute(page.body, "/connect/approve\"", "action");
    std::map<std::string, std::string> fields;
    for (const char* name : {"challenge", "state", "device", "app"})
        fields[name] = htmlAttribute(page.body, std::string("name=\"") + name + "\"", "value");
    fields["email"] = "ada@example.com";
    fields["name"] = "Ada";
    const char* secret = std::getenv("CORVANDEL_TEST_APPROVAL_SECRET");
    fields["secret"] = secret ? secret : "";
    // The form's action is a path on the page's own server.
    const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
    const HttpAnswer answer =
        httpFetch("POST", origin + action, {{"content-type", "application/x-www-form-urlencoded"}}, formEncode(fields));
    const std::string location = answer.headers.count("location") ? answer.headers.at("location") : "";
    if (answer.status != 303 || location.empty()) {
        std::fprintf(stderr, "test browser: approving answered %d\n", answer.status);
        return 1;
    }
    const char* program = std::getenv("CORVANDEL_TEST_PROGRAM");
    if (!program)
        return 1;
    execl(program, program, location.c_str(), static_cast<char*>(nullptr));
    return 1;
}
