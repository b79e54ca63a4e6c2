// A failed request as the server answers it: an HTTP status and a short
// plain-text reason. Status 0 means no failure.
#pragma once

#include <string>
#include <utility>

namespace kavo::serve {

struct HttpError {
    int status = 0;
    std::string message;

    HttpError() = default;
    HttpError(int s, std::string m) : status(s), message(std::move(m)) {}
    explicit operator bool() const { return status != 0; }
};

}  // namespace kavo::serve
