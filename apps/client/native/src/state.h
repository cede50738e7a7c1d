// The registry of managed state: one value per type, registered by the host
// at start-up (and DbState by the setup hook), looked up by commands.
#pragma once

#include "command.h"

#include <any>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

class StateRegistry {
public:
    // Returns whether the type was new; a second registration keeps the first value.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <class T>
    std::shared_ptr<T> try_get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }
    // The command-side lookup, with the bridge's text for a missing state.
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> get(const char* field, const std::string& command) const {
        auto v = try_get<T>();
        if (!v)
            return fail(std::string("state not managed for field `") + field + "` on command `" + command +
                        "`. You must call `.manage()` before using this command");
        return v;
    }

private:
    std::unordered_map<std::type_index, std::any> states_;
};

// Reads a managed state inside a command body.
#define STATE(var, Type, field) TRY(var, ctx.states.get<Type>(field, ctx.name()))
