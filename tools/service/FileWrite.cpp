#include "service/FileWrite.h"

#include "service/ServiceText.h"

#include <cstdio>
#include <system_error>

namespace corvandel::service {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + randomBase64Url(6) + ".tmp");
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    written = (std::fclose(file) == 0) && written;
    if (written) {
        std::filesystem::rename(temporary, path, error);
        if (!error)
            return true;
    }
    std::filesystem::remove(temporary, error);
    return false;
}

}  // namespace corvandel::service
