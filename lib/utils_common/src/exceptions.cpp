#include "vexlar/common/exceptions.hpp"

namespace vexlar::common {

exception_base::exception_base(message_t const& message, unsigned int code) : message(message), code(code) {}

char const* exception_base::what() const noexcept { return "vexlar base exception"; }

message_t exception_base::what_localized() const { return translate("vexlar base exception"); }

std::string exception_base::pretty() const {
    std::string const id = get_msgid(message);
    if (id.empty()) return what();
    return std::string(what()) + ": " + id;
}

exception_vector::exception_vector(std::vector<std::exception_ptr> exceptions, unsigned int code)
    : exception_base(translate("exception vector"), code), exceptions(std::move(exceptions)) {}

char const* exception_vector::what() const noexcept { return "exception_vector"; }

message_t exception_vector::what_localized() const { return translate("exception vector"); }

}  // namespace vexlar::common
