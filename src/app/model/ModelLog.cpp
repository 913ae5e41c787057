/*
 * Keeps one logger for the model, built on the first call.
 */
#include "app/model/ModelLog.h"

namespace corvandel {

const Logger& modelLog()
{
    static const Logger logger("model");
    return logger;
}

}  // namespace corvandel
