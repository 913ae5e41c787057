#include "service/UpdateRoutes.h"

#include "service/ServiceState.h"

#include <fstream>
#include <iterator>

namespace corvandel::service {

void serveUpdateFile(const std::filesystem::path& folder, const httplib::Request& request, const std::string& name,
    httplib::Response& response)
{
    if (request.method != "GET")
        return answerError(response, 405, "Use GET");
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos)
        return answerError(response, 404, "Not found");
    const auto path = folder / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return answerError(response, 404, "Not found");
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool isFeed = path.extension() == ".json";
    // With the status left unset the server answers Range requests from this body by itself.
    response.set_content(std::move(content), isFeed ? kJson : "application/octet-stream");
}

}  // namespace corvandel::service
