#include "service/UpdateRoutes.h"

#include "service/ServiceState.h"

namespace corvandel::service {

void serveUpdateFile(
    const std::filesystem::path& folder, const HttpRequest& request, const std::string& name, HttpResponse& response)
{
    if (request.method != "GET")
        return answerError(response, 405, "Use GET");
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos)
        return answerError(response, 404, "Not found");
    const auto path = folder / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return answerError(response, 404, "Not found");
    const bool isFeed = path.extension() == ".json";
    // Streamed from the file: an archive is not held in memory, however often it is asked for.
    if (!answerFromFiles(request, response, {path}, isFeed ? kJson : "application/octet-stream"))
        answerError(response, 404, "Not found");
}

}  // namespace corvandel::service
