/*
 * Keeps a text in a heap block with an atomic count: copies raise the count, moves hand the
 * pointer over, and the last holder to let go frees the block. A null pointer stands for the empty
 * text. Reading goes through str() or view(), and nothing here changes a block's text once it is
 * made, so holders on several threads can read it without a lock.
 */
#pragma once
// An immutable text that copies share instead of duplicating. The history repeats the same few dozen owner ids,
// names, versions and projects in every record; holding each once per load keeps a month of records smaller than
// its file. Reads like a const std::string (it converts to one), so code that reads records need not care.
#include <atomic>
#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrovane {

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string text);  // NOLINT: a text is a SharedText
    // Building from characters makes a new block for any non-empty text, even when an equal one
    // exists; only copying or assigning a SharedText shares a block.
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    // The pointer must be non-null and the text NUL-terminated, as std::string requires.
    SharedText(const char* text) : SharedText(std::string(text)) {}
    SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
    // The source is left without a block and so reads as empty.
    SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    // The copy raises the new block's count before the old block is dropped, which happens when
    // `copy` is destroyed holding the swapped-out pointer. Assigning an object to itself therefore
    // cannot free its text.
    SharedText& operator=(const SharedText& other) noexcept {
        SharedText copy(other);
        std::swap(block_, copy.block_);
        return *this;
    }
    // A swap touches no count: the old block passes to `other` and lives until that object lets go
    // of it.
    SharedText& operator=(SharedText&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedText() { release(); }

    // The reference lasts only while some SharedText holds the block, so one taken from a
    // temporary can dangle; the empty text refers to a static string instead.
    const std::string& str() const noexcept { return block_ ? block_->text : none(); }
    operator const std::string&() const noexcept { return str(); }  // NOLINT: reads as a text
    operator std::string_view() const noexcept { return str(); }    // NOLINT
    std::string_view view() const noexcept { return str(); }

    // The reading side of std::string.
    std::size_t size() const noexcept { return str().size(); }
    std::size_t length() const noexcept { return str().size(); }
    bool empty() const noexcept { return str().empty(); }
    const char* data() const noexcept { return str().data(); }
    const char* c_str() const noexcept { return str().c_str(); }
    std::string::const_iterator begin() const noexcept { return str().begin(); }
    std::string::const_iterator end() const noexcept { return str().end(); }
    // As in std::string, an index equal to size() reads the closing NUL and a larger one is
    // undefined; front() and back() need a non-empty text.
    char operator[](std::size_t i) const noexcept { return str()[i]; }
    char front() const noexcept { return str().front(); }
    char back() const noexcept { return str().back(); }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
    bool contains(std::string_view part) const noexcept { return view().find(part) != std::string_view::npos; }
    std::size_t find(std::string_view part, std::size_t from = 0) const noexcept { return view().find(part, from); }
    std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
    std::size_t rfind(std::string_view part, std::size_t from = std::string::npos) const noexcept {
        return view().rfind(part, from);
    }
    std::size_t rfind(char c, std::size_t from = std::string::npos) const noexcept { return view().rfind(c, from); }
    // Gives a separate std::string, not a shared text. It throws std::out_of_range when `from` is
    // beyond size(), while `from` equal to size() gives an empty string.
    std::string substr(std::size_t from = 0, std::size_t count = std::string::npos) const {
        return str().substr(from, count);
    }
    int compare(std::string_view other) const noexcept { return view().compare(other); }

    // Whether two texts are one shared copy (equal texts need not be).
    bool sameCopy(const SharedText& other) const noexcept { return block_ == other.block_; }

    // One shared block settles equality without reading characters; equal texts built separately
    // are compared in full.
    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    // Exact overloads for std::string and const char* are needed: both types convert to SharedText
    // and to std::string_view, so a comparison would otherwise be ambiguous.
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::string operator+(const SharedText& a, std::string_view b) { return std::string(a.view()).append(b); }
    friend std::string operator+(std::string_view a, const SharedText& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
    friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

private:
    struct Block {
        std::atomic<std::size_t> references{1};
        std::string text;
    };
    static const std::string& none() noexcept;
    // Relaxed order is enough, because the object being copied already holds a reference and the
    // count cannot reach zero meanwhile.
    void retain() noexcept {
        if (block_) block_->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept;

    Block* block_ = nullptr;  // none for the empty text
};

// The JSON library writes it as the text it holds.
template <class Json>
void to_json(Json& json, const SharedText& text) {
    json = text.str();
}

}  // namespace kestrovane

// Hashes the characters and not the block pointer, so texts that compare equal hash alike whether
// or not they share a copy.
template <>
struct std::hash<kestrovane::SharedText> {
    std::size_t operator()(const kestrovane::SharedText& text) const noexcept {
        return std::hash<std::string_view>{}(text.view());
    }
};

// Format specs are parsed by the inherited string_view formatter, so width and alignment work as
// for plain text: "{:>5}" writes "ab" after three spaces.
template <>
struct fmt::formatter<kestrovane::SharedText> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const kestrovane::SharedText& text, Context& context) const {
        return fmt::formatter<std::string_view>::format(text.view(), context);
    }
};
