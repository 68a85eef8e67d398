// The platform's general error value: a domain text, an integer code and a description, for
// failures that have no typed error of their own (the sealed store's header and text errors).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace sentrel::platform {

class PlatformError : public std::exception {
public:
    PlatformError(std::string domain, int code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    [[nodiscard]] const std::string& domain() const { return domain_; }
    [[nodiscard]] int code() const { return code_; }
    [[nodiscard]] const std::string& description() const { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

}  // namespace sentrel::platform
