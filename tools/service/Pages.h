#pragma once
// The local service's HTML pages. Every value from a request or a recording is HTML-escaped.
// Threads: pure functions.

#include "service/RecordingStore.h"

#include <string>
#include <vector>

namespace corvandel::service {

// `basePath` is "" or e.g. "/api/v1"; links are absolute paths under it.
std::string libraryPage(const std::string& basePath, const std::vector<RecordingMeta>& recordings);
std::string recordingPage(const std::string& basePath, const RecordingMeta& recording);

struct ConnectRequest {
    std::string challenge;
    std::string state;
    std::string device;
    std::string app;
};
// The "Approve" page: a form that posts to connect/approve (or connect/cancel) with the request,
// and asks for the approval secret; `problem` is shown above it when not empty.
std::string connectPage(const std::string& basePath, const ConnectRequest& request, const std::string& problem = {});
// The answer to approving or cancelling: says what happens next and sends the browser on to the
// program's callback address.
std::string callbackPage(const std::string& callbackUrl, bool approved);
std::string messagePage(const std::string& title, const std::string& text);

}  // namespace corvandel::service
