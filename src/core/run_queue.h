#pragma once

// The runs waiting for the one under way: cards pressed while another run
// was busy start one after another in the order they were pressed. A card
// waits at most once; cancelling takes it out wherever it stands.

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

namespace hrd {

template <typename Card>
class RunQueue {
public:
    // Appends the card; false when it is already waiting.
    bool push(const Card& card)
    {
        if (contains(card))
            return false;
        waiting_.push_back(card);
        return true;
    }
    // Takes the card out; false when it was not waiting.
    bool remove(const Card& card)
    {
        const auto it = std::find(waiting_.begin(), waiting_.end(), card);
        if (it == waiting_.end())
            return false;
        waiting_.erase(it);
        return true;
    }
    bool contains(const Card& card) const
    {
        return std::find(waiting_.begin(), waiting_.end(), card) != waiting_.end();
    }
    // 0 for the next to start; -1 when the card is not waiting.
    int position(const Card& card) const
    {
        const auto it = std::find(waiting_.begin(), waiting_.end(), card);
        return it == waiting_.end() ? -1 : static_cast<int>(it - waiting_.begin());
    }
    // The card whose turn it is, taken out of the queue.
    std::optional<Card> take_next()
    {
        if (waiting_.empty())
            return std::nullopt;
        Card card = waiting_.front();
        waiting_.pop_front();
        return card;
    }
    // Puts a card back at the head (its start has to wait a little longer).
    void put_back(const Card& card)
    {
        remove(card);
        waiting_.push_front(card);
    }
    // Empties the queue; the cards that were waiting, in order.
    std::vector<Card> take_all()
    {
        std::vector<Card> all(waiting_.begin(), waiting_.end());
        waiting_.clear();
        return all;
    }
    bool empty() const { return waiting_.empty(); }
    int size() const { return static_cast<int>(waiting_.size()); }

private:
    std::deque<Card> waiting_;
};

}  // namespace hrd
