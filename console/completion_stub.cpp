// Copyright korvane authors.
//
// Stand-ins for the completion commands' actions until completion support is
// built: both fail, so a shell gets no candidates.

#include "console/application.h"
#include "console/errors.h"

namespace korvane::console {

Err DefaultAppComplete(Context&) { return NewError("Could not run auto-completion"); }
Err shellSetupAction(Context&) { return NewError("Shell auto-completion support is not available"); }

}  // namespace korvane::console
