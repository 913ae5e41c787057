#pragma once
// Whole-file writes that either put the complete file in place or change nothing.
// Threads: callable from any thread; concurrent writers of one path each leave a complete file.

#include <filesystem>
#include <string_view>

namespace corvandel::service {

// Writes to a temporary file beside `path`, then renames it over `path`. False on any failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvandel::service
