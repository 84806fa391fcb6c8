/*
 * Reduces the facts about one product to a single state with a chain of early returns, so the
 * order of the tests decides between facts that hold together. The second function turns that
 * state into fixed text. Neither keeps anything between calls.
 */
#include "core/card_state.h"

namespace hrd {

CardState card_state(const CardFacts& facts)
{
    if (facts.title_forbidden)
        return CardState::Disabled;
    if (facts.starting)
        return CardState::Starting;
    if (facts.waiting)
        return CardState::Waiting;
    if (facts.running)
        return CardState::Running;
    // An installed product passes this test even with its quota reached, so it can still come out
    // as Stopped, UpdateReady or Installed.
    if (facts.quota_reached && !facts.installed)
        return CardState::Disabled;
    if (facts.stop != StopCause::None)
        return CardState::Stopped;
    if (facts.installed)
        return facts.update_pending ? CardState::UpdateReady : CardState::Installed;
    return CardState::Available;
}

QString card_state_name(CardState state)
{
    switch (state) {
    case CardState::Available:
        return QStringLiteral("Available");
    case CardState::Installed:
        return QStringLiteral("Installed");
    case CardState::UpdateReady:
        return QStringLiteral("UpdateReady");
    case CardState::Starting:
        return QStringLiteral("Starting");
    case CardState::Waiting:
        return QStringLiteral("Waiting");
    case CardState::Running:
        return QStringLiteral("Running");
    case CardState::Stopped:
        return QStringLiteral("Stopped");
    case CardState::Disabled:
        return QStringLiteral("Disabled");
    }
    // Reached only by a value outside the enumerators.
    return QString();
}

}  // namespace hrd
