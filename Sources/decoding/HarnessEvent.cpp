/*
 * Returns one shared empty activity for events without a tool.
 */
#include "decoding/HarnessEvent.h"

namespace pindrel {

const HarnessToolActivity& HarnessEvent::toolActivity() const
{
    static const HarnessToolActivity none;
    return m_tool ? *m_tool : none;
}

} // namespace pindrel
