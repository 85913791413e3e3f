// Ownership of handles from C libraries: a unique_ptr whose deleter is the library's own release
// function, so no handle type needs a hand-written deleter.
//
//     using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
#pragma once

#include <memory>

namespace brisklot {

template <auto release>
struct CDeleter {
    template <class T>
    void operator()(T* handle) const {
        release(handle);
    }
};

template <class T, auto release>
using CHandle = std::unique_ptr<T, CDeleter<release>>;

} // namespace brisklot
