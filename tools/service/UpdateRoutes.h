#pragma once
// The local service's update files: with --updates DIR it answers GET updates/<name> with the
// file DIR/<name> (a feed or an archive), so that the update engine can be tried over real HTTP.
// Only plain names are served (no folders, no "..", no hidden files), read from disk as they are sent.
//
// Threads: called on the HTTP server's worker threads; it reads the folder and keeps no state.

#include <filesystem>
#include <string>

namespace corvandel::service {

struct HttpRequest;
struct HttpResponse;

void serveUpdateFile(
    const std::filesystem::path& folder, const HttpRequest& request, const std::string& name, HttpResponse& response);

}  // namespace corvandel::service
