// References to definitions that live as long as the process: a native function keeps a
// pointer to its FunctionDef, a class statement walks its table of members.
#pragma once

#include <cstddef>

namespace zembric::rt {

template <typename T>
class StaticSpan;

namespace detail {
struct Checked {};  // a pointer taken from an object already known to be static
}  // namespace detail

// A reference to an object with static storage duration. The constructor is consteval, and the
// address of an object is a constant expression only when the object has static storage: a
// local or a temporary does not compile where a StaticRef is asked for.
template <typename T>
class StaticRef {
public:
    consteval StaticRef(const T& object) noexcept : p_(&object) {}

    const T& operator*() const noexcept { return *p_; }
    const T* operator->() const noexcept { return p_; }
    const T* get() const noexcept { return p_; }

    // A member of an object with static storage has static storage too.
    template <typename M>
    StaticRef<M> member(M T::*field) const noexcept {
        return StaticRef<M>(&(p_->*field), detail::Checked{});
    }

private:
    template <typename>
    friend class StaticRef;
    friend class StaticSpan<T>;
    constexpr StaticRef(const T* p, detail::Checked) noexcept : p_(p) {}

    const T* p_;
};

// The elements of an array with static storage duration, each one a StaticRef.
template <typename T>
class StaticSpan {
public:
    constexpr StaticSpan() noexcept = default;
    template <std::size_t N>
    consteval StaticSpan(const T (&array)[N]) noexcept : data_(array), size_(N) {}

    constexpr std::size_t size() const noexcept { return size_; }

    struct Iterator {
        const T* p;
        StaticRef<T> operator*() const noexcept { return StaticRef<T>(p, detail::Checked{}); }
        Iterator& operator++() noexcept { return ++p, *this; }
        bool operator!=(const Iterator& other) const noexcept { return p != other.p; }
    };
    Iterator begin() const noexcept { return {data_}; }
    Iterator end() const noexcept { return {data_ + size_}; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zembric::rt
