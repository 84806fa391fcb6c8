/*
 * Picks the platform at compile time; other systems count as Linux.
 */
#include "core/platform.h"

namespace hrd {

Platform current_platform()
{
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

}  // namespace hrd
