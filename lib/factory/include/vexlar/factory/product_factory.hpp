#pragma once
// The process-wide registry of the product modules.
#include <exception>
#include <memory>
#include <string>

#include <pugixml.hpp>

namespace vexlar::mods {

class IProduct;

// Safe to use from any thread; the instance is built once and never destroyed.
class product_factory {
public:
    static product_factory& getInstance();

    // Announces and installs the product modules registered so far (HostFactory<IProduct>); getInstance is
    // the only caller in the library.
    product_factory();

    // The module that the element's `plugin` attribute names, built on the calling thread; empty when it is
    // not registered or its generator fails, the reason then going to `failure` when it is given (see
    // factory::getMod).
    std::shared_ptr<IProduct> getProduct(pugi::xml_node const& element, std::exception_ptr* failure = nullptr) const;

    // The fixed list of the product modules the library is made for.
    operator std::string() const;
};

}  // namespace vexlar::mods
