#pragma once

#include "app/CompanionControllerInterface.h"
#include "companion/CompanionController.h"

namespace pindrel {

// A factory of real controllers built on `options` (settings, keychain, sign-in, runtime and the
// rest); the factory fills in the folders, and the callbacks forward to the model's reports.
CompanionControllerFactory linkedCompanionControllerFactory(CompanionController::Options options = {});

} // namespace pindrel
