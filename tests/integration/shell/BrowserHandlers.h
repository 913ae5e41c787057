#pragma once
// The person's desktop as a browser sign-in meets it: the test browser registered as the handler of
// http addresses (as a person's default browser is), and a program registered as the handler of
// corvandel: addresses by the project's own scripts/register-handler.sh, both with the real
// xdg-mime, for the XDG folders of `environment`.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Process.h"

namespace corvandel::testing {

inline void registerBrowser(const std::map<std::string, std::string>& environment)
{
    const std::filesystem::path data = environment.at("XDG_DATA_HOME");
    const std::filesystem::path applications = data / "applications";
    std::filesystem::create_directories(applications);
    // The generic xdg-open runs the first word of Exec: a build folder whose path holds spaces is
    // reached through a link in the test's own folder.
    const std::filesystem::path browser = data / "corvandel-test-browser";
    std::filesystem::remove(browser);
    std::filesystem::create_symlink(CORVANDEL_TEST_BROWSER, browser);
    std::ofstream(applications / "corvandel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    for (const char* scheme : {"x-scheme-handler/http", "x-scheme-handler/https"}) {
        const auto browser = runProcess({"xdg-mime", "default", "corvandel-test-browser.desktop", scheme}, environment);
        ASSERT_EQ(browser.exitStatus, 0) << browser.standardError;
    }
}

inline void registerBrowserAndProgram(const std::string& program, const std::map<std::string, std::string>& environment)
{
    registerBrowser(environment);
    const auto handler =
        runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/register-handler.sh", program}, environment);
    ASSERT_EQ(handler.exitStatus, 0) << handler.standardError;
}

}  // namespace corvandel::testing
