#pragma once
// The name this computer shows on the service's list of signed-in devices.

#include <optional>
#include <string>
#include <string_view>

namespace corvandel {

// PRETTY_HOSTNAME of machine-info text (shell-style assignments; quotes and escapes undone).
std::optional<std::string> prettyHostName(std::string_view machineInfo);
// The pretty host name (/etc/machine-info), else the host name, else "computer".
std::string computerName();

}  // namespace corvandel
