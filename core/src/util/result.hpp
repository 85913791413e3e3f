// Errors are values: every fallible operation returns a Result holding either its value or an
// error (by default one line of English text). Exceptions never cross a module boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brisklot {

template <class E>
struct Err {
    // A constructor, not an aggregate: clang 14 has no parenthesised aggregate initialisation.
    Err(E e) : error(std::move(e)) {}
    E error;
};

template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    requires std::is_convertible_v<F, E> Result(Err<F> err)
        : m_storage(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_storage); }
    const T& value() const& { return std::get<0>(m_storage); }
    T&& value() && { return std::get<0>(std::move(m_storage)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(m_storage); }
    const E& error() const& { return std::get<1>(m_storage); }
    E&& error() && { return std::get<1>(std::move(m_storage)); }

private:
    std::variant<T, E> m_storage;
};

// Result of an operation that yields nothing but can fail.
struct Unit {};

template <class E = std::string>
using Status = Result<Unit, E>;

inline Unit ok_unit() {
    return {};
}

} // namespace brisklot

// Inside a function that returns a Result: evaluates `expr` (a Result) and, when it failed,
// returns its error from the enclosing function.
#define TRY(expr)                                                                                  \
    do {                                                                                           \
        auto brisklot_try_ = (expr);                                                               \
        if (!brisklot_try_)                                                                        \
            return ::brisklot::Err(std::move(brisklot_try_).error());                              \
    } while (false)

// Declares `var` with the value of `expr` (a Result), or returns its error from the enclosing
// function.
#define TRY_VALUE(var, expr)                                                                       \
    auto var##_result = (expr);                                                                    \
    if (!var##_result)                                                                             \
        return ::brisklot::Err(std::move(var##_result).error());                                   \
    auto var = std::move(var##_result).value()
