/*
 * Unpacks either alternative of the error and returns its own message text.
 */
#include "harness/HarnessProcessError.h"

namespace pindrel {

QString errorMessage(const HarnessProcessError& error)
{
    return std::visit([](const auto& e) { return e.message(); }, error);
}

} // namespace pindrel
