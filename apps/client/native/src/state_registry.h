// The registry of managed state: one value per type, registered at start-up
// (DbState by the setup hook), handed to the commands that declare it.
#pragma once

#include "base/result.h"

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
    // The dispatcher's lookup, with the bridge's text for a missing state.
    template <class T>
    Result<std::shared_ptr<T>> get(const char* field, const std::string& command) const {
        auto v = try_get<T>();
        if (!v)
            return fail(std::string("state not managed for field `") + field + "` on command `" + command +
                        "`. You must call `.manage()` before using this command");
        return v;
    }

private:
    std::unordered_map<std::type_index, std::any> states_;
};
