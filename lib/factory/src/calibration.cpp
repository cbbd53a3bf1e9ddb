/*
 * Turns the XML text of a calibration, with an optional delta merged over it, into an object that
 * hands out product data, modules, devices and settings. The constructor parses, merges and reads
 * the required product data, so an unusable document fails there. The costlier parts are only
 * given the configuration node as their argument; the load functions build them when a getter
 * first asks the lazy part. XML nodes are mere handles into the parsed tree, so the tree has to
 * live as long as anything that uses them.
 */
#include "calibration_pimpl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/computation/preprocessor.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/factory/product_factory.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/mods/device_factory.hpp"
#include "vexlar/mods/product.hpp"

namespace vexlar::factory {

namespace {

// The parser copies the text, so the caller's string may go afterwards. A text without a document
// element is a failure too; this is where the empty result of a failed decryption is finally
// refused.
std::shared_ptr<pugi::xml_document> parse(std::string const& text, char const* failure) {
    auto document = std::make_shared<pugi::xml_document>();
    if (!document->load_buffer(text.data(), text.size(), pugi::parse_default))
        throw common::exception_unspecified(translate(failure), 1);
    return document;
}

// The calibration's own description of the software that reads it; it names the build's flags.
std::shared_ptr<data::AssemblyData const> calibration_assembly_data() {
    namespace version = common::version;
    return std::make_shared<data::AssemblyData const>(
        data::AssemblyData{version::number_text() + " build: " + version::build + " flags: " + "RELEASE " + "GPU_CUDA ",
                           "64 Bit", "linux"});
}

// The display name and serial number of the setup; both are required.
std::shared_ptr<data::ProductData const> read_product_data(pugi::xml_node const& configuration) {
    // The path is absolute, so it is resolved from the document root whichever node of the tree is
    // passed in.
    pugi::xml_node const product = configuration.select_node("/configuration/product").node();
    auto name = common::pugixml::evaluate_attribute<std::string>(product.attribute("displayName"));
    auto serial = common::pugixml::evaluate_id_optional<std::string>(pugi::xpath_node(product), "serialNumber");
    // The exception carries only a general parse error, so the debug line is what tells which
    // property was missing.
    if (!serial) {
        log_debug("calibration::product has no property with id==serialNumber and a value");
        throw common::exception_parse_error(translate("parse error exception"), 1);
    }
    log_debug("calibration::device: " + name + " S/N " + *serial);
    return std::make_shared<data::ProductData const>(data::ProductData{std::move(name), std::move(*serial)});
}

}  // namespace

// `unique_id` is copied into the calib file and only then moved into the member. Members are
// initialised in the order of their declaration, so `calib_file` must stay declared ahead of
// `unique_id`, or it would receive a moved-from string.
Calibration::pimpl::pimpl(std::string const& init_xml, std::string stored_init, std::string unique_id,
                          std::filesystem::path path, bool with_devices, std::optional<std::string> stored_delta,
                          std::optional<std::string> const& delta_xml)
    : calib_file(std::make_shared<calibfile::CalibFile>(
          calibfile::CalibFile{std::move(stored_init), unique_id, std::move(stored_delta)})),
      unique_id(std::move(unique_id)),
      assembly(calibration_assembly_data()),
      path(std::move(path)) {
    log_debug("calibration::loading");
    document.document = parse(init_xml, "Could not load calibration (init) file.");
    if (delta_xml) {
        // Document node onto document node: the delta's attributes of `configuration` are merged as well.
        auto const delta = parse(*delta_xml, "Could not load calibration (delta) file.");
        // The merge has to come before the configuration node is selected and handed to the lazy
        // parts, so that everything read later sees the delta's values.
        pugi::xml_node target = *document.document;
        common::pugixml::merge_node_tree(target, *delta);
    }
    log_debug("calibration::parsing");
    document.node = document.document->select_node("/configuration").node();

    log_debug("calibration::preparing lazer loaders");
    // Only the arguments are set here; nothing is built yet. This must happen in the constructor,
    // before another thread can reach the object, because the lazy parts read their argument
    // without expecting it to change.
    product.argument = document.node;
    preprocessor.argument = document.node;
    capabilities.argument = document.node;
    scripts.argument = document.node;
    // Without devices the argument stays a default-constructed node, in which the search for
    // device elements finds nothing, so the device list comes out empty instead of failing.
    if (with_devices) devices.argument = document.node;

    // Read at once and not lazily: a calibration without a serial number is refused on loading,
    // not at some later request.
    product_data = read_product_data(document.node);
    annotation_key =
        common::pugixml::evaluate_attribute_optional<std::string>(document.node.attribute("annotation_key"));
    annotation_name =
        common::pugixml::evaluate_attribute_optional<std::string>(document.node.attribute("annotation_name"));

    // Reported last, so the message appears only for a delta whose calibration was read
    // completely.
    if (delta_xml) {
        if (annotation_name)
            log_info(format_t(translate("Loaded delta file with name {1}")) % to_valid_wstr(*annotation_name),
                     "hspex_libs");
        else
            log_info(translate("Loaded delta file."), "hspex_libs");
    }
}

namespace {

// The text of the exception that left a product module empty.
std::string failure_text(std::exception_ptr const& failure) {
    if (!failure) return "its plug-in built no module";
    // Rethrowing is the way to get at the type behind an exception_ptr. The library's own
    // exceptions are matched first, because they carry a message id that is preferred to what().
    try {
        std::rethrow_exception(failure);
    } catch (common::exception_base const& error) {
        return get_msgid(error.message);
    } catch (std::exception const& error) {
        return error.what();
    }
}

}  // namespace

// There are three results: no product element gives neither module nor failure, a built module
// comes alone, and a module that could not be built leaves its reason. All three are kept by the
// lazy part and not tried again. An exception, by contrast, is logged and passed on, leaves the
// part unbuilt and lets the next request retry.
loaded_product Calibration::pimpl::load_Product(node_t const& configuration) {
    pugi::xml_node const element = configuration.select_node("/configuration/product").node();
    if (!element) return {};
    std::exception_ptr failure;
    try {
        if (auto module = mods::product_factory::getInstance().getProduct(element, &failure)) return {module, {}};
    } catch (std::exception const&) {
        common::exception_handler(translate("Problems loading product from factory file."), common::level::error, false,
                                  "hspex_libs");
        throw;
    }
    // Kept for everyone who asks for the module: the registry's log line is long gone by then.
    return {nullptr, failure_text(failure)};
}

// Turns a kept failure into an exception for each caller, not just the first. A null result
// therefore means only that the calibration has no product element, and callers have to expect it.
std::shared_ptr<mods::IProduct> Calibration::pimpl::product_or_failure() {
    loaded_product const loaded = product.get();
    if (loaded.failure)
        throw common::exception_invalid_state(
            to_wmsg(get_msgid(format_t(translate("The calibration's product module could not be loaded: {1}")) %
                              to_valid_wstr(*loaded.failure))),
            1);
    return loaded.module;
}

// A missing element is a valid state and gives null, which is kept like any other value. When
// construction throws, nothing is kept and the next request builds again.
std::shared_ptr<computation::preprocessing::Preprocessor> Calibration::pimpl::load_preprocessor(
    node_t const& configuration) {
    pugi::xml_node const element = configuration.select_node("/configuration/preprocessor").node();
    if (!element) return nullptr;
    try {
        return std::make_shared<computation::preprocessing::Preprocessor>(element);
    } catch (std::exception const&) {
        common::exception_handler(translate("Problems loading preprocessor node from factory file."),
                                  common::level::error, false, "hspex_libs");
        throw;
    }
}

// Builds the devices one by one. An optional device that fails is logged and left out; a required
// one ends the whole list with an exception. With A optional and failing and B working, the list
// holds just B; were A required, B would not even be tried, and the next request would start over
// from the first device.
std::vector<device_ptr> Calibration::pimpl::load_devices(node_t const& configuration) {
    using common::pugixml::evaluate_attribute;
    std::vector<device_ptr> list;
    for (pugi::xpath_node const& found : configuration.select_nodes("/configuration/device")) {
        pugi::xml_node const element = found.node();
        std::string const plugin = element.attribute("plugin").value();
        std::string const display_name = element.attribute("displayName").value();
        // Exactly "required" makes a device required; a missing attribute or another spelling
        // makes it optional.
        bool const required = std::string_view(element.attribute("link").value()) == "required";
        bool const primary = element.attribute("primary").as_bool(false);

        // Shared by both ways of failing, so that the severity follows `required` in each: an
        // error for a required device, a warning for an optional one.
        auto const failed = [&] {
            if (required)
                log_error(format_t(translate("Could not load device {1}.")) % to_valid_wstr(display_name),
                          "hspex_libs");
            else
                log_warning(format_t(translate("Could not load optional device {1}.")) % to_valid_wstr(display_name),
                            "hspex_libs");
        };
        std::shared_ptr<mods::IDevice> device;
        try {
            // Only the library's own exceptions count as a failure of this one device. Anything
            // else leaves the loop and fails the list, even for an optional device.
            device = mods::device_factory::getInstance()->getDevice(element);
        } catch (common::exception_base const& error) {
            log_debug("problems with plug-in: " + plugin + " reason: " + error.what());
            failed();
            if (required) throw;
            continue;
        }
        // The device factory never hands out an empty pointer; should one come, it counts as a failed device.
        if (!device) {
            failed();
            if (required) throw common::plugin_exception(translate("plug-in/mod exception"), 1);
            continue;
        }
        // Absent attributes mean no clock synchronisation but software resynchronisation switched
        // on.
        list.push_back({std::move(device), required, primary,
                        evaluate_attribute<bool>(element.attribute("clock_sync"), false),
                        evaluate_attribute<bool>(element.attribute("sw_resync"), true)});
    }
    return list;
}

Calibration::Calibration(std::string const& init_xml, std::string stored_init, std::string unique_id,
                         std::filesystem::path path, bool with_devices, std::optional<std::string> stored_delta,
                         std::optional<std::string> const& delta_xml)
    : impl(std::make_unique<pimpl>(init_xml, std::move(stored_init), std::move(unique_id), std::move(path),
                                   with_devices, std::move(stored_delta), delta_xml)) {}

// Defined here because destroying the unique_ptr needs the complete pimpl type.
Calibration::~Calibration() = default;

std::filesystem::path Calibration::path() const { return impl->path; }

std::string Calibration::getUniqueId() const { return impl->unique_id; }

// Callers share one object that is not const, so a change made through the pointer is seen by all
// holders of this calibration.
std::shared_ptr<calibfile::CalibFile> Calibration::get_calib_file() const { return impl->calib_file; }

std::shared_ptr<data::AssemblyData const> Calibration::getAssemblyData() const { return impl->assembly; }

std::shared_ptr<data::ProductData const> Calibration::getProductData() const { return impl->product_data; }

std::optional<std::string> Calibration::getAnnotationKey() const { return impl->annotation_key; }

std::optional<std::string> Calibration::getAnnotationName() const { return impl->annotation_name; }

// A relative path starts at the configuration element, an absolute one at the document root:
// "product" and "/configuration/product" find the same element. No match gives an empty node. The
// result points into this calibration's tree, so it must not outlive the calibration, and writing
// through it would alter what parts not yet built will read.
pugi::xml_node Calibration::extract_node(std::string const& xpath) const {
    return impl->document.node.select_node(xpath.c_str()).node();
}

// Distinguishes a module that failed to load, a calibration without a module and a module without
// a date, each with its own message. The date is copied out while the local pointer still holds
// the module.
Calibration::time_point Calibration::getFactoryCalibrationDate() const {
    auto const product = impl->product_or_failure();
    if (!product)
        throw common::exception_invalid_state(
            translate("The calibration has no product module, so it has no factory calibration date."), 1);
    time_point const* const date = product->getCalibrationDate();
    if (date == nullptr)
        throw common::exception_invalid_state(
            translate("The calibration's product module has no factory calibration date."), 1);
    return *date;
}

// The first call builds the preprocessor and may throw; null means that the calibration describes
// none.
std::shared_ptr<computation::preprocessing::Preprocessor> Calibration::getPreprocessor() const {
    return impl->preprocessor.get();
}

// Each caller gets its own copy of the list, but the devices in it are shared.
std::vector<device_ptr> Calibration::get_devices() const { return impl->devices.get(); }

// May load the module on the calling thread. Null means no product element; a failed load throws.
std::shared_ptr<mods::IProduct> Calibration::get_product() const {
    log_debug("get product from Calibration");
    return impl->product_or_failure();
}

scripts_t Calibration::get_scripts() const { return impl->scripts.get(); }

capabilities_t Calibration::get_capabilities() const { return impl->capabilities.get(); }

}  // namespace vexlar::factory
