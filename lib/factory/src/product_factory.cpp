/*
 * Builds product modules from XML elements through one process-wide object. Its constructor runs
 * install_registered(), so that step precedes any getProduct() call on it.
 */
#include "vexlar/factory/product_factory.hpp"

#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/mod_factory.hpp"
#include "vexlar/mods/product.hpp"

namespace vexlar::mods {

product_factory& product_factory::getInstance() {
    static product_factory instance;
    return instance;
}

product_factory::product_factory() { HostFactory<IProduct>::install_registered(); }

std::shared_ptr<IProduct> product_factory::getProduct(pugi::xml_node const& element,
                                                      std::exception_ptr* failure) const {
    return factory::getMod<IProduct>(element, failure);
}

product_factory::operator std::string() const {
    std::string text = "Product Mods loaded: '";
    for (char const* tag :
         {"MODS_PRODUCT_BALTORA", "MODS_PRODUCT_KESTRELON", "MODS_PRODUCT_SIMPRODUCT", "MODS_PRODUCT_DUNMARRA"})
        text += std::string(tag) + " ";
    // Drops the space after the last tag, so the closing quote follows the tag directly.
    text.pop_back();
    return text + "'";
}

}  // namespace vexlar::mods
