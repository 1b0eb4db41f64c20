// Application states: registered once, fetched by type for the process's life.
#pragma once

#include <cxxabi.h>

#include <any>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "fw/result.hpp"

namespace fw {

template <class T>
std::string type_name() {
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    // Copied out before the buffer is freed; if demangling fails, the mangled name is used.
    std::string out = (status == 0 && d) ? d : typeid(T).name();
    // __cxa_demangle allocates with malloc, hence free, which accepts null.
    std::free(d);
    // Path form, as the fatal texts show it.
    std::string path;
    for (size_t i = 0; i < out.size(); ++i) path += out[i];
    return path;
}

class StateRegistry {
  public:
    template <class T, class... Args>
    T& manage(Args&&... args) {
        // Held while T is constructed too, so T's constructor must not call back into this
        // registry: the mutex is not recursive.
        std::lock_guard lk(mu_);
        auto key = std::type_index(typeid(T));
        if (states_.count(key)) fatal("state for type '" + type_name<T>() + "' is already being managed");
        auto p = std::make_shared<T>(std::forward<Args>(args)...);
        states_.emplace(key, p);
        return *p;
    }

    template <class T>
    T& get() const {
        std::lock_guard lk(mu_);
        // Matches the exact type: a state managed as Derived is not found as Base.
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) fatal("state() called before manage() for " + type_name<T>());
        return *std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    T* try_get() const {
        // Guards the lookup only; use of the returned state is not synchronised.
        std::lock_guard lk(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second).get();
    }

  private:
    mutable std::mutex mu_;
    // The void pointer keeps T's own deleter. Entries are never erased, so references handed out
    // last as long as the registry.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace fw
