#pragma once
// Validation of XML documents against the W3C schemas compiled into the library. Only those grammars
// validate: schemas, DTDs and entities that a document names are never loaded, so validating a document
// opens no file and no connection. Every problem is logged with its line and column.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::common {

// The compiled-in schemas: their exact bytes (no NUL after them) and their length.
char const* get_embedded_ressource__settings_xsd();
std::uint64_t get_embedded_ressource__settings_xsd_len();
char const* get_embedded_ressource__userplugin_xsd();
std::uint64_t get_embedded_ressource__userplugin_xsd_len();

// The namespace URI of the library's documents whose schema has this path, e.g. "/core/settings.xsd".
std::string library_namespace(std::string_view schema_path);

// Safe to share between threads: tests run one at a time.
class xml_validator {
public:
    // A schema held in memory, read only while the validator is built.
    struct mem_schema_t {
        char const* data;
        std::uint64_t length;
        std::string name;  // without extension
    };

    // Loads every schema; exception_parse_error when one cannot be loaded.
    explicit xml_validator(std::vector<mem_schema_t> const& schemas);
    ~xml_validator();
    xml_validator(xml_validator const&) = delete;
    xml_validator& operator=(xml_validator const&) = delete;

    // Each answers whether the document is well-formed and valid; any failure answers false.
    [[nodiscard]] bool testPath(std::string path);
    [[nodiscard]] bool testString(std::string text) const;
    [[nodiscard]] bool testNode(pugi::xml_node const& node) const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::common
