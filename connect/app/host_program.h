// Where the app finds tavlin-direct-host.
#pragma once

#include <QString>

namespace tavlin::connect::app {

// TAVLIN_DIRECT_HOST when set; else beside the app (the build tree); else
// ../libexec/tavlin-connect/ from the app's folder (an installed app).
QString hostProgram();

}  // namespace tavlin::connect::app
