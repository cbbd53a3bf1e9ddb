/*
 * Validates XML from a file, a string or a pugixml node against schemas held in memory. The
 * constructor loads the schemas into the grammar cache of one Xerces parser and then locks that
 * parser to them. All three tests end in pimpl::parse, which serialises access and turns both
 * reported errors and exceptions into false. Violations are logged by the error handler, and a
 * document type declaration ends the parse at once.
 */
#include "vexlar/common/xml_validator.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/threads/mutex.hpp"

#include <mutex>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/common/Grammar.hpp>

namespace vexlar::common {

std::string library_namespace(std::string_view schema_path) {
    return std::string(HSPEX_XML_NAMESPACE_HOST) + std::string(schema_path);
}

namespace {

// Bounds entity expansion in a document's internal subset (exponential "billion laughs" inputs).
constexpr XMLSize_t entity_expansion_limit = 1000;

class ParserErrorHandler : public xercesc::ErrorHandler {
public:
    void warning(xercesc::SAXParseException const& error) override { reportParseException(error); }
    void error(xercesc::SAXParseException const& error) override { reportParseException(error); }
    void fatalError(xercesc::SAXParseException const& error) override { reportParseException(error); }
    // The handler keeps no state; the error count comes from the parser.
    void resetErrors() override {}

    void reportParseException(xercesc::SAXParseException const& error) {
        char* message = xercesc::XMLString::transcode(error.getMessage());
        // transcode yields the local code page, which need not be UTF-8. to_valid_wstr replaces
        // malformed bytes where the strict conversion would throw from inside the parser's
        // callback.
        log_error(format_t(translate("XML validation error: {1} (at line {2}, column {3})")) % to_valid_wstr(message) %
                      static_cast<std::uint64_t>(error.getLineNumber()) %
                      static_cast<std::uint64_t>(error.getColumnNumber()),
                  "hspex_libs");
        // transcode allocated this buffer, and Xerces must free it with its own memory manager.
        xercesc::XMLString::release(&message);
    }
};

// A document type declaration could pull in external DTDs and entities; settings and plug-ins have none.
struct doctype_refused {};

class refusing_doctype_parser : public xercesc::XercesDOMParser {
public:
    void doctypeDecl(xercesc::DTDElementDecl const&, XMLCh const* const, XMLCh const* const, bool const,
                     bool const) override {
        // Unwinds out of the running parse to pimpl::parse, the place that catches this type and
        // logs the refusal.
        throw doctype_refused{};
    }
};

void initialise_xerces() {
    // The static local makes the call happen once per process, even when validators are first
    // built on several threads.
    static bool const initialised = [] {
        xercesc::XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
}

}  // namespace

struct xml_validator::pimpl {
    xercesc::SecurityManager security;
    ParserErrorHandler handler;
    std::unique_ptr<refusing_doctype_parser> parser;  // declared after what it points to: destroyed first
    threads::mutex mutex;

    // Parses a memory source or a file path; the answer reflects this document alone.
    template <class Source>
    bool parse(Source const& source) {
        // The parser and its error count belong to one document at a time, so parses on the same
        // validator have to queue.
        threads::callback_safe_lock<threads::mutex> const lock(mutex);
        try {
            // The parser owns the documents it has built. Without this they would pile up for as
            // long as the validator lives.
            parser->resetDocumentPool();
            parser->parse(source);
            return parser->getErrorCount() == 0;
        } catch (doctype_refused const&) {
            log_error(translate("XML documents with a document type declaration are not accepted."), "hspex_libs");
        } catch (...) {}
        // Reached after any exception, so a document that could not be parsed to its end counts as
        // invalid.
        return false;
    }
};

xml_validator::xml_validator(std::vector<mem_schema_t> const& schemas) : impl(std::make_unique<pimpl>()) {
    // Xerces must be initialised before a parser is constructed, which is why the pimpl starts
    // with an empty parser pointer that is filled here.
    initialise_xerces();
    impl->parser = std::make_unique<refusing_doctype_parser>();
    auto& parser = *impl->parser;
    // Nothing a document names is fetched; only the grammars loaded here validate.
    parser.setLoadSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setSkipDTDValidation(true);
    parser.setDisableDefaultEntityResolution(true);
    parser.setCreateEntityReferenceNodes(false);
    impl->security.setEntityExpansionLimit(entity_expansion_limit);
    // The parser keeps just the pointer; the manager stays a member of the pimpl and has to
    // outlive it.
    parser.setSecurityManager(&impl->security);

    for (auto const& schema : schemas) {
        std::string const system_id = schema.name + ".xsd";
        // The final false leaves the buffer with the caller. The system id names it: a schema
        // "cube" becomes "cube.xsd".
        xercesc::MemBufInputSource const source(reinterpret_cast<XMLByte const*>(schema.data), schema.length,
                                                system_id.c_str(), false);
        log_debug("loading schema " + schema.name);
        // The true puts the grammar in the parser's cache, where useCachedGrammarInParse finds it
        // later. A single schema that fails to load makes the whole construction fail.
        if (parser.loadGrammar(source, xercesc::Grammar::SchemaGrammarType, true) == nullptr) {
            log_debug("xml_validator::load_grammar(..) failed to load '" + schema.name + "'");
            throw exception_parse_error(translate("Failed to load XML grammar."), 1);
        }
    }

    // Installed only now, so problems in the schemas themselves never reach the log through it.
    parser.setErrorHandler(&impl->handler);
    // Val_Always demands validation even of a document that names no schema. Schema processing
    // also needs namespace support, since grammars are looked up by target namespace.
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Always);
    parser.setDoNamespaces(true);
    parser.setDoSchema(true);
    // Makes a schema violation fatal, so parsing stops there instead of collecting further ones.
    parser.setValidationConstraintFatal(true);
    parser.useCachedGrammarInParse(true);
    // Keeps documents from adding grammars to the cache, so one document cannot change how the
    // next is judged.
    parser.cacheGrammarFromParse(false);
}

// Defined here because the unique_ptr needs the complete pimpl type to destroy it.
xml_validator::~xml_validator() = default;

bool xml_validator::testPath(std::string path) {
    bool const valid = impl->parse(path.c_str());
    log_debug(valid ? "XML file validated against the schema successfully" : "XML file doesn't conform to the schema");
    return valid;
}

bool xml_validator::testString(std::string text) const {
    // The source refers to the bytes of text without owning them; the by-value parameter keeps
    // them alive through the parse.
    xercesc::MemBufInputSource const source(reinterpret_cast<XMLByte const*>(text.data()), text.size(),
                                            "myxml (in memory)", false);
    return impl->parse(source);
}

// The node is written out and parsed again, so logged line numbers refer to that text and not to
// the file the node came from.
bool xml_validator::testNode(pugi::xml_node const& node) const { return testString(pugixml::node_to_string(node)); }

}  // namespace vexlar::common
