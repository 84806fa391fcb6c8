/*
 * Pairs a hash, for lookup, with a vector that holds each key once in order of first insertion;
 * insert() and clear() change both together so that they never disagree.
 */
#pragma once

#include <QHash>
#include <QVector>

namespace hrd {

// A map that remembers insertion order. Inserting an existing key replaces
// its value and keeps its place.
template <typename K, typename V>
class OrderedMap {
public:
    void insert(const K& key, const V& value)
    {
        // Tested before the hash takes the key, or a new key would never reach keys_. Inserting a,
        // b, a leaves the keys a, b.
        if (!values_.contains(key))
            keys_.append(key);
        values_.insert(key, value);
    }
    bool contains(const K& key) const { return values_.contains(key); }
    V value(const K& key, const V& fallback = V()) const { return values_.value(key, fallback); }
    // Null when absent. Use the pointer before the next insert() or clear(), which may invalidate
    // it.
    V* find(const K& key)
    {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : &it.value();
    }
    const V* find(const K& key) const
    {
        auto it = values_.constFind(key);
        return it == values_.cend() ? nullptr : &it.value();
    }
    const QVector<K>& keys() const { return keys_; }
    int size() const { return keys_.size(); }
    bool isEmpty() const { return keys_.isEmpty(); }
    void clear()
    {
        keys_.clear();
        values_.clear();
    }

private:
    QVector<K> keys_;
    QHash<K, V> values_;
};

}  // namespace hrd
