#pragma once
// The log category of the model's own events (settings file, account). Take events use
// Log::capture() and Log::upload() as the engine does.

#include "core/Log.h"

namespace corvandel {

const Logger& modelLog();

}  // namespace corvandel
