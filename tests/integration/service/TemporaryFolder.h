#pragma once
// A fresh folder under the temporary directory, removed with everything in it when the object goes;
// an empty path when none could be made.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace corvandel::testing {

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvandel-service-test.XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvandel::testing
