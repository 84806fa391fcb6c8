/*
 * Turns a run phase into a short lower-case name.
 */
#include "core/run_event.h"

namespace hrd {

QString phase_name(RunPhase phase)
{
    switch (phase) {
    case RunPhase::Probing:
        return QStringLiteral("probing");
    case RunPhase::CheckingSpace:
        return QStringLiteral("checking space");
    case RunPhase::Transferring:
        return QStringLiteral("transferring");
    case RunPhase::Unpacking:
        return QStringLiteral("unpacking");
    case RunPhase::Succeeded:
        return QStringLiteral("succeeded");
    case RunPhase::Failed:
        return QStringLiteral("failed");
    case RunPhase::Stopped:
        return QStringLiteral("stopped");
    }
    // Reached only by a value outside the enumerators, which yields a null string. The switch has
    // no default, so compilers can warn about an unhandled phase.
    return {};
}

}  // namespace hrd
