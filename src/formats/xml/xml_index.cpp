/*
 * Parses a private copy of the XML text with pugixml and flattens the tree into three lists:
 * elements, attributes and text pieces. Each element holds index ranges into the other two, and
 * its `end` tells where its subtree stops. Names, values and texts are views, not copies, so they
 * must not be used after the index is destroyed.
 */
#include "formats/xml/xml_index.h"

#include <pugixml.hpp>

namespace lumenfield {

struct XmlIndex::Doc {
    std::vector<char> buffer;  // parsed in place: names, values and texts point into it
    pugi::xml_document doc;
};

XmlIndex::XmlIndex(std::string_view text, bool decode_entities) : _doc(std::make_unique<Doc>()) {
    _doc->buffer.assign(text.begin(), text.end());
    _doc->buffer.push_back('\0');
    unsigned flags = pugi::parse_minimal;
    if (decode_entities) flags |= pugi::parse_escapes;
    const pugi::xml_parse_result result =
        _doc->doc.load_buffer_inplace(_doc->buffer.data(), text.size(), flags, pugi::encoding_utf8);
    _complete = static_cast<bool>(result);
    const char* base = _doc->buffer.data();

    // Depth-first walk with an explicit stack (documents may nest deeply).
    auto visit = [&](pugi::xml_node n, std::size_t depth) {
        Element e;
        e.name = n.name();
        const auto colon = e.name.find(':');
        e.local = colon == std::string_view::npos ? e.name : e.name.substr(colon + 1);
        e.depth = depth;
        // The visit does not recurse, so the attributes of one element sit next to each other and
        // a start and a count describe them; the same holds for its texts.
        e.first_attr = _attributes.size();
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            const char* v = a.value();
            // Parsing in place leaves the start of a value at its source position, so the pointer
            // distance is its offset in the text; a pointer from elsewhere gets 0.
            const bool inside = v >= base && v < base + _doc->buffer.size();
            _attributes.push_back({a.name(), v, inside ? static_cast<std::size_t>(v - base) : 0});
        }
        e.attr_count = _attributes.size() - e.first_attr;
        e.first_text = _texts.size();
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) _texts.emplace_back(c.value());
            else if (c.type() == pugi::node_element) e.has_child_elements = true;
        }
        e.text_count = _texts.size() - e.first_text;
        _elements.push_back(e);
        return _elements.size() - 1;
    };
    for (pugi::xml_node top = _doc->doc.first_child(); top; top = top.next_sibling()) {
        if (top.type() != pugi::node_element) continue;
        // Children are pushed in reverse so they come off the stack in document order; a
        // subtree ends where the next element outside it begins.
        std::vector<std::pair<std::size_t, std::size_t>> open;  // element index, depth
        open.emplace_back(visit(top, 0), 0);
        std::vector<std::pair<pugi::xml_node, std::size_t>> todo;
        for (pugi::xml_node c = top.last_child(); c; c = c.previous_sibling())
            if (c.type() == pugi::node_element) todo.emplace_back(c, 1);
        while (!todo.empty()) {
            auto [n, depth] = todo.back();
            todo.pop_back();
            // Example: for a(b(c),d) the indexes are 0 to 3. When d arrives at depth 1, c and b
            // are closed with end 3, while a stays open and gets 4 after the loop.
            while (!open.empty() && open.back().second >= depth) {
                _elements[open.back().first].end = _elements.size();
                open.pop_back();
            }
            const std::size_t index = visit(n, depth);
            open.emplace_back(index, depth);
            // An element at depth 256 is kept but its children are not queued; has_child_elements
            // still tells that it has some.
            if (depth >= MAX_DEPTH) continue;
            for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling())
                if (c.type() == pugi::node_element) todo.emplace_back(c, depth + 1);
        }
        for (const auto& [index, depth] : open) _elements[index].end = _elements.size();
    }
}

// Defined here, where Doc is a complete type, because unique_ptr needs the full type to delete it.
XmlIndex::~XmlIndex() = default;

const XmlIndex::Attribute* XmlIndex::attribute(const Element& e, std::string_view name) const {
    for (std::size_t i = e.first_attr; i < e.first_attr + e.attr_count; ++i)
        if (_attributes[i].name == name) return &_attributes[i];
    return nullptr;
}

std::optional<std::string_view> XmlIndex::attr(const Element& e, std::string_view name) const {
    if (const Attribute* a = attribute(e, name)) return a->value;
    return std::nullopt;
}

std::string XmlIndex::text(const Element& e) const {
    std::string out;
    // Only direct text is joined: an element holding "a", then a child with "x", then "c" gives
    // "ac".
    for (std::size_t i = e.first_text; i < e.first_text + e.text_count; ++i) out += _texts[i];
    return out;
}

}  // namespace lumenfield
