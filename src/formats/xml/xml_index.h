#pragma once
// An XML document parsed once (pugixml) and flattened into its elements in document order, for
// readers that look up a handful of attributes and texts in metadata written by instruments.
// Every lookup is a scan over the flat list (or over one element's subtree), never a search of
// the text, so the cost stays linear in the size of the document whatever it holds.
//
// A document that is not well formed keeps the elements parsed before the fault; nesting deeper
// than MAX_DEPTH is left out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenfield {

class XmlIndex {
public:
    static constexpr std::size_t MAX_DEPTH = 256;

    struct Attribute {
        std::string_view name;   // as written (with any namespace prefix)
        std::string_view value;  // entities decoded only when the index was built to decode them
        std::size_t value_offset = 0;  // of the value in the original text
    };
    struct Element {
        std::string_view name;   // qualified name as written
        std::string_view local;  // without namespace prefix
        std::size_t depth = 0;
        std::size_t end = 0;     // one past the last element of its subtree
        std::size_t first_attr = 0, attr_count = 0;
        std::size_t first_text = 0, text_count = 0;  // its own text pieces
        bool has_child_elements = false;
    };

    // `decode_entities` false keeps attribute values and texts exactly as written.
    XmlIndex(std::string_view text, bool decode_entities);
    ~XmlIndex();
    XmlIndex(const XmlIndex&) = delete;
    XmlIndex& operator=(const XmlIndex&) = delete;

    // Whether the whole text parsed as well-formed XML.
    bool complete() const { return _complete; }
    const std::vector<Element>& elements() const { return _elements; }
    std::size_t size() const { return _elements.size(); }
    const Element& operator[](std::size_t i) const { return _elements[i]; }

    // The value of the attribute named exactly `name`, or nothing.
    const Attribute* attribute(const Element& e, std::string_view name) const;
    std::optional<std::string_view> attr(const Element& e, std::string_view name) const;
    // The element's own text (its text children joined, untrimmed).
    std::string text(const Element& e) const;

private:
    struct Doc;
    std::unique_ptr<Doc> _doc;
    std::vector<Element> _elements;
    std::vector<Attribute> _attributes;
    std::vector<std::string_view> _texts;
    bool _complete = false;
};

}  // namespace lumenfield
