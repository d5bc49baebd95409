#pragma once
// A map that walks its entries in the order their keys first came. Grouping by key with ties kept in first-seen
// order needs this: std::map walks in key order and std::unordered_map in no order at all.
#include <cstddef>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_map>
#include <utility>

namespace kestrovane {

template <class V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;

    // The value for the key, made with V{} (and placed last) when the key is new.
    V& operator[](std::string_view key) { return at(key).first; }
    // The same, telling whether the entry was just made.
    std::pair<V&, bool> at(std::string_view key) {
        auto found = index_.find(key);
        if (found != index_.end()) return {entries_[found->second].second, false};
        entries_.emplace_back(std::string(key), V{});
        index_.emplace(entries_.back().first, entries_.size() - 1);
        return {entries_.back().second, true};
    }
    // The value for the key, or nullptr.
    const V* find(std::string_view key) const {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }
    V* find(std::string_view key) {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }
    bool contains(std::string_view key) const { return index_.count(key) != 0; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n) { index_.reserve(n); }

    // Entries in first-seen order.
    typename std::deque<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::deque<Entry>::const_iterator end() const { return entries_.end(); }
    typename std::deque<Entry>::iterator begin() { return entries_.begin(); }
    typename std::deque<Entry>::iterator end() { return entries_.end(); }

    bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) : entries_(other.entries_) { rebuild(); }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            entries_ = other.entries_;
            rebuild();
        }
        return *this;
    }
    // Moving a deque keeps its elements in place, so the key views stay valid.
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

private:
    void rebuild() {
        index_.clear();
        index_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }

    std::deque<Entry> entries_;  // a deque never moves its elements as it grows: the views in index_ stay valid
    std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace kestrovane
