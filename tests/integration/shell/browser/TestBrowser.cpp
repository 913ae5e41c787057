// A stand-in for the person's web browser, registered as the desktop's handler of http addresses
// for end-to-end tests: it opens the service's connect page, approves it as ada@example.com with
// the approval secret the person would type ($CORVANDEL_TEST_APPROVAL_SECRET, or the first line of
// the file $CORVANDEL_TEST_APPROVAL_SECRET_FILE) and, as a browser does with an address of a
// scheme it does not know, hands the corvandel: address it is sent on to to xdg-open.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "HttpFetch.h"

using namespace corvandel::testing;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // What a real browser prints about itself wherever it is started from.
    std::printf("[test browser] opening a window\n");
    std::fprintf(stderr, "[test browser] GPU process isn't usable\n");
    std::fflush(stdout);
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
    std::string secret;
    if (const char* typed = std::getenv("CORVANDEL_TEST_APPROVAL_SECRET")) {
        secret = typed;
    } else if (const char* file = std::getenv("CORVANDEL_TEST_APPROVAL_SECRET_FILE")) {
        std::ifstream in(file);
        std::getline(in, secret);
    }
    fields["secret"] = secret;
    // The form's action is a path on the page's own server.
    const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
    const HttpAnswer answer =
        httpFetch("POST", origin + action, {{"content-type", "application/x-www-form-urlencoded"}}, formEncode(fields));
    const std::string location = callbackAddress(answer);
    if (location.empty()) {
        std::fprintf(stderr, "test browser: approving answered %d\n", answer.status);
        return 1;
    }
    execlp("xdg-open", "xdg-open", location.c_str(), static_cast<char*>(nullptr));
    std::perror("test browser: xdg-open");
    return 1;
}
