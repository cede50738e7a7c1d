// The one result type of the native core: a value or an error. Errors are
// text everywhere except in the thin wrappers over system calls, which carry
// the errno value so that their callers can tell ENOENT from the rest.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// The one way to make an error: a text, or (system-call wrappers) an errno
// value or a record of where a system call failed.
template <class E>
std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// Propagates the error of a Result out of the enclosing function, otherwise
// binds its value.
#define TRY_CAT_(a, b) a##b
#define TRY_CAT(a, b) TRY_CAT_(a, b)
#define TRY(var, expr)                                                                                    \
    auto TRY_CAT(try_tmp_, __LINE__) = (expr);                                                            \
    if (!TRY_CAT(try_tmp_, __LINE__)) return std::unexpected(std::move(TRY_CAT(try_tmp_, __LINE__).error())); \
    auto var = std::move(*TRY_CAT(try_tmp_, __LINE__))
#define TRY_VOID(expr)                                                      \
    do {                                                                    \
        auto try_v_ = (expr);                                               \
        if (!try_v_) return std::unexpected(std::move(try_v_.error()));     \
    } while (0)
