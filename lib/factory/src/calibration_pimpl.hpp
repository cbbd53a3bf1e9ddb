#pragma once
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/lazy_type.hpp"

namespace vexlar::factory {

// A parsed document and one node of it, kept alive together.
struct XmlNode {
    std::shared_ptr<pugi::xml_document> document;
    pugi::xml_node node;
};

// The product module as its registry built it; when it could not, why (the module is then empty).
struct loaded_product {
    std::shared_ptr<mods::IProduct> module;
    std::optional<std::string> failure;
};

// Members are destroyed in reverse order: the document, which every node refers to, goes last.
struct Calibration::pimpl {
    using node_t = pugi::xml_node;

    XmlNode document;
    std::shared_ptr<calibfile::CalibFile> calib_file;
    common::lazy_type<loaded_product, node_t> product{&load_Product};
    std::string unique_id;
    std::shared_ptr<data::AssemblyData const> assembly;
    std::shared_ptr<data::ProductData const> product_data;
    common::lazy_type<std::shared_ptr<computation::preprocessing::Preprocessor>, node_t> preprocessor{
        &load_preprocessor};
    common::lazy_type<std::vector<device_ptr>, node_t> devices{&load_devices};
    // These two name the calibration's file in their refusals; the pimpl never moves, so `this` stays valid.
    common::lazy_type<capabilities_t, node_t> capabilities{
        [this](node_t const& configuration) { return load_capabilities(configuration); }};
    std::filesystem::path path;
    common::lazy_type<scripts_t, node_t> scripts{
        [this](node_t const& configuration) { return load_scripts(configuration); }};
    std::optional<std::string> annotation_key;
    std::optional<std::string> annotation_name;

    pimpl(std::string const& init_xml, std::string stored_init, std::string unique_id, std::filesystem::path path,
          bool with_devices, std::optional<std::string> stored_delta, std::optional<std::string> const& delta_xml);

    // Each reads the configuration element (empty when the part has none to read) and returns the part.
    static loaded_product load_Product(node_t const& configuration);
    static std::shared_ptr<computation::preprocessing::Preprocessor> load_preprocessor(node_t const& configuration);
    static std::vector<device_ptr> load_devices(node_t const& configuration);
    capabilities_t load_capabilities(node_t const& configuration) const;
    scripts_t load_scripts(node_t const& configuration) const;
    static std::vector<command_wrapper> get_script(node_t const& script);

    // The product module, empty when the calibration has none; raises when it could not be loaded.
    std::shared_ptr<mods::IProduct> product_or_failure();
};

}  // namespace vexlar::factory
